// Tool calls from the voice model: the first byte picks the function name, the rest is the
// "arguments" text. A call is either refused or becomes an event that echoes its members.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "native/base/json.h"
#include "native/voice/realtime_voice_tools.h"

namespace Tools = qv::RealtimeVoiceTools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = data[0] % (Tools::names.size() + 1);
  const std::string name = pick < Tools::names.size() ? std::string(Tools::names[pick]) : "open_app";
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const qv::Json serverEvent{{"type", "response.function_call_arguments.done"}, {"name", name}, {"arguments", text}};
  auto arguments = Tools::callArguments(serverEvent);
  if (!arguments) return 0;
  if (pick >= Tools::names.size() || text.size() > Tools::maximumArgumentBytes || !arguments->is_object()) std::abort();

  auto event = Tools::event(name, "call", *arguments);
  if (!event) return 0;
  if (!event->is_object() || event->value("callID", "") != "call" || !event->contains("status")) std::abort();
  // Accepted values reach the event unchanged.
  for (const char* key : {"question", "task", "kind", "agent_name", "action", "target", "text"}) {
    if (event->contains(key) && (*event)[key] != (*arguments)[key]) std::abort();
  }
  (void)qv::dumpJson(*event);
  return 0;
}
