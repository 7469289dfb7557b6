#include "native/remote/share_commands/screen_input_planner.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using I = ScreenInput;
using S = ScreenSynth;
using E = ScreenEventType;
using B = ScreenMouseButton;

// A 1000 × 500 display right of the primary one, so every position is easy to read.
struct ScreenInputPlannerTest : ::testing::Test {
  ScreenInputPlanner planner{Rect(1000, 0, 1000, 500)};
  std::vector<S> plan(ScreenInput::Value v) { return planner.plan(ScreenInput{std::move(v)}); }
  static S moveTo(Point p) { return S::mouse(E::mouseMoved, p, B::left, 0); }
};

TEST_F(ScreenInputPlannerTest, MovesBecomeDragsWhileHeld) {
  EXPECT_EQ(plan(I::Move{0.5, 0.5}), std::vector<S>{moveTo({1500, 250})});
  EXPECT_EQ(plan(I::Down{0.1, 0.1, 1}), std::vector<S>{S::mouse(E::rightMouseDown, {1100, 50}, B::right, 1)});
  EXPECT_EQ(plan(I::Down{0.1, 0.1, 0}), std::vector<S>{S::mouse(E::leftMouseDown, {1100, 50}, B::left, 1)});
  EXPECT_EQ(planner.held, (std::vector<int64_t>{1, 0}));
  // The smallest held button drags.
  EXPECT_EQ(plan(I::Move{1, 1}), std::vector<S>{S::mouse(E::leftMouseDragged, {1999, 499}, B::left, 1)});
  EXPECT_EQ(plan(I::Down{0.2, 0.2, 0}), std::vector<S>{});  // already held
  EXPECT_EQ(plan(I::Up{0.3, 0.3, 0}), std::vector<S>{S::mouse(E::leftMouseUp, {1300, 150}, B::left, 1)});
  EXPECT_EQ(plan(I::Move{0, 0}), std::vector<S>{S::mouse(E::rightMouseDragged, {1000, 0}, B::right, 1)});
  EXPECT_EQ(plan(I::Up{0, 0, 2}), std::vector<S>{});  // middle not held
  EXPECT_EQ(plan(I::Down{0, 0, 2}), std::vector<S>{S::mouse(E::otherMouseDown, {1000, 0}, B::center, 1)});
  EXPECT_EQ(plan(I::Up{0.5, 0, 2}), std::vector<S>{S::mouse(E::otherMouseUp, {1500, 0}, B::center, 1)});
  EXPECT_EQ(planner.held, std::vector<int64_t>{1});
  EXPECT_EQ(planner.last, (Point{1500, 0}));
}

TEST_F(ScreenInputPlannerTest, PillsRefusePressesOnly) {
  planner.blocked = {Rect(1400, 0, 200, 40)};  // x 1400..1600, y 0..40
  EXPECT_EQ(plan(I::Down{0.5, 0.02, 0}), std::vector<S>{});
  EXPECT_EQ(plan(I::Click{0.5, 0.02, 0, 1}), std::vector<S>{});
  EXPECT_TRUE(planner.held.empty());
  EXPECT_EQ(planner.last, std::nullopt);
  // The maximum edge is outside the pill.
  EXPECT_EQ(plan(I::Down{0.6, 0.02, 0}), std::vector<S>{S::mouse(E::leftMouseDown, {1600, 10}, B::left, 1)});
  // A release on the pill still happens, and a move over it is no press.
  EXPECT_EQ(plan(I::Move{0.5, 0.02}).size(), 1u);
  EXPECT_EQ(plan(I::Up{0.5, 0.02, 0}), std::vector<S>{S::mouse(E::leftMouseUp, {1500, 10}, B::left, 1)});
}

TEST_F(ScreenInputPlannerTest, Clicks) {
  Point p{1500, 250};
  EXPECT_EQ(plan(I::Click{0.5, 0.5, 1, 1}), (std::vector<S>{moveTo(p), S::mouse(E::rightMouseDown, p, B::right, 1),
                                                            S::mouse(E::rightMouseUp, p, B::right, 1)}));
  auto triple = plan(I::Click{0.5, 0.5, 0, 3});
  ASSERT_EQ(triple.size(), 7u);
  EXPECT_EQ(triple[0], moveTo(p));
  for (int64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(triple[static_cast<size_t>(2 * i - 1)], S::mouse(E::leftMouseDown, p, B::left, i));
    EXPECT_EQ(triple[static_cast<size_t>(2 * i)], S::mouse(E::leftMouseUp, p, B::left, i));
  }
  EXPECT_TRUE(planner.held.empty());
  plan(I::Down{0, 0, 1});
  EXPECT_EQ(plan(I::Click{0.9, 0.9, 0, 1}), std::vector<S>{});  // a button is held
  EXPECT_EQ(plan(I::Click{0.9, 0.9, 0, 0}), std::vector<S>{});
}

