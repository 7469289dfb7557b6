/*
 * Feeds hand-written streams of timed samples to a shortcut detector and compares the events each
 * sample yields. Rows list a time, the modifiers down and the expected events; play() pushes them
 * through consume() in order, so the detector's state carries from row to row and times must rise
 * within a stream. Holds answer with began and ended, double-tap slots with tapped and
 * doubleTapped. The later tests step outside plain sampling: they query the detector, reconfigure
 * it in mid-hold, cancel a hold and reset the taps.
 */
#include "native/companion/shortcut_detector.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/companion/shortcut_test_keys.h"

namespace qv {
namespace {

using namespace shortcut_test_keys;
using M = ShortcutModifiers;
using Slot = ShortcutSlot;
using E = ShortcutEvent;
// Minus infinity lies before any sample time, so a step that names no last input can never look as
// if a key or click fell inside a press or between two taps.
constexpr double kNever = -std::numeric_limits<double>::infinity();

// An empty expect is a real claim: the sample must yield no events at all. The fields are filled
// by position, so a row that sets keys or lastInput has to spell out expect first, as in {0.1, C |
// O, {}, {kK}, 0.1}.
struct Step {
  double t;
  M mods;
  std::vector<ShortcutEvent> expect = {};
  std::set<uint16_t> keys = {};
  double lastInput = kNever;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  std::optional<ShortcutConfiguration> configuration = std::nullopt;
};

// Works on the caller's detector and does not reset it, which lets a test call it several times
// and check what survives between the calls.
void play(ShortcutDetector& detector, const std::vector<Step>& steps, const std::string& name) {
  for (const auto& step : steps) {
    ShortcutSample sample{step.mods, step.keys, step.t, step.lastInput};
    EXPECT_EQ(detector.consume(sample), step.expect) << name << " at " << step.t;
  }
}

// Changes a copy of the defaults and writes the trigger straight into the map.
// ShortcutConfiguration::set and its rule checks are not involved, so the caller must pick a
// trigger that makes sense.
ShortcutConfiguration with(Slot slot, ShortcutTrigger trigger) {
  ShortcutConfiguration c = ShortcutConfiguration::defaults();
  c.triggers.insert_or_assign(slot, trigger);
  return c;
}

// Three times matter here. Dictate and hands-free share fn + control by default, so dictate begins
// only after 0.25 s: when a partial sample interrupts, full at 0.20 means began at 0.45. A press
// counts as a tap up to and including 0.35 s. A second tap pairs with the first when it follows
// soon enough: released at 0.1 and pressed again at 0.3 is a double tap, pressed again at 0.5 is a
// new single tap. A finished double tap uses up both taps, so a third quick one reports tapped.
TEST(ShortcutDetectorTest, SampleSequences) {
  const Sequence sequences[] = {
      {"talk hold, release option, re-press while control stays",
       {{0.0, C | O, {E::began(Slot::talk)}},
        {0.1, C | O},
        {0.2, C, {E::ended(Slot::talk)}},
        {0.3, C | O},  // blocked until both are released
        {0.4, None},
        {0.5, C | O, {E::began(Slot::talk)}},
        {0.6, O, {E::ended(Slot::talk)}}}},
      {"extra modifier pressed with the hold",
       {{0.0, C | O | Cmd}, {0.1, C | O}, {0.2, None}, {0.3, C | O, {E::began(Slot::talk)}}}},
      {"extra modifier added during a hold ends it",
       {{0.0, C | O, {E::began(Slot::talk)}}, {0.1, C | O | S, {E::ended(Slot::talk)}}, {0.2, C | O}, {0.3, None}}},
      {"other keys and clicks during a hold do not matter",
       {{0.0, C | O, {E::began(Slot::talk)}},
        {0.1, C | O, {}, {kK}, 0.1},
        {0.2, C | O, {}, {}, 0.15},
        {0.3, None, {E::ended(Slot::talk)}, {}, 0.15}}},
      {"an empty sample ends a running hold",
       {{0.0, C | O, {E::began(Slot::talk)}}, {0.5, None, {E::ended(Slot::talk)}}}},
      {"dictate waits 0.25 s",
       {{0.00, F | C},
        {0.10, F | C},
        {0.20, F | C},
        {0.25, F | C, {E::began(Slot::dictate)}},
        {0.30, F | C},
        {0.60, None, {E::ended(Slot::dictate)}}}},
      {"dictate wait restarts after a partial sample",
       {{0.00, F | C},
        {0.10, F | C},
        {0.15, F},
        {0.20, F | C},
        {0.40, F | C},
        {0.45, F | C, {E::began(Slot::dictate)}}}},
      {"dictate held 0.3 s: its hold and a hands-free tap",
       {{0.00, F | C},
        {0.25, F | C, {E::began(Slot::dictate)}},
        {0.30, None, {E::ended(Slot::dictate), E::tapped(Slot::handsFree)}}}},
      {"hands-free double tap within 0.35 s",
       {{0.0, F | C},
        {0.1, None, {E::tapped(Slot::handsFree)}},
        {0.3, F | C},
        {0.4, None, {E::doubleTapped(Slot::handsFree)}}}},
      {"hands-free taps 0.4 s apart",
       {{0.0, F | C},
        {0.1, None, {E::tapped(Slot::handsFree)}},
        {0.5, F | C},
        {0.6, None, {E::tapped(Slot::handsFree)}}}},
      {"hands-free pressed in either order within one press",
       {{0.0, F}, {0.05, F | C}, {0.1, C}, {0.15, None, {E::tapped(Slot::handsFree)}}}},
      {"press of exactly 0.35 s is a tap", {{0.0, C}, {0.35, None, {E::tapped(Slot::text)}}}},
      {"press of 0.36 s is none and forgets the first tap",
       {{0.0, C},
        {0.1, None, {E::tapped(Slot::text)}},
        {0.2, C},
        {0.56, None},
        {0.6, C},
        {0.7, None, {E::tapped(Slot::text)}}}},
      {"key press between taps",
       {{0.0, C},
        {0.1, None, {E::tapped(Slot::text)}},
        {0.2, None, {}, {}, 0.15},
        {0.25, C, {}, {}, 0.15},
        {0.3, None, {E::tapped(Slot::text)}, {}, 0.15}}},
      {"key press during a press", {{0.0, C}, {0.05, C, {}, {}, 0.05}, {0.1, None, {}, {}, 0.05}}},
      {"control then shift is not clean", {{0.0, C}, {0.05, C | S}, {0.1, None}}},
      {"option between control taps forgets the first",
       {{0.0, C},
        {0.1, None, {E::tapped(Slot::text)}},
        {0.15, O},
        {0.2, None},
        {0.25, C},
        {0.3, None, {E::tapped(Slot::text)}}}},
      {"three quick taps",
       {{0.0, C},
        {0.1, None, {E::tapped(Slot::text)}},
        {0.2, C},
        {0.3, None, {E::doubleTapped(Slot::text)}},
        {0.4, C},
        {0.5, None, {E::tapped(Slot::text)}}}},
      {"hold with a key begins with the key and ends without it",
       {{0.0, C | O},
        {0.1, C | O, {E::began(Slot::talk)}, {kK}},
        {0.2, C | O, {}, {kK}},
        {0.3, C | O, {E::ended(Slot::talk)}},
        {0.4, C | O, {}, {kK}},
        {0.5, None},
        {0.6, C | O},
        {0.7, C | O, {E::began(Slot::talk)}, {kK}}},
       with(Slot::talk, ShortcutTrigger::hold(C | O, kK))},
      {"one sample can end one slot and begin another",
       {{0.0, C | O, {E::began(Slot::talk)}},
        {0.1, Cmd | S, {E::ended(Slot::talk), E::began(Slot::dictate)}},
        {0.2, None, {E::ended(Slot::dictate)}}},
       with(Slot::dictate, ShortcutTrigger::hold(Cmd | S))},
  };
  for (const auto& seq : sequences) {
    // A new detector per sequence keeps blocked holds and half-finished taps from leaking into the
    // next row. Monitoring starts from an empty sample, meaning no modifier is down, so the very
    // first press already counts.
    ShortcutDetector detector(seq.configuration.value_or(ShortcutConfiguration::defaults()));
    detector.beginMonitoring(ShortcutSample{});
    play(detector, seq.steps, seq.name);
  }
}

TEST(ShortcutDetectorTest, KeyCodesAndQueries) {
  EXPECT_TRUE(ShortcutDetector().keyCodes().empty());
  ShortcutDetector detector(with(Slot::talk, ShortcutTrigger::hold(C | O, kK)));
  // Only triggers with a key add to this set. The defaults are modifiers alone, which is why the
  // default detector above reports none.
  EXPECT_EQ(detector.keyCodes(), std::set<uint16_t>{kK});

  ShortcutSample held{C | O, {kK}, 1.0};
  EXPECT_FALSE(detector.holding(Slot::talk));
  // holding() reports state that consume() has built up, so it is false before this call and true
  // after it. matches() judges just the sample it is given: the same detector, still holding,
  // answers false once the key is missing.
  detector.consume(held);
  EXPECT_TRUE(detector.holding(Slot::talk));
  EXPECT_TRUE(detector.matches(Slot::talk, held));
  EXPECT_FALSE(detector.matches(Slot::talk, ShortcutSample{C | O, {}, 1.1}));
  // Tap slots answer false.
  EXPECT_FALSE(detector.holding(Slot::text));
  EXPECT_FALSE(detector.matches(Slot::text, ShortcutSample{C, {}, 1.1}));
}

TEST(ShortcutDetectorTest, ReconfigureEndsHoldsAndStartsFresh) {
  ShortcutDetector detector;
  detector.beginMonitoring(ShortcutSample{});
  EXPECT_EQ(detector.consume({C | O, {}, 0.0}), std::vector<E>{E::began(Slot::talk)});
  // The configuration is unchanged and the keys are still down, yet the running hold is closed and
  // its end is returned here, not by a later consume(). The same press must not begin again, so
  // talk stays silent at 0.2 and starts only after the release at 0.3.
  auto ended = detector.reconfigure(ShortcutConfiguration::defaults(), {C | O, {}, 0.1});
  EXPECT_EQ(ended, std::vector<E>{E::ended(Slot::talk)});
  EXPECT_FALSE(detector.holding(Slot::talk));
  play(detector, {{0.2, C | O}, {0.3, None}, {0.4, C | O, {E::began(Slot::talk)}}, {0.5, None, {E::ended(Slot::talk)}}},
       "after reconfigure");

  // A first tap made before reconfiguring is forgotten.
  play(detector, {{1.0, C}, {1.1, None, {E::tapped(Slot::text)}}}, "first tap");
  // No hold is running, so nothing has to be ended. Without the reset, the press at 1.2 would come
  // 0.1 s after the tap released at 1.1 and finish a double tap.
  EXPECT_TRUE(detector.reconfigure(ShortcutConfiguration::defaults(), {None, {}, 1.15}).empty());
  play(detector, {{1.2, C}, {1.3, None, {E::tapped(Slot::text)}}}, "second tap");

  // Monitoring that starts with a modifier down ignores that press.
  detector.reconfigure(ShortcutConfiguration::defaults(), {C, {}, 2.0});
  play(detector, {{2.05, C}, {2.1, None}, {2.2, C}, {2.3, None, {E::tapped(Slot::text)}}}, "armed by release");
}

TEST(ShortcutDetectorTest, CancelUntilReleasedSendsNoEnd) {
  ShortcutDetector detector;
  detector.beginMonitoring(ShortcutSample{});
  detector.consume({C | O, {}, 0.0});
  // The caller drops the hold itself and gets no ended event. The slot then stays blocked until
  // both modifiers are up: going back from C to C | O at 0.3 is not enough, the empty sample at
  // 0.4 is.
  detector.cancelUntilReleased(Slot::talk);
  EXPECT_FALSE(detector.holding(Slot::talk));
  detector.cancelUntilReleased(Slot::text);  // a tap slot: nothing to do
  play(detector, {{0.1, C | O}, {0.2, C}, {0.3, C | O}, {0.4, None}, {0.5, C | O, {E::began(Slot::talk)}}},
       "after cancel");
}

TEST(ShortcutDetectorTest, ResetTapsDropsAHalfFinishedDoubleTap) {
  ShortcutDetector detector;
  play(detector, {{0.0, C}, {0.1, None, {E::tapped(Slot::text)}}}, "first");
  // The next press starts 0.1 s after the first tap, well inside the double-tap window, so only
  // this call explains why a single tap is reported.
  detector.resetTaps();
  play(detector, {{0.2, C}, {0.3, None, {E::tapped(Slot::text)}}}, "after reset");
}

}  // namespace
}  // namespace qv
