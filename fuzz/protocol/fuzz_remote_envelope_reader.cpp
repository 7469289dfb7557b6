// The envelope reader on arbitrary relay text: whatever it reads must write back to an
// object that reads as the same envelope, with a header that has a canonical form.
#include <cstdlib>

#include "native/base/json.h"
#include "native/remote/protocol/remote_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = qv::RemoteEnvelope::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!e) return 0;
  if (!e->headerBytes()) std::abort();
  auto back = qv::RemoteEnvelope::read(e->json());
  if (!back || !(*back == *e)) std::abort();
  return 0;
}
