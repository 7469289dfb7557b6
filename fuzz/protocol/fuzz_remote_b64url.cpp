// The strict base64url reader: anything it accepts is the canonical text of its bytes.
#include <cstdlib>

#include "native/base/codec.h"
#include "native/remote/protocol/remote_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = qv::RemoteCrypto::unb64url(text);
  if (bytes && qv::base64UrlEncode(*bytes) != text) std::abort();
  // And every byte string encodes to a text it reads back.
  std::span<const uint8_t> raw(data, size);
  std::string encoded = qv::base64UrlEncode(raw);
  auto again = qv::RemoteCrypto::unb64url(encoded);
  if (size > 0 && (!again || !std::equal(again->begin(), again->end(), raw.begin(), raw.end()))) std::abort();
  return 0;
}
