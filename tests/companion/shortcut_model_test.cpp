/*
 * Pins down the value types behind shortcuts: modifier sets, key names, slots and triggers. The
 * same trigger takes several forms, and each has its own checks: text() and spoken() for people,
 * payload() with display chips, and the small json() form that is stored. fromJson() reads the
 * stored form back and refuses malformed shapes, and one test holds it to the same verdicts as
 * ShortcutRules::shapeProblem. The exact strings and numbers matter, because stored settings are
 * found and read by them.
 */
#include "native/companion/shortcut_model.h"

#include <gtest/gtest.h>

#include "native/base/json.h"
#include "native/companion/shortcut_rules.h"
#include "tests/companion/shortcut_test_keys.h"

namespace qv {
namespace {

using namespace shortcut_test_keys;
using M = ShortcutModifiers;

TEST(ShortcutModifiersTest, KeepsOnlyTheFiveKnownBits) {
  // 0x10000 is outside the known set, so the constructor masks it off and only 0x40000, control,
  // is left. Stray bits must go, or two equal-looking sets would compare as different.
  EXPECT_EQ(M(0x10000 | 0x40000), M::control);  // caps lock dropped
  M all(~uint64_t{0});
  EXPECT_EQ(all.rawValue(), M::knownBits);
  EXPECT_EQ(all.count(), 5);
  EXPECT_EQ(M::fromFlags(0x200000 | 0x80000 | 0x100), M::option);  // numeric pad, device bits
  // Set operations cannot bring foreign bits back.
  M set = M::control;
  // Inserting a set made only of unknown bits inserts nothing, since the argument was masked when
  // it was built.
  set.insert(M(0x10000));
  EXPECT_EQ(set, M::control);
  // The extra parentheses, here and around M{...} below, are needed because the preprocessor
  // splits macro arguments at commas inside braces.
  EXPECT_EQ((M{M::control, M::option} - M::option), M::control);
  EXPECT_TRUE(M::control.isSubset({M::control, M::shift}));
  EXPECT_FALSE(M(M{M::control, M::command}).isSubset(M::control));
}

TEST(ShortcutModifiersTest, DisplayFormsFollowDisplayOrder) {
  EXPECT_EQ(M().count(), 0);
  EXPECT_EQ(M().chips(), Json::array());
  EXPECT_TRUE(M().names().empty());

  // The names come out in a fixed display order, whatever the order they are listed in here. Texts
  // and chips rely on that to look the same for equal sets.
  M pressedInAnyOrder{M::command, M::shift, M::function, M::option, M::control};
  EXPECT_EQ(pressedInAnyOrder.names(), (std::vector<std::string>{"fn", "control", "option", "shift", "command"}));
  EXPECT_EQ(M(M{M::command, M::control}).chips(),
            Json::parse(R"([{"symbol":"⌃","name":"control"},{"symbol":"⌘","name":"command"}])"));
}

TEST(ShortcutKeysTest, Names) {
  // The counts catch an entry that is lost or added by accident, which the samples below could
  // miss.
  EXPECT_EQ(ShortcutKeys::names().size(), 73u);
  EXPECT_EQ(ShortcutKeys::intrinsicFunction().size(), 21u);
  struct Case {
    // Code 105 shows the fallback for a code without a name of its own. Code 0 is a real key, A,
    // so zero can never stand for "no key"; triggers use an absent value for that.
    uint16_t code;
    const char* name;
  } cases[] = {{105, "Key 105"}, {0, "A"},    {6, "Z"},     {40, "K"},  {117, "⌦"}, {29, "0"},
               {25, "9"},        {122, "F1"}, {111, "F12"}, {42, "\\"}, {50, "`"},  {121, "Page Down"}};
  for (const auto& c : cases) EXPECT_EQ(ShortcutKeys::name(c.code), c.name) << c.code;
}

TEST(ShortcutSlotTest, RawValuesAndDefaults) {
  // Raw values are matched exactly, including case: "Talk" and "hands-free" are labels or near
  // misses and give no slot.
  EXPECT_EQ(ShortcutSlot::fromRawValue("handsFree"), ShortcutSlot(ShortcutSlot::handsFree));
  EXPECT_FALSE(ShortcutSlot::fromRawValue("Talk"));
  EXPECT_FALSE(ShortcutSlot::fromRawValue("hands-free"));
  // Saved shortcuts are looked up under this key. If the prefix or the raw value changed, settings
  // that users already have would no longer be found.
  EXPECT_EQ(ShortcutSlot(ShortcutSlot::handsFree).storageKey(), "TovikShortcut.v1.handsFree");
  EXPECT_EQ(ShortcutSlot(ShortcutSlot::dictate).detail(),
            "Hold and speak. Release to insert what you said at your cursor.");

  std::vector<std::string> texts, labels;
  // Also fixes the order of allCases(): talk, text, dictate, hands-free. Loading checks slots in
  // that order, and the payload list follows it.
  for (auto slot : ShortcutSlot::allCases()) {
    texts.push_back(slot.defaultTrigger().text());
    labels.emplace_back(slot.label());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Hold ⌃ control ⌥ option", "Double-tap ⌃ control", "Hold fn ⌃ control",
                                             "Double-tap fn ⌃ control"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"Talk", "Text", "Dictate", "Hands-free"}));
}

