/*
 * Pins down how a voice tool call is checked and turned into an event. callArguments takes the
 * service's event and gives the parsed argument object; event takes a tool name, a call id and
 * such an object and gives the event to act on. Both give nothing when they refuse. The per-tool
 * tests feed tables of calls through runCases, with pairs on either side of a limit. The last
 * tests cover the refusal texts and the instructions message.
 */
#include "native/voice/realtime_voice_tools.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "native/base/json.h"

namespace qv {
namespace {

namespace Tools = RealtimeVoiceTools;

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// An e and a combining accent: two code points seen as one character. A limit that accepts 10,000
// of these counts neither bytes (30,000) nor code points (20,000).
const std::string kAccent = "e\xCC\x81";   // one character, three bytes
const std::string kEuro = "\xE2\x82\xAC";  // one character, three bytes

struct Case {
  const char* what;
  std::string name;
  Json arguments;
  std::optional<Json> expected;
};

// Each case runs with the id call-1, so an expected event must carry that id; nullopt stands for a
// refusal. A failure prints the case's what and the loop goes on.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Tools::event(c.name, "call-1", c.arguments), c.expected) << c.what;
  }
}

TEST(RealtimeVoiceTools, Vocabulary) {
  // Every spelling, in order: the service calls tools and names kinds by these exact texts.
  using List = std::vector<std::string_view>;
  const struct {
    const char* what;
    List actual, expected;
  } lists[] = {
      {"names",
       List(Tools::names.begin(), Tools::names.end()),
       {"delegate_analysis", "delegate_agent", "propose_screen_action", "point_to_ui"}},
      {"agentKinds",
       List(Tools::agentKinds.begin(), Tools::agentKinds.end()),
       {"research", "chat", "file", "inventory", "summary", "duplicates", "coding", "connected_readonly", "apps"}},
  };
  for (const auto& l : lists) EXPECT_EQ(l.actual, l.expected) << l.what;
  // Index 1 is the agentKinds entry above, so the order of the two entries matters here. Each
  // listed kind must also pass the check in event, which ties the list to it.
  for (std::string_view kind : lists[1].expected)
    EXPECT_TRUE(Tools::event("delegate_agent", "c", {{"task", "t"}, {"kind", kind}, {"agent_name", ""}})) << kind;
}

