// The command parser on arbitrary types and bodies: the first line is the type, the rest
// the body's JSON. Whatever it accepts must hold the ranges it promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/base/json.h"
#include "native/remote/share_commands/screen_command.h"
#include "native/remote/share_commands/screen_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view type = input.substr(0, nl);
  std::string_view bodyText = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto body = qv::parseJson(bodyText);
  if (!body) return 0;
  auto command = qv::ScreenCommand::parse(type, *body);
  if (!command) return 0;
  if (!qv::ScreenWire::isSessionID(command->sessionId())) std::abort();
  if (auto* s = command->as<qv::ScreenCommand::Start>()) {
    if (!qv::ScreenWire::widthRange.contains(s->start.maxWidth)) std::abort();
    if (s->start.displayId && (s->start.displayId->empty() || s->start.displayId->size() > 10)) std::abort();
  }
  if (auto* a = command->as<qv::ScreenCommand::Answer>()) {
    if (a->gen < 0 || a->gen > 1000000 || !a->sdp.starts_with("v=0") || a->sdp.size() > 65536) std::abort();
  }
  return 0;
}