TEST(ShortcutTriggerTest, TextAndSpokenDoNotDependOnPressOrder) {
  auto a = ShortcutTrigger::hold({M::command, M::shift}, kK);
  // Builds the same set from raw bits instead of a list. Both reduce to one mask, so equality,
  // text and spoken form cannot tell them apart.
  auto b = ShortcutTrigger::hold(M(M::shift.rawValue() | M::command.rawValue()), kK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.text(), "Hold ⇧ shift ⌘ command K");
  EXPECT_EQ(a.spoken(), "Shift + Command + K");
  EXPECT_EQ(ShortcutSlot(ShortcutSlot::talk).defaultTrigger().spoken(), "Control + Option");
  EXPECT_EQ(ShortcutSlot(ShortcutSlot::dictate).defaultTrigger().spoken(), "fn + Control");
  // Equality covers the key: absent differs from present.
  EXPECT_NE(ShortcutTrigger::hold({M::control, M::option}), ShortcutTrigger::hold({M::control, M::option}, 0));
  EXPECT_NE(ShortcutTrigger::hold({M::control, M::option}), ShortcutTrigger::doubleTap({M::control, M::option}));
}

TEST(ShortcutTriggerTest, Payloads) {
  auto withKey = ShortcutTrigger::hold({M::control, M::option}, kK);
  // The mask is a sum of bits: control 262144 plus option 524288 gives 786432. The key is the last
  // chip and has an empty name, since its symbol already says it.
  EXPECT_EQ(withKey.payload(), Json::parse(R"({
    "triggerKind": "holdCombo", "modifierMaskRawValue": 786432, "keyCode": 40,
    "prefix": "Hold", "text": "Hold ⌃ control ⌥ option K",
    "keys": [{"symbol":"⌃","name":"control"},{"symbol":"⌥","name":"option"},{"symbol":"K","name":""}]})"));
  auto tap = ShortcutTrigger::doubleTap({M::function, M::control}).payload();
  // Without a key the member is left out, not set to null; a stored null would be refused by the
  // decoder.
  EXPECT_FALSE(tap.contains("keyCode"));
  EXPECT_EQ(tap["keys"][0], Json::parse(R"({"symbol":"fn","name":"fn"})"));
  EXPECT_EQ(tap["prefix"], "Double-tap");
}