TEST(RealtimeVoiceTools, DelegateAnalysis) {
  const std::string n = "delegate_analysis";
  auto ok = [](const std::string& q, bool verify) {
    return Json{{"status", "analysis"},
                {"callID", "call-1"},
                {"question", q},
                {"verify", verify},
                {"detail", verify ? "Checking sources\xE2\x80\xA6" : "Taking a closer look\xE2\x80\xA6"}};
  };
  const std::string max = repeat(kAccent, 10'000);
  // The blank question ends in an em space (U+2003), so blank covers white space beyond ASCII.
  // Blankness only decides refusal: an accepted question keeps its outer spaces. verify must be a
  // boolean; neither the text true nor the number 1 is converted.
  runCases({
      {"accepted, untrimmed", n, {{"question", "  what is this? "}, {"verify", true}}, ok("  what is this? ", true)},
      {"verify false", n, {{"question", "q"}, {"verify", false}}, ok("q", false)},
      {"extra members ignored", n, {{"question", "q"}, {"verify", false}, {"x", 1}}, ok("q", false)},
      {"10,000 characters", n, {{"question", max}, {"verify", true}}, ok(max, true)},
      {"10,001 characters", n, {{"question", max + "x"}, {"verify", true}}, std::nullopt},
      {"only white space", n, {{"question", " \n\t\xE2\x80\x83"}, {"verify", true}}, std::nullopt},
      {"empty question", n, {{"question", ""}, {"verify", true}}, std::nullopt},
      {"question not a text", n, {{"question", 5}, {"verify", true}}, std::nullopt},
      {"verify missing", n, {{"question", "q"}}, std::nullopt},
      {"verify as text", n, {{"question", "q"}, {"verify", "true"}}, std::nullopt},
      {"verify as number", n, {{"question", "q"}, {"verify", 1}}, std::nullopt},
  });
}

TEST(RealtimeVoiceTools, DelegateAgent) {
  const std::string n = "delegate_agent";
  // Members are taken as Json, not as strings, so that a case can pass a value of the wrong type,
  // such as the null name below.
  auto args = [](Json task, Json kind, Json name) {
    return Json{{"task", std::move(task)}, {"kind", std::move(kind)}, {"agent_name", std::move(name)}};
  };
  auto ok = [](const std::string& task, const std::string& kind, const std::string& name) {
    return Json{{"status", "agent-task"}, {"callID", "call-1"}, {"task", task}, {"kind", kind}, {"agent_name", name}};
  };
  // The task limit counts characters: 6,000 euro signs are 18,000 bytes and pass, while 6,001
  // plain letters are fewer bytes and fail. The name may be empty but not missing or null.
  runCases({
      {"accepted", n, args(" sort files ", "file", "Filer"), ok(" sort files ", "file", "Filer")},
      {"empty agent name", n, args("t", "connected_readonly", ""), ok("t", "connected_readonly", "")},
      {"6,000 characters", n, args(repeat(kEuro, 6'000), "apps", "a"), ok(repeat(kEuro, 6'000), "apps", "a")},
      {"6,001 characters", n, args(std::string(6'001, 't'), "apps", "a"), std::nullopt},
      {"blank task", n, args("\n \n", "chat", "a"), std::nullopt},
      {"kind is case-sensitive", n, args("t", "Research", "a"), std::nullopt},
      {"unknown kind", n, args("t", "email", "a"), std::nullopt},
      {"120-character name", n, args("t", "chat", repeat(kAccent, 120)), ok("t", "chat", repeat(kAccent, 120))},
      {"121-character name", n, args("t", "chat", std::string(121, 'n')), std::nullopt},
      {"name missing", n, {{"task", "t"}, {"kind", "chat"}}, std::nullopt},
      {"name is null", n, args("t", "chat", nullptr), std::nullopt},
  });
}

TEST(RealtimeVoiceTools, ProposeScreenAction) {
  const std::string n = "propose_screen_action";
  auto args = [](Json action, Json target, Json text) {
    return Json{{"action", std::move(action)}, {"target", std::move(target)}, {"text", std::move(text)}};
  };
  auto ok = [](const std::string& action, const std::string& target, const std::string& text) {
    return Json{
        {"status", "screen-action"}, {"callID", "call-1"}, {"action", action}, {"target", target}, {"text", text}};
  };
  // Unlike the question, task and name limits, this one counts bytes. One more x gives 12,001
  // bytes and is refused, though that is only 4,001 characters.
  const std::string maxText = repeat(kEuro, 4'000);  // 12,000 bytes
  // The target limit still counts characters: 160 accented ones are 480 bytes and pass. A click
  // passes with an empty text, but leaving the member out is refused.
  runCases({
      {"click", n, args("click", "Send", ""), ok("click", "Send", "")},
      {"insert draft, empty target", n, args("insert_draft", "", "Dear team"), ok("insert_draft", "", "Dear team")},
      {"12,000 bytes of text", n, args("insert_draft", "Body", maxText), ok("insert_draft", "Body", maxText)},
      {"12,001 bytes of text", n, args("insert_draft", "Body", maxText + "x"), std::nullopt},
      {"unknown action", n, args("type", "Body", "x"), std::nullopt},
      {"click without text", n, {{"action", "click"}, {"target", "Send"}}, std::nullopt},
      {"target missing", n, {{"action", "click"}, {"text", ""}}, std::nullopt},
      {"160-character target", n, args("click", repeat(kAccent, 160), ""), ok("click", repeat(kAccent, 160), "")},
      {"161-character target", n, args("click", std::string(161, 'x'), ""), std::nullopt},
      {"text not a text", n, args("click", "Send", Json::array()), std::nullopt},
  });
}

TEST(RealtimeVoiceTools, PointToUi) {
  const std::string n = "point_to_ui";
  auto ok = [](const std::string& target) {
    return Json{{"status", "screen-guide"}, {"callID", "call-1"}, {"target", target}};
  };
  // A target of one space passes, while a blank question or task is refused; here only the empty
  // text is turned away.
  runCases({
      {"target", n, {{"target", "Save button"}}, ok("Save button")},
      {"one space is not trimmed", n, {{"target", " "}}, ok(" ")},
      {"160 characters", n, {{"target", std::string(160, 'x')}}, ok(std::string(160, 'x'))},
      {"161 characters", n, {{"target", std::string(161, 'x')}}, std::nullopt},
      {"empty target", n, {{"target", ""}}, std::nullopt},
      {"missing target", n, Json::object(), std::nullopt},
  });
}

TEST(RealtimeVoiceTools, UnknownNameOrNonObjectArguments) {
  runCases({
      {"unknown tool", "open_app", {{"target", "x"}}, std::nullopt},
      {"name differs in case", "Point_To_UI", {{"target", "x"}}, std::nullopt},
      {"arguments an array", "point_to_ui", Json::array({"target"}), std::nullopt},
      {"arguments a text", "point_to_ui", "target", std::nullopt},
  });
}

TEST(RealtimeVoiceTools, CallIdIsPassedUnchanged) {
  auto e = Tools::event("point_to_ui", " id\xE2\x80\xA6 ", {{"target", "x"}});
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["callID"], " id\xE2\x80\xA6 ");
}

TEST(RealtimeVoiceTools, CallArgumentsFromServerEvent) {
  // Arguments are taken as Json so that a case below can pass an object where a text holding JSON
  // is due.
  auto call = [](Json name, Json arguments) {
    return Tools::callArguments(Json{{"type", "response.function_call_arguments.done"},
                                     {"name", std::move(name)},
                                     {"arguments", std::move(arguments)}});
  };
  EXPECT_EQ(call("point_to_ui", R"({"target":"Save"})"), (Json{{"target", "Save"}}));
  // White space around the object is fine. An empty object passes although point_to_ui needs a
  // target: missing members are left for event to refuse.
  EXPECT_EQ(call("point_to_ui", " {} \n"), Json::object());

  // The fixed parts take 13 bytes, 11 up to the value's opening quote and 2 after the value, so
  // 19,987 letters make 20,000 bytes. One letter more, in over, makes 20,001 and is refused. event
  // would refuse either target, as both are past 160 characters.
  const std::string padded = R"({"target":")" + std::string(20'000 - 13, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 20'000u);
  EXPECT_TRUE(call("point_to_ui", padded)) << "20,000 bytes pass the size check";
  const std::string over = R"({"target":")" + std::string(20'000 - 12, 'x') + R"("})";
  EXPECT_EQ(call("point_to_ui", over), std::nullopt);

  // The array, the text and null are valid JSON but no object. Among those that do not parse are a
  // cut object, a second value after the first, a trailing comma and a UTF-8 lead byte with
  // nothing to complete it.
  for (const char* bad : {"", "[]", "\"text\"", "null", "{", "{} {}", "{\"a\":1,}", "{\"a\":\"\xC3\"}"}) {
    EXPECT_EQ(call("point_to_ui", bad), std::nullopt) << bad;
  }
  EXPECT_EQ(call("open_app", "{}"), std::nullopt);
  EXPECT_EQ(call(nullptr, "{}"), std::nullopt);
  EXPECT_EQ(call("point_to_ui", Json{{"target", "x"}}), std::nullopt) << "arguments must come as a text";
  EXPECT_EQ(Tools::callArguments(Json::array()), std::nullopt);
}

TEST(RealtimeVoiceTools, RefusalOutputsAreJson) {
  EXPECT_EQ(parseJson(Tools::unsupportedCallOutput),
            (Json{{"ok", false}, {"error", "This tool request was unsupported or invalid. No action was taken."}}));
  EXPECT_EQ(parseJson(Tools::invalidArgumentsOutput),
            (Json{{"ok", false}, {"error", "Invalid tool arguments. No action was taken."}}));
}

TEST(RealtimeVoiceTools, InstructionsUpdate) {
  // An unusable length gives no message at all, not one with the text cut short. The letters are
  // ASCII, so these cases do not tell bytes from characters.
  EXPECT_EQ(Tools::instructionsUpdate(""), std::nullopt);
  EXPECT_EQ(Tools::instructionsUpdate(std::string(60'001, 'i')), std::nullopt);
  const std::string max(60'000, 'i');
  EXPECT_EQ(Tools::instructionsUpdate(max),
            (Json{{"type", "session.update"}, {"session", {{"type", "realtime"}, {"instructions", max}}}}));
}

}  // namespace
}  // namespace qv