TEST_F(ScreenInputPlannerTest, Scrolls) {
  Point p{1500, 250};
  // The first scroll moves there first; the next at the same place does not.
  EXPECT_EQ(plan(I::Scroll{0.5, 0.5, 2.5, -2.5}), (std::vector<S>{moveTo(p), S::scroll(p, 3, -3)}));
  EXPECT_EQ(plan(I::Scroll{0.5, 0.5, 0, -120}), std::vector<S>{S::scroll(p, 0, -120)});
  // Deltas that round to zero still move, but scroll nothing.
  EXPECT_EQ(plan(I::Scroll{0.25, 0.5, 0.4, -0.4}), std::vector<S>{moveTo({1250, 250})});
  EXPECT_EQ(plan(I::Scroll{0.25, 0.5, 0.4, -0.4}), std::vector<S>{});
  // No move while a button is held.
  plan(I::Down{0, 0, 0});
  EXPECT_EQ(plan(I::Scroll{0.5, 0.5, 0, 10}), std::vector<S>{S::scroll(p, 0, 10)});
  EXPECT_EQ(planner.last, p);
  // Values the parser never gives are clamped, not converted out of range.
  EXPECT_EQ(plan(I::Scroll{0.5, 0.5, 1e12, -1e12}), std::vector<S>{S::scroll(p, INT32_MAX, INT32_MIN)});
}

TEST_F(ScreenInputPlannerTest, Text) {
  std::string letters(45, 'x');
  EXPECT_EQ(plan(I::Text{letters}), (std::vector<S>{S::text(std::string(20, 'x')), S::text(std::string(20, 'x')),
                                                    S::text(std::string(5, 'x'))}));
  EXPECT_EQ(plan(I::Text{""}), std::vector<S>{});
  EXPECT_EQ(planner.last, std::nullopt);

  std::string face = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string faces;
  for (int i = 0; i < 15; ++i) faces += face;
  auto pieces = ScreenInputPlanner::chunks(faces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 10 * face.size());
  EXPECT_EQ(pieces[1].size(), 5 * face.size());
  // A character longer than the limit stands alone; clusters are never split.
  std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 8 units
  EXPECT_EQ(ScreenInputPlanner::chunks("ab" + family + "c", 4), (std::vector<std::string>{"ab", family, "c"}));
}

TEST_F(ScreenInputPlannerTest, Keys) {
  using namespace ScreenFlag;
  EXPECT_EQ(
      plan(I::Key{"a", {"cmd", "shift"}}),
      (std::vector<S>{S::key(55, true, command), S::key(56, true, command | shift), S::key(0, true, command | shift),
                      S::key(0, false, command | shift), S::key(56, false, command), S::key(55, false, 0)}));
  EXPECT_EQ(plan(I::Key{"return", {}}), (std::vector<S>{S::key(36, true, 0), S::key(36, false, 0)}));
  // An implied Shift is held like a sent one.
  EXPECT_EQ(plan(I::Key{"?", {}}), (std::vector<S>{S::key(56, true, shift), S::key(44, true, shift),
                                                   S::key(44, false, shift), S::key(56, false, 0)}));
  planner.layout = ScreenKeyLayout{{"z", {16, false}}};
  EXPECT_EQ(plan(I::Key{"z", {}}), (std::vector<S>{S::key(16, true, 0), S::key(16, false, 0)}));
  EXPECT_EQ(plan(I::Key{"Return", {}}), std::vector<S>{});
  EXPECT_EQ(planner.last, std::nullopt);
}

TEST_F(ScreenInputPlannerTest, ReleaseAll) {
  EXPECT_EQ(planner.releaseAll(), std::vector<S>{});
  planner.held = {0};  // held with no position yet: released at the centre
  EXPECT_EQ(planner.releaseAll(), std::vector<S>{S::mouse(E::leftMouseUp, {1500, 250}, B::left, 1)});
  plan(I::Down{0.1, 0.1, 2});
  plan(I::Down{0.2, 0.2, 0});
  EXPECT_EQ(planner.releaseAll(), (std::vector<S>{S::mouse(E::otherMouseUp, {1200, 100}, B::center, 1),
                                                  S::mouse(E::leftMouseUp, {1200, 100}, B::left, 1)}));
  EXPECT_TRUE(planner.held.empty());
  EXPECT_EQ(planner.last, (Point{1200, 100}));
  EXPECT_EQ(planner.releaseAll(), std::vector<S>{});
}

TEST(ScreenInputPlanner, ButtonTranslations) {
  EXPECT_EQ(ScreenInputPlanner::button(7), B::left);
  EXPECT_EQ(ScreenInputPlanner::downType(-1), E::leftMouseDown);
  EXPECT_EQ(static_cast<int>(ScreenInputPlanner::dragType(2)), 27);
  EXPECT_EQ(static_cast<int>(ScreenInputPlanner::upType(1)), 4);
}

}  // namespace
}  // namespace qv