TEST(ShortcutTriggerTest, DecodeRefusesWhatIsNotAWellFormedStoredTrigger) {
  // Nearly every text is a valid trigger with one thing wrong, so a pass points at that one check.
  // Numbers must be real numbers: true does not count as 1, nor "786432" as 786432. Unknown bits
  // are refused here, not masked as the modifier constructor does: 851968 is 786432 plus 65536.
  // Key codes end at 127, so 128 fails. A null or false keyCode is refused, while a missing one is
  // fine.
  const char* refused[] = {
      R"({"triggerKind":"holdCombo","modifierMaskRawValue":true})",
      R"({"triggerKind":"holdCombo","modifierMaskRawValue":0})",
      R"({"triggerKind":"holdCombo","modifierMaskRawValue":-786432})",
      R"({"triggerKind":"holdCombo","modifierMaskRawValue":851968})",  // caps lock + control + option
      R"({"triggerKind":"holdCombo","modifierMaskRawValue":"786432"})",
      R"({"triggerKind":"holdCombo","modifierMaskRawValue":1e300})",
      R"({"triggerKind":"holdCombo","modifierMaskRawValue":18446744073709551615})",
      R"({"triggerKind":"holdCombo"})",
      R"({"keyCode":128,"triggerKind":"holdCombo","modifierMaskRawValue":786432})",
      R"({"keyCode":-1,"triggerKind":"holdCombo","modifierMaskRawValue":786432})",
      R"({"keyCode":null,"triggerKind":"holdCombo","modifierMaskRawValue":786432})",
      R"({"keyCode":false,"triggerKind":"holdCombo","modifierMaskRawValue":786432})",
      R"({"keyCode":40,"triggerKind":"doubleTapModifier","modifierMaskRawValue":262144})",
      R"({"triggerKind":"hold","modifierMaskRawValue":786432})",
      R"({"triggerKind":"holdCombo","modifierMaskRawValue":262144})",               // control alone, no key
      R"({"keyCode":40,"triggerKind":"holdCombo","modifierMaskRawValue":131072})",  // shift alone
      R"([{"triggerKind":"holdCombo","modifierMaskRawValue":786432}])",
      R"("holdCombo")",
      R"(null)",
  };
  for (const char* text : refused) EXPECT_FALSE(ShortcutTrigger::fromJson(Json::parse(text))) << text;

  EXPECT_EQ(ShortcutTrigger::fromJson(Json::parse(R"({"triggerKind":"holdCombo","modifierMaskRawValue":786432})")),
            ShortcutTrigger::hold({M::control, M::option}));
  // 8650752 is fn, 8388608, plus control, 262144.
  EXPECT_EQ(
      ShortcutTrigger::fromJson(Json::parse(R"({"triggerKind":"doubleTapModifier","modifierMaskRawValue":8650752})")),
      ShortcutTrigger::doubleTap({M::function, M::control}));
  // Fractions are cut off; extra members are ignored.
  EXPECT_EQ(ShortcutTrigger::fromJson(
                Json::parse(R"({"keyCode":40.9,"triggerKind":"holdCombo","modifierMaskRawValue":786432.5,"x":1})")),
            ShortcutTrigger::hold({M::control, M::option}, kK));
}

