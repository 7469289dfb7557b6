/*
 * Checks the rules behind screen actions without any platform: splicing a draft into a field's
 * text, the lifetime of an approval, the comparison of labels and the payload shown for review.
 * Times are plain seconds or come from a manual clock, so limits can be hit exactly. Splicing
 * gives the complete new value or nothing, which is what lets the executor compare a field with it
 * after writing.
 */
#include "native/automation/screen_safety.h"

#include <gtest/gtest.h>

#include "native/base/json.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

TEST(ScreenSafety, InsertingTable) {
  struct Case {
    std::string draft, current;
    int64_t location, length;
    std::optional<std::string> expected;
  };
  const std::string threeByte = "\u20AC";  // three UTF-8 bytes
  std::string exact, over;
  // 4000 characters of three bytes make 12,000 bytes, so the limit is shown to count bytes and not
  // characters.
  for (int i = 0; i < 4000; ++i) exact += threeByte;
  over = exact + "x";
  // In the emoji rows "a" is unit 0, the pair takes units 1 and 2, and "b" is unit 3. Location 3
  // therefore falls right after the emoji, while location 2, or location 1 with length 1, would
  // split the pair and must give nothing.
  const Case cases[] = {
      {"", "abc", 0, 0, std::nullopt},                   // empty draft, valid range
      {exact, "", 0, 0, exact},                          // exactly 12,000 bytes
      {over, "", 0, 0, std::nullopt},                    // 12,001 bytes
      {std::string("a\0b", 3), "", 0, 0, std::nullopt},  // NUL inside
      {"X", "abc", 3, 0, "abcX"},                        // append at the end
      {"X", "abc", 0, 3, "X"},                           // replace the whole value
      {"X", "", 0, 0, "X"},                              // empty field
      {"X", "abc", 4, 0, std::nullopt},                  // one past the end
      {"X", "abc", 1, 3, std::nullopt},                  // length reaches past the end
      {"X", "abc", 0, -1, std::nullopt},                 // negative length
      {"X", "abc", -1, 0, std::nullopt},                 // negative location
      {"DRAFT", "Hello world", 3, 5, "HelDRAFTrld"},     // eleven characters, selection 3+5
      // Ranges counted in UTF-16 units: the emoji takes two.
      {"X", "a\U0001F600b", 3, 0, "a\U0001F600Xb"},
      {"X", "a\U0001F600b", 2, 0, std::nullopt},  // starts inside the pair
      {"X", "a\U0001F600b", 1, 1, std::nullopt},  // ends inside the pair
      {"X", "a\U0001F600b", 1, 2, "aXb"},         // the whole pair
  };
  for (const auto& c : cases)
    EXPECT_EQ(NativeScreenSafety::inserting(c.draft, c.current, c.location, c.length), c.expected)
        << c.current << " @" << c.location << "+" << c.length << " draft bytes " << c.draft.size();
}

TEST(ScreenSafety, FreshnessBounds) {
  const double created = 1'700'000'000;
  EXPECT_TRUE(NativeScreenSafety::fresh(created, created + 30));
  EXPECT_TRUE(NativeScreenSafety::fresh(created, created));
  EXPECT_FALSE(NativeScreenSafety::fresh(created, created + 30.001));
  // A creation time ahead of the clock is not fresh either, so setting the clock back cannot
  // prolong an approval.
  EXPECT_FALSE(NativeScreenSafety::fresh(created + 1, created));
}

TEST(ScreenSafety, LabelsMatchIgnoringCaseAndAccentsOnly) {
  EXPECT_TRUE(NativeScreenSafety::labelsMatch("Caf\u00E9", "cafe"));
  EXPECT_TRUE(NativeScreenSafety::labelsMatch("SAVE", "save"));
  EXPECT_FALSE(NativeScreenSafety::labelsMatch("Save as", "Save"));
  // Blanks count here, so a caller that wants to ignore them has to trim first.
  EXPECT_FALSE(NativeScreenSafety::labelsMatch(" Save", "Save"));
}

TEST(ScreenSafety, ProposalPayload) {
  // The fraction shows that expiry keeps parts of a second: 30 seconds are added and .25 remains.
  ManualClock clock(1'700'000'000.25);
  NativeScreenProposal::Fields f;
  f.agentID = "agent";
  f.runID = "run";
  f.callID = "call-1";
  f.pid = 42;
  f.action = "guide";
  f.target = "Save";
  f.appName = "App";
  f.windowFrame = Rect(1, 2, 3, 4);
  NativeScreenProposal guide(f, clock);
  auto p = guide.payload();
  EXPECT_EQ(guide.id().size(), 36u);
  EXPECT_EQ(guide.id(), p["id"]);
  // The exact count makes a newly added key fail here until someone decides that it belongs in the
  // payload. The call id is set above, yet it must stay out.
  EXPECT_EQ(p.size(), 11u);
  EXPECT_FALSE(p.contains("call_id"));
  // The bundle was never set and appears as an empty string, not as a missing key.
  EXPECT_EQ(p["app"], (Json{{"pid", 42}, {"name", "App"}, {"bundle", ""}}));
  EXPECT_DOUBLE_EQ(p["expires_at"].get<double>(), 1'700'000'030.25);
  EXPECT_EQ(p["detail"], "Press \u201CSave\u201D once in App. Review this exact action before approving.");
  EXPECT_EQ(p["sensitive"], true);
  EXPECT_EQ(p["status"], "awaiting-permission");

  f.action = "insert_draft";
  NativeScreenProposal insert(f, clock);
  EXPECT_EQ(insert.payload()["detail"],
            "Insert this text into the selected field. Nothing will be submitted. Review any selected text that will "
            "be replaced.");
  // Both proposals are made at the same clock time, so an id cannot rest on time alone.
  EXPECT_NE(insert.id(), guide.id());
}

}  // namespace
}  // namespace qv
