// What the phone link reads from its peers outside the envelopes: the backend's answer to a
// delivered command, the lifetime of a backend event, and the relay's TURN server list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "native/base/json.h"
#include "native/base/text.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/link/screen_turn.h"
#include "native/remote/protocol/remote_wire.h"
#include "native/remote/share_commands/screen_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  auto json = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;

  if (auto ack = RemoteLink::localAck(&*json, "id-1")) {
    fuzz::check(!ack->reason || RemoteWire::ackReasons().count(*ack->reason));
    fuzz::check(!ack->message || graphemeCount(*ack->message) <= 300);
  }
  for (const char* type : {"evt.approval", "evt.snapshot", "evt.run"}) {
    const int64_t lifetime = RemoteLink::eventLifetime(type, *json, 1'800'000'000);
    fuzz::check(lifetime >= 60 && lifetime <= 3600);
  }
  if (auto servers = ScreenTurn::clean(json->is_object() ? ScreenWire::member(*json, "ice_servers") : nullptr)) {
    fuzz::check(!servers->empty() && servers->size() <= 8);
    for (const auto& s : *servers) {
      fuzz::check(s.is_object() && s.contains("urls") && s["urls"].is_array());
      // Anything beyond STUN goes out only with its credentials.
      bool stunOnly = true;
      for (const auto& url : s["urls"]) stunOnly = stunOnly && url.get<std::string>().rfind("stun:", 0) == 0;
      fuzz::check(stunOnly || (s.contains("username") && s.contains("credential")));
    }
  }
  return 0;
}
