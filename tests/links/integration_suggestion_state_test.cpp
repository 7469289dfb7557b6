/*
 * Checks how the suggestion state is read from and written to JSON. Text that is missing or not a
 * complete JSON object gives the default state as a whole, but inside a valid object each member
 * is judged alone, so one bad value does not cost the others. Writing gives compact text that
 * reads back to an equal state.
 */
#include "native/links/integration_suggestion_state.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using State = IntegrationSuggestionState;

State read(const std::string& text) { return State::fromData(text); }

TEST(IntegrationSuggestionState, UnreadableFilesGiveTheDefault) {
  for (std::optional<std::string_view> d :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>("[1]"),
        std::optional<std::string_view>("not json"), std::optional<std::string_view>("{\"enabled\":true")}) {
    EXPECT_EQ(State::fromData(d), State());
  }
}

TEST(IntegrationSuggestionState, EachMemberOnItsOwn) {
  EXPECT_FALSE(read(R"({"enabled":1})").enabled);
  EXPECT_TRUE(read(R"({"enabled":true})").enabled);
  // Negative, quoted, null and zero times all read as 0, which stands for no time.
  for (const char* v : {"-5", "\"100\"", "null", "0"}) {
    EXPECT_EQ(read(std::string(R"({"enabled":true,"enabledAt":)") + v + "}").enabledAt, 0) << v;
  }
  EXPECT_EQ(read(R"({"enabledAt":12.5,"lastGlobalPromptAt":7})").lastGlobalPromptAt, 7);

  std::string ts = "[";
  // Two invalid items are slipped in after 12. They are dropped, and of the 25 valid times the
  // last twenty remain, 6 to 25.
  for (int i = 1; i <= 25; ++i) ts += std::to_string(i) + (i == 12 ? ",-1,\"x\"," : ",");
  // Turns the trailing comma into the closing bracket.
  ts.back() = ']';
  auto s = read(R"({"recentPromptTimestamps":)" + ts + "}");
  ASSERT_EQ(s.recentPromptTimestamps.size(), 20u);
  EXPECT_EQ(s.recentPromptTimestamps.front(), 6);
  EXPECT_EQ(s.recentPromptTimestamps.back(), 25);

  auto maps = read(R"({"snoozedUntilByToolkit":{"ok":5,"Bad":5,"neg":-1,"str":"5"},"lastPromptAtByToolkit":[]})");
  EXPECT_EQ(maps.snoozedUntilByToolkit, (std::map<std::string, double>{{"ok", 5}}));
  EXPECT_TRUE(maps.lastPromptAtByToolkit.empty());

  // Unlike the times, this list keeps its first items. The duplicate, the invalid id and the
  // number take no place, so a, b and id0 to id497 make up the 500.
  std::string ids = R"(["a","b","a","Bad",3)";
  for (int i = 0; i < 600; ++i) ids += ",\"id" + std::to_string(i) + "\"";
  auto never = read(R"({"neverAskToolkitSlugs":)" + ids + "]}");
  ASSERT_EQ(never.neverAskToolkitSlugs.size(), 500u);
  EXPECT_EQ(never.neverAskToolkitSlugs[0], "a");
  EXPECT_EQ(never.neverAskToolkitSlugs[1], "b");
  EXPECT_EQ(never.neverAskToolkitSlugs[2], "id0");
  EXPECT_EQ(never.neverAskToolkitSlugs.back(), "id497");
}

TEST(IntegrationSuggestionState, WritesCompactSortedAndReadsBack) {
  State s;
  s.enabled = true;
  s.enabledAt = 1800000000.25;
  s.recentPromptTimestamps = {1, 2.5};
  s.lastGlobalPromptAt = 2.5;
  // Map keys are written sorted, while the refused ids below keep their own order.
  s.lastPromptAtByToolkit = {{"b", 2.5}, {"a", 1}};
  s.snoozedUntilByToolkit = {{"c", 99}};
  s.neverAskToolkitSlugs = {"z", "y"};
  auto data = s.data();
  ASSERT_TRUE(data);
  EXPECT_EQ(
      *data,
      R"({"enabled":true,"enabledAt":1800000000.25,"lastGlobalPromptAt":2.5,"lastPromptAtByToolkit":{"a":1.0,"b":2.5},)"
      R"("neverAskToolkitSlugs":["z","y"],"recentPromptTimestamps":[1.0,2.5],"snoozedUntilByToolkit":{"c":99.0}})");
  EXPECT_EQ(State::fromData(*data), s);
  EXPECT_EQ(State::fromData(*State().data()), State());
}

TEST(IntegrationSuggestionState, ValidIds) {
  EXPECT_TRUE(State::valid("a-b_9"));
  EXPECT_FALSE(State::valid(""));
  EXPECT_FALSE(State::valid("A"));
  // A trailing newline must fail too, which a loosely anchored pattern might let through.
  EXPECT_FALSE(State::valid("a\n"));
  EXPECT_FALSE(State::valid(std::string(65, 'a')));
}

}  // namespace
}  // namespace qv