// What the store could never save never loads: the decoder refuses a stored trigger for its
// shape exactly when the rules call it malformed, and keeps every other one whole.
TEST(ShortcutTriggerTest, DecodeRefusesExactlyTheShapesTheRulesRefuse) {
  using Case = ShortcutProblem::Case;
  // Uses braces to build a double tap that carries a key, a shape that the rules refuse but that
  // stored data could contain.
  const auto tapWithKey = [](M modifiers) {
    return ShortcutTrigger{ShortcutTrigger::Kind::doubleTapModifier, modifiers, kK};
  };
  // Rows near the top settle which problem wins when two apply: a double tap with a key and no
  // modifier reports noModifier, not keyOnDoubleTap. Any modifier but shift may stand alone with a
  // key, and key 0 counts as a key.
  struct Row {
    ShortcutTrigger trigger;
    std::optional<Case> malformed;
  } rows[] = {
      {ShortcutTrigger::hold(M()), Case::noModifier},
      {ShortcutTrigger::hold(M(), kK), Case::noModifier},
      {ShortcutTrigger::doubleTap(M()), Case::noModifier},
      {tapWithKey(M()), Case::noModifier},
      {tapWithKey(M::control), Case::keyOnDoubleTap},
      {tapWithKey({M::control, M::option}), Case::keyOnDoubleTap},
      {ShortcutTrigger::hold(M::shift, kK), Case::shiftOnly},
      {ShortcutTrigger::hold(M::shift), Case::singleModifierHold},
      {ShortcutTrigger::hold(M::function), Case::singleModifierHold},
      {ShortcutTrigger::hold(M::control), Case::singleModifierHold},
      {ShortcutTrigger::hold(M::control, kK), std::nullopt},
      {ShortcutTrigger::hold(M::function, 0), std::nullopt},
      {ShortcutTrigger::hold({M::shift, M::command}, kK), std::nullopt},
      {ShortcutTrigger::hold({M::shift, M::control}), std::nullopt},
      {ShortcutTrigger::doubleTap(M::shift), std::nullopt},
      {ShortcutTrigger::doubleTap({M::function, M::control, M::option, M::shift, M::command}), std::nullopt},
  };
  for (const auto& row : rows) {
    auto problem = ShortcutRules::shapeProblem(row.trigger);
    EXPECT_EQ(problem ? std::optional(problem->kind()) : std::nullopt, row.malformed) << row.trigger;
    // Encoding does not check anything, so malformed rows can be written as JSON too and the
    // refusal comes from the decoder alone. If a rule is added to one side only, this line or the
    // one on the problem's kind fails.
    auto decoded = ShortcutTrigger::fromJson(row.trigger.json());
    EXPECT_EQ(decoded, row.malformed ? std::nullopt : std::optional(row.trigger)) << row.trigger;
  }
}

TEST(ShortcutTriggerTest, StoredFormRoundTrips) {
  std::vector<ShortcutTrigger> triggers;
  // Counts through the 31 non-empty subsets of the five modifiers, one bit of the mask per entry
  // of ordered(). Mask 5, for example, takes entries 0 and 2.
  for (uint64_t mask = 1; mask < 32; ++mask) {
    M modifiers;
    for (int i = 0; i < 5; ++i) {
      if (mask & (1u << i)) modifiers.insert(M(M::ordered()[i].bit));
    }
    triggers.push_back(ShortcutTrigger::doubleTap(modifiers));
    triggers.push_back(ShortcutTrigger::hold(modifiers));
    triggers.push_back(ShortcutTrigger::hold(modifiers, 127));
    triggers.push_back(ShortcutTrigger::hold(modifiers, 0));
  }
  int wellFormed = 0;
  for (const auto& t : triggers) {
    auto back = ShortcutTrigger::fromJson(t.json());
    // Restates the shape rules separately from the code under test: a hold needs two modifiers, or
    // a key with something other than shift alone.
    bool expected = !(t.kind == ShortcutTrigger::Kind::holdCombo &&
                      ((!t.keyCode && t.modifiers.count() < 2) || (t.keyCode && t.modifiers == M::shift)));
    EXPECT_EQ(back.has_value(), expected) << t;
    if (back) {
      EXPECT_EQ(*back, t);
      ++wellFormed;
    }
  }
  // Of 124 triggers, 117 are well formed: seven fall out, namely five single-modifier holds and
  // shift alone with each of the two keys. The floor makes sure the loop really compared decoded
  // values.
  EXPECT_GT(wellFormed, 100);
  EXPECT_EQ(dumpJson(ShortcutTrigger::hold({M::control, M::option}, kK).json()),
            R"({"keyCode":40,"modifierMaskRawValue":786432,"triggerKind":"holdCombo"})");
}

}  // namespace
}  // namespace qv
