#pragma once
// Bytes from the operating system's CSPRNG (OpenSSL RAND_bytes). Aborts if it fails:
// nothing here can go on without secure randomness.

#include <cstdint>
#include <span>

#include "native/base/codec.h"

namespace qv {

void fillRandom(std::span<uint8_t> out);
Bytes randomBytes(size_t count);

}  // namespace qv
