// Relay replies and realtime frames as the phone link reads them: the revocation reply with
// its device rows, mailbox rows with their envelopes, any reply's failure code, and Phoenix
// frames through the socket's reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "native/base/json.h"
#include "native/remote/link/remote_cloud.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/link/remote_socket.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_envelope.h"
#include "tests/support/manual_executor.h"

namespace {

// Accepts 1 to 40 bytes of lower-case letters and underscores: "not_found" passes, while "E1",
// "not-found" and an empty code fail.
bool codeShape(const std::string& code) {
  if (code.empty() || code.size() > 40) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  std::string text(reinterpret_cast<const char*>(data), size);

  // The clock and queue are static and carry over from input to input, while the socket is built
  // anew for each one.
  static ManualClock clock;
  static ManualExecutor queue(clock);
  RemoteRealtimeSocket socket(queue);
  socket.onEvent = [](RemoteSocketEvent event) {
    if (event.kind == RemoteSocketEvent::Kind::broadcast) fuzz::check(event.payload && event.payload->is_object());
  };
  // Each pass consumes a line and its newline, so the loop ends. "a\n" hands over one frame, with
  // no empty frame after it.
  std::string_view rest = text;
  while (!rest.empty()) socket.handle(std::string(fuzz::line(rest)));

  // The same body is read under three statuses: 200 must succeed even when the text is not JSON,
  // and 401 and 500 must fail whatever it says, keeping the status and a well-shaped code.
  for (int status : {200, 401, 500}) {
    auto result = RemoteSupabase::interpret(status, text, "");
    fuzz::check(result.ok() == (status == 200));
    if (!result.ok()) fuzz::check(result.error().status == status && codeShape(result.error().code));
  }

  auto reply = parseJson(text);
  if (!reply) return 0;
  auto parsed = RemoteLink::parseRevocations(*reply);
  // The reply is arbitrary JSON, so an id that is not a UUID must have been dropped by the parser
  // before it gets here.
  for (const auto& id : parsed.revoked) fuzz::check(RemoteCrypto::isUUID(id));
  if (parsed.devices) {
    for (const auto& d : *parsed.devices) {
      fuzz::check(RemoteCrypto::isUUID(d.id));
      fuzz::check(d.platform == "ios" || d.platform == "android" || d.platform == "web");
    }
  }
  if (const Json* mail = jsonArray(*reply, "mail")) {
    for (const auto& row : *mail) {
      if (!row.is_object()) continue;
      if (const Json* envelope = jsonObject(row, "envelope")) {
        // An envelope that reads must survive being written and read again. A second read that
        // fails compares unequal, so it traps as well.
        if (auto e = RemoteEnvelope::read(*envelope)) fuzz::check(RemoteEnvelope::read(e->json()) == e);
      }
    }
  }
  return 0;
}
