// Canonical JSON of any parsed document: when it has a form, that form parses back to the
// same value and is its own canonical form.
#include <cstdlib>

#include "native/base/json.h"
#include "native/remote/protocol/remote_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = qv::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto text = qv::RemoteCrypto::canonicalJSON(*value);
  if (!text) return 0;
  auto back = qv::parseJson(*text);
  if (!back) std::abort();
  auto again = qv::RemoteCrypto::canonicalJSON(*back);
  if (!again || *again != *text) std::abort();
  return 0;
}
