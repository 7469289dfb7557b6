#pragma once
// The known-answer document: every wire format of the phone link computed from fixed
// inputs by the link's own operations, for checking another implementation against ours.
// Test support: the running application never links it or its test keys.

#include <string_view>

#include "native/base/codec.h"
#include "native/base/json_fwd.h"

namespace qv::RemoteCrypto {

// SHA-256 of "qv-remote/test-key/" followed by `name`: the raw private key of a test key.
Bytes testKey(std::string_view name);
// The whole document. Throws the error of the first operation that fails; a step that must
// give a value and gives none throws std::logic_error.
Json testVectors();

}  // namespace qv::RemoteCrypto
