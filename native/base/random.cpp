/*
 * Fills buffers from OpenSSL's generator and ends the process on failure, so a caller never goes
 * on with unfilled bytes.
 */
#include "native/base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace qv {

void fillRandom(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("quorvel: the system random source failed\n", stderr);
    std::abort();
  }
}

Bytes randomBytes(size_t count) {
  Bytes b(count);
  fillRandom(b);
  return b;
}

}  // namespace qv
