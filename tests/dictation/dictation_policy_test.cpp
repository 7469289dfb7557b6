/*
 * Checks the decision parts of dictation with tables of cases: cleaning the heard text, choosing
 * between typing, pasting and refusing, moving between dictation modes on shortcut events, and
 * turning samples into a level. The text, policy and level functions are static and get what they
 * need as arguments. The gate carries its mode from one event to the next, so its rows name the
 * mode before and after.
 */
#include "native/dictation/dictation_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

// Runs of white space, including tabs and no-break spaces, become one space, and the ends are
// trimmed. The first word is capitalised on its own merits: "hello" changes although WORLD
// follows, while "iPhone" and "hello-World" keep their spelling because they already hold a
// capital.
TEST(DictationText, CleansSpacingAndCapitalisesOnlyAPlainFirstWord) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  hello   world \n", "Hello world"},
      {"   ", ""},
      {"hello", "Hello"},
      {"iPhone notes are here", "iPhone notes are here"},
      {"hello-World again", "hello-World again"},
      {"\u00e9clair time", "\u00c9clair time"},
      {"3 apples", "3 apples"},
      {"\"quoted\" text", "\"quoted\" text"},
      {"hello\tWORLD", "Hello WORLD"},
      {"stra\u00dfe\u00a0ok", "Stra\u00dfe ok"},
      {"\u00dfo", "SSo"},  // full case mapping may lengthen the first character
  };
  // The rows have no names, so the input itself is printed when one fails.
  for (const auto& c : cases) EXPECT_EQ(DictationText::clean(c.in), c.out) << c.in;
}

