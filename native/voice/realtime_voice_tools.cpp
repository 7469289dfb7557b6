/*
 * Checks a function call from the voice model and turns it into a JSON event in two steps:
 * callArguments checks the tool's name and parses its argument text, then event picks the builder
 * for that name. A builder gives none as soon as one of its fields is missing or outside its
 * limit, so a partly valid call yields no event. Nothing is remembered between calls.
 */
#include "native/voice/realtime_voice_tools.h"

#include <algorithm>
#include <string>

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv::RealtimeVoiceTools {

namespace {

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An empty text has no code points to fail the test, so it counts as blank.
bool isBlank(std::string_view text) {
  for (char32_t cp : codePoints(text)) {
    if (!isWhiteSpace(cp)) return false;
  }
  return true;
}

// Counted in user-perceived characters. Every character takes at least one byte, so a
// text short in bytes needs no segmentation.
bool atMostCharacters(std::string_view text, size_t limit) {
  // For a limit of 160, a text of 150 bytes passes on the first test; one of 400 bytes is
  // segmented and passes if it has 160 characters or fewer.
  return text.size() <= limit || graphemeCount(text) <= limit;
}

std::optional<Json> analysisEvent(std::string_view callID, const Json& arguments) {
  auto question = jsonString(arguments, "question");
  if (!question || isBlank(*question) || !atMostCharacters(*question, 10'000)) return std::nullopt;
  auto verify = jsonBool(arguments, "verify");
  // There is no default for verify: a call without it is refused.
  if (!verify) return std::nullopt;
  return Json{{"status", "analysis"},
              {"callID", callID},
              {"question", *question},
              {"verify", *verify},
              {"detail", *verify ? "Checking sources\xE2\x80\xA6" : "Taking a closer look\xE2\x80\xA6"}};
}

std::optional<Json> agentEvent(std::string_view callID, const Json& arguments) {
  auto task = jsonString(arguments, "task");
  if (!task || isBlank(*task) || !atMostCharacters(*task, 6'000)) return std::nullopt;
  auto kind = jsonString(arguments, "kind");
  if (!kind || !contains(agentKinds, *kind)) return std::nullopt;
  auto agentName = jsonString(arguments, "agent_name");
  // An empty name passes, as only its length is limited.
  if (!agentName || !atMostCharacters(*agentName, 120)) return std::nullopt;
  return Json{
      {"status", "agent-task"}, {"callID", callID}, {"task", *task}, {"kind", *kind}, {"agent_name", *agentName}};
}

std::optional<Json> screenActionEvent(std::string_view callID, const Json& arguments) {
  auto action = jsonString(arguments, "action");
  if (!action || (*action != "click" && *action != "insert_draft")) return std::nullopt;
  auto target = jsonString(arguments, "target");
  if (!target || !atMostCharacters(*target, 160)) return std::nullopt;
  auto text = jsonString(arguments, "text");
  // Limited in bytes, unlike target, which is limited in characters. An empty text or target is
  // accepted here.
  if (!text || text->size() > 12'000) return std::nullopt;
  return Json{
      {"status", "screen-action"}, {"callID", callID}, {"action", *action}, {"target", *target}, {"text", *text}};
}

std::optional<Json> screenGuideEvent(std::string_view callID, const Json& arguments) {
  auto target = jsonString(arguments, "target");
  if (!target || target->empty() || !atMostCharacters(*target, 160)) return std::nullopt;
  return Json{{"status", "screen-guide"}, {"callID", callID}, {"target", *target}};
}

}  // namespace

std::optional<Json> callArguments(const Json& serverEvent) {
  try {
    auto name = jsonString(serverEvent, "name");
    if (!name || !contains(names, *name)) return std::nullopt;
    auto text = jsonString(serverEvent, "arguments");
    // Checked before parsing, so an oversized text never reaches the parser.
    if (!text || text->size() > maximumArgumentBytes) return std::nullopt;
    auto arguments = parseJson(*text);
    // An array or a bare number is valid JSON too, but the builders look their fields up by name.
    if (!arguments || !arguments->is_object()) return std::nullopt;
    return arguments;
  } catch (const std::exception&) {
    return std::nullopt;  // a refused call, never a failure of the session
  }
}

std::optional<Json> event(std::string_view name, std::string_view callID, const Json& arguments) {
  try {
    if (name == "delegate_analysis") return analysisEvent(callID, arguments);
    if (name == "delegate_agent") return agentEvent(callID, arguments);
    if (name == "propose_screen_action") return screenActionEvent(callID, arguments);
    if (name == "point_to_ui") return screenGuideEvent(callID, arguments);
    // callArguments lets the four names above through and no others, so this answers a caller that
    // did not go through it.
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> instructionsUpdate(std::string_view text) {
  if (text.empty() || text.size() > maximumInstructionBytes) return std::nullopt;
  return Json{{"type", "session.update"}, {"session", {{"type", "realtime"}, {"instructions", text}}}};
}

}  // namespace qv::RealtimeVoiceTools
