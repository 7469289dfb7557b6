/*
 * Checks which shortcuts are refused, for what reason and in which words, and how a configuration
 * applies those rules. ShortcutRules::problem() judges one trigger for one slot against a
 * configuration and returns the first broken rule, or nothing. ShortcutConfiguration::set()
 * changes a slot only when no rule objects, so an empty result means success throughout. The last
 * two tests cover what follows from a finished configuration: the wait before a hold begins and
 * the payload for display.
 */
#include "native/companion/shortcut_rules.h"

#include <gtest/gtest.h>

#include "native/base/json.h"
#include "tests/companion/shortcut_test_keys.h"

namespace qv {
namespace {

using namespace shortcut_test_keys;
using M = ShortcutModifiers;
using Slot = ShortcutSlot;

// The order of the rules shows in rows that break two of them. An empty double tap for talk
// reports the missing modifier, not that talk needs a hold, and a double tap of fn for talk
// reports the hold, although for text the same trigger is reserved. Named reservations also come
// before the general one for command: with Space it is Spotlight, with K it is app menu shortcuts.
TEST(ShortcutRulesTest, FirstBrokenRuleDecidesWithItsSentence) {
  struct Case {
    ShortcutTrigger trigger;
    Slot slot;
    const char* message;  // empty: accepted
  } cases[] = {
      // Shape comes before the hold rule.
      {ShortcutTrigger::doubleTap(M()), Slot::talk, "Add a modifier like ⌃ control."},
      {ShortcutTrigger::hold(M(), kK), Slot::text, "Add a modifier like ⌃ control."},
      {{ShortcutTrigger::Kind::doubleTapModifier, M::control, kK},
       Slot::text,
       "Double-tap works with modifier keys only."},
      {ShortcutTrigger::hold(M::shift, kK), Slot::text, "⇧ shift alone types capitals. Add another modifier."},
      {ShortcutTrigger::hold(M::control), Slot::text, "Double-tap it, or hold it with another modifier or a key."},
      {ShortcutTrigger::doubleTap(M::function), Slot::talk, "Talk needs keys you hold."},
      {ShortcutTrigger::doubleTap(M::option), Slot::dictate, "Dictate needs keys you hold."},
      {ShortcutTrigger::doubleTap(M::function), Slot::text, "Reserved by macOS dictation."},
      {ShortcutTrigger::hold(M::command, kSpace), Slot::talk, "Reserved by Spotlight."},
      {ShortcutTrigger::hold(M::control, kSpace), Slot::talk, "Reserved by macOS input sources."},
      {ShortcutTrigger::hold({M::command, M::shift}, kSpace), Slot::talk, "Reserved by Quorvel’s bar."},
      {ShortcutTrigger::hold({M::command, M::option}, kB), Slot::talk, "Reserved by Quorvel’s bar."},
      {ShortcutTrigger::hold({M::command, M::option}, 53), Slot::talk, "Reserved by Force Quit."},
      {ShortcutTrigger::hold(M::control, kRight), Slot::talk, "Reserved by Mission Control."},
      {ShortcutTrigger::hold(M::command, kK), Slot::talk, "Reserved by app menu shortcuts."},
      {ShortcutTrigger::hold({M::command, M::shift}, kK), Slot::talk, "Reserved by app menu shortcuts."},
      // Exact sets only: supersets of reserved combinations are free.
      {ShortcutTrigger::hold({M::control, M::option, M::command}, kSpace), Slot::talk, ""},
      {ShortcutTrigger::hold({M::command, M::option}, kK), Slot::talk, ""},
      {ShortcutTrigger::hold({M::control, M::shift}, kRight), Slot::talk, ""},
      // Conflicts with the defaults; a slot never conflicts with itself.
      {ShortcutTrigger::hold({M::control, M::option}), Slot::dictate, "Already used by Talk."},
      {ShortcutTrigger::doubleTap(M::control), Slot::handsFree, "Already used by Text."},
      {ShortcutTrigger::hold({M::control, M::option}), Slot::talk, ""},
      // Whole triggers are compared.
      {ShortcutTrigger::hold({M::control, M::option}, kK), Slot::dictate, ""},
      {ShortcutTrigger::doubleTap({M::control, M::option}), Slot::text, ""},
  };
  for (const auto& c : cases) {
    // Judged against untouched defaults, so rows do not influence one another and the conflict
    // rows can rely on what talk and text use by default.
    auto problem = ShortcutRules::problem(c.trigger, c.slot, ShortcutConfiguration::defaults());
    EXPECT_EQ(problem ? problem->message() : "", c.message) << c.trigger << " for " << c.slot;
  }
  // The next test loops over this list and would pass on an empty one, so the size is fixed here.
  EXPECT_EQ(ShortcutRules::reserved().size(), 15u);
}

TEST(ShortcutRulesTest, EveryReservedCombinationIsRefusedForEverySlot) {
  for (const auto& entry : ShortcutRules::reserved()) {
    for (auto slot : Slot::allCases()) {
      // Reserved entries are holds, which suit all four slots, so neither the shape nor the hold
      // rule can answer first. An entry that broke one of them would never show its own name.
      EXPECT_EQ(ShortcutRules::problem(ShortcutTrigger::hold(entry.modifiers, entry.keyCode), slot,
                                       ShortcutConfiguration::defaults()),
                ShortcutProblem::reserved(entry.name))
          << entry.name << " " << slot;
    }
  }
}

TEST(ShortcutRulesTest, ProblemsCompareByCaseAndValue) {
  EXPECT_EQ(ShortcutProblem::conflict(Slot::talk), ShortcutProblem::conflict(Slot::talk));
  EXPECT_NE(ShortcutProblem::conflict(Slot::talk), ShortcutProblem::conflict(Slot::text));
  // Both problems carry the same slot, so only the case tells them apart.
  EXPECT_NE(ShortcutProblem::conflict(Slot::talk), ShortcutProblem::needsHold(Slot::talk));
  EXPECT_NE(ShortcutProblem::reserved("Spotlight"), ShortcutProblem::reserved("the Dock"));
}

TEST(ShortcutConfigurationTest, SetRefusesWithoutChangingAnything) {
  ShortcutConfiguration configuration;
  for (auto slot : Slot::allCases()) EXPECT_EQ(configuration[slot], slot.defaultTrigger());

  // A copy taken before the refused call; comparing the whole map also shows that no other slot
  // was touched.
  auto before = configuration.triggers;
  EXPECT_EQ(configuration.set(ShortcutTrigger::hold({M::control, M::option}), Slot::dictate),
            ShortcutProblem::conflict(Slot::talk));
  EXPECT_EQ(configuration.triggers, before);

  // Moves talk away from control + option. Conflicts are judged against the current triggers, not
  // the defaults, so dictate may take that combination right afterwards.
  EXPECT_EQ(configuration.set(ShortcutTrigger::hold({M::control, M::command}), Slot::talk), std::nullopt);
  EXPECT_EQ(configuration[Slot::talk], ShortcutTrigger::hold({M::control, M::command}));
  // The old talk trigger is free now.
  EXPECT_EQ(configuration.set(ShortcutTrigger::hold({M::control, M::option}), Slot::dictate), std::nullopt);
}

TEST(ShortcutConfigurationTest, HoldDelayFollowsMatchingDoubleTaps) {
  // One delay per slot in the order of allCases(): talk, text, dictate, hands-free.
  auto delays = [](const ShortcutConfiguration& c) {
    std::vector<double> out;
    for (auto slot : Slot::allCases()) out.push_back(c.holdDelay(slot));
    return out;
  };
  ShortcutConfiguration c = ShortcutConfiguration::defaults();
  // Dictate holds the same modifiers that hands-free double-taps, so it has to wait 0.25 s before
  // it begins. Talk shares its set with no double tap and starts at once; slots that are
  // double-tapped have no hold to delay.
  EXPECT_EQ(delays(c), (std::vector<double>{0, 0, 0.25, 0}));
  // set() returns a problem or nothing, so ASSERT_FALSE means the change was accepted.
  ASSERT_FALSE(c.set(ShortcutTrigger::doubleTap(M::option), Slot::handsFree));
  EXPECT_EQ(delays(c), (std::vector<double>{0, 0, 0, 0}));
  // The wait returns although hands-free no longer uses this set. What counts is that some slot
  // double-taps it, not which one.
  ASSERT_FALSE(c.set(ShortcutTrigger::doubleTap({M::function, M::control}), Slot::text));
  EXPECT_EQ(delays(c), (std::vector<double>{0, 0, 0.25, 0}));
  // A hold with a key never waits.
  ASSERT_FALSE(c.set(ShortcutTrigger::hold({M::function, M::control}, kK), Slot::dictate));
  // The key already tells this hold apart from a double tap, which is made of modifiers only.
  EXPECT_EQ(c.holdDelay(Slot::dictate), 0);
}

TEST(ShortcutConfigurationTest, Payload) {
  ShortcutConfiguration c = ShortcutConfiguration::defaults();
  Json list = c.payload();
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> order;
  for (const auto& entry : list) {
    order.push_back(entry["slot"]);
    // custom compares the trigger with the slot's default, so an untouched configuration has none.
    EXPECT_EQ(entry["custom"], false);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"talk", "text", "dictate", "handsFree"}));

  ASSERT_FALSE(c.set(ShortcutTrigger::hold({M::control, M::command}), Slot::talk));
  Json talk = c.payload()[0];
  EXPECT_EQ(talk["custom"], true);
  EXPECT_EQ(talk["text"], "Hold ⌃ control ⌘ command");
  EXPECT_EQ(talk["label"], "Talk");
  EXPECT_EQ(talk["detail"], "Talk to Hey Lorrin while you hold");
  // Control 262144 plus command 1048576 gives 1310720.
  EXPECT_EQ(talk["modifierMaskRawValue"], 1310720);
  EXPECT_EQ(talk["triggerKind"], "holdCombo");
  EXPECT_EQ(talk["prefix"], "Hold");
  EXPECT_FALSE(talk.contains("keyCode"));
  // Slot, label, detail and custom join the five members of a trigger without a key: kind, mask,
  // prefix, text and keys. With a key there would be one more.
  EXPECT_EQ(talk.size(), 9u);
}

}  // namespace
}  // namespace qv