// The rows follow the order of the rules, and several break more than one rule to show which wins.
// The first has empty text, secure input, no trust and a password field, yet the answer is the one
// for empty text.
TEST(DictationPolicy, FirstMatchingRuleDecides) {
  const DictationFocus plain{42, "AXTextField", false, true};
  const DictationFocus secure{42, "AXTextField", true, true};
  const DictationFocus readOnly{42, "AXWebArea", false, false};
  // The 7 matches the last argument given to plan below, which marks these two as the
  // application's own fields. An own field that cannot be edited is refused, whereas a read-only
  // one elsewhere gets a paste.
  const DictationFocus ownEditable{7, "AXTextArea", false, true};
  const DictationFocus ownReadOnly{7, "AXGroup", false, false};
  using P = DictationPlan;
  struct Case {
    const char* name;
    std::string text;
    bool secureInput, trusted;
    std::optional<DictationFocus> captured, current;
    // Sameness is passed in and not worked out from the two focus values: the "other element now"
    // row has equal values on both sides and is still refused.
    bool same;
    P plan;
  };
  const std::vector<Case> cases = {
      {"empty beats all", "", true, false, secure, secure, true,
       P::refuse("Didn\u2019t catch that. Nothing was typed.")},
      {"secure input beats trust", "hi", true, false, plain, plain, true, P::refuse(DictationPolicy::passwordField)},
      {"current password field", "hi", false, true, plain, secure, true, P::refuse(DictationPolicy::passwordField)},
      {"captured password field", "hi", false, true, secure, plain, true, P::refuse(DictationPolicy::passwordField)},
      {"untrusted, nothing captured", "hi", false, false, std::nullopt, std::nullopt, false,
       P::refuse("Allow Accessibility so dictation can type into your apps.")},
      {"nothing captured", "hi", false, true, std::nullopt, plain, false,
       P::refuse("Click into a text field, then dictate.")},
      {"other element now", "hi", false, true, plain, plain, false,
       P::refuse("Not typed: the text field changed while you were dictating.")},
      {"nothing focused now", "hi", false, true, plain, std::nullopt, false,
       P::refuse("Not typed: the text field changed while you were dictating.")},
      {"own editable", "hi", false, true, ownEditable, ownEditable, true, P::accessibility()},
      {"own read-only", "hi", false, true, ownReadOnly, ownReadOnly, true, P::refuse("Not typed into Quorvel.")},
      {"other editable", "hi", false, true, plain, plain, true, P::accessibility()},
      {"other read-only pastes", "hi", false, true, readOnly, readOnly, true, P::paste()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DictationPolicy::plan(c.text, c.secureInput, c.trusted, c.captured, c.current, c.same, 7), c.plan)
        << c.name;
}

// A hold ends when the dictate key is released. Hands-free survives that release and ends at the
// next press of either key, or at a tap or double tap of its own. During a hold, the hands-free
// events in the table change nothing, so a stray press cannot turn one mode into the other.
TEST(DictationGate, TransitionsFollowModeAndEvent) {
  using G = DictationGate;
  using A = G::Action;
  using E = ShortcutEvent;
  using S = ShortcutSlot;
  struct Case {
    std::optional<G::Mode> before;
    E event;
    // Empty when the event asks for nothing. The mode is compared separately, so an ignored event
    // must also leave it as it was.
    std::optional<A> action;
    std::optional<G::Mode> after;
  };
  const auto hold = G::Mode::hold;
  const auto free = G::Mode::handsFree;
  const std::vector<Case> cases = {
      {std::nullopt, E::began(S::dictate), A::start(hold), hold},
      {hold, E::began(S::dictate), std::nullopt, hold},
      {free, E::began(S::dictate), A::finish(), std::nullopt},
      {std::nullopt, E::ended(S::dictate), std::nullopt, std::nullopt},
      {hold, E::ended(S::dictate), A::finish(), std::nullopt},
      {free, E::ended(S::dictate), std::nullopt, free},
      {std::nullopt, E::began(S::handsFree), A::start(free), free},
      {hold, E::began(S::handsFree), std::nullopt, hold},
      {free, E::began(S::handsFree), A::finish(), std::nullopt},
      {std::nullopt, E::doubleTapped(S::handsFree), A::start(free), free},
      {free, E::doubleTapped(S::handsFree), A::finish(), std::nullopt},
      {std::nullopt, E::tapped(S::handsFree), std::nullopt, std::nullopt},
      {hold, E::tapped(S::handsFree), std::nullopt, hold},
      {free, E::tapped(S::handsFree), A::finish(), std::nullopt},
      {free, E::ended(S::handsFree), std::nullopt, free},
      {std::nullopt, E::doubleTapped(S::dictate), std::nullopt, std::nullopt},
      {free, E::doubleTapped(S::dictate), std::nullopt, free},
      {hold, E::tapped(S::dictate), std::nullopt, hold},
      {std::nullopt, E::began(S::talk), std::nullopt, std::nullopt},
      {free, E::began(S::text), std::nullopt, free},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each row gets its own gate, so a failing row cannot pass a wrong mode on to the next.
    G gate(cases[i].before);
    EXPECT_EQ(gate.consume(cases[i].event), cases[i].action) << "case " << i;
    EXPECT_EQ(gate.mode, cases[i].after) << "case " << i;
  }
}

// Escape clears the mode along with returning the cancel action; if the mode stayed, the next
// press would be judged as if dictation were still running.
TEST(DictationGate, EscapeCancelsOnlyARunningDictation) {
  DictationGate idle;
  EXPECT_EQ(idle.escape(), std::nullopt);
  for (auto mode : {DictationGate::Mode::hold, DictationGate::Mode::handsFree}) {
    DictationGate gate(mode);
    EXPECT_EQ(gate.escape(), DictationGate::Action::cancel());
    EXPECT_EQ(gate.mode, std::nullopt);
  }
}

// The level is linear in decibels, with 0.02 for each one: amplitude 0.1 is -20 dB and gives 0.6,
// 0.01 is -40 dB and gives 0.2. Zero is therefore reached at -50 dB, so 0.001 (-60 dB) is held at
// 0, and 2.0 (about +6 dB) is held at 1. Empty and silent input give 0, although silence has no
// finite decibel value. The last row shows that samples of opposite sign do not cancel out.
TEST(DictationLevel, MapsDecibelsOntoZeroToOne) {
  struct Case {
    std::vector<float> samples;
    float level;
  };
  const std::vector<Case> cases = {
      {{}, 0.f},
      {std::vector<float>(64, 0.f), 0.f},
      {std::vector<float>(64, 0.1f), 0.6f},
      {std::vector<float>(64, 0.01f), 0.2f},
      {std::vector<float>(64, 0.001f), 0.f},
      {std::vector<float>(64, 1.f), 1.f},
      {std::vector<float>(64, 2.f), 1.f},
      {{0.1f, -0.1f}, 0.6f},
  };
  for (const auto& c : cases) EXPECT_NEAR(DictationLevel::normalized(c.samples), c.level, 1e-5);
}

}  // namespace
}  // namespace qv
