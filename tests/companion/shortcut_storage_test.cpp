/*
 * Follows shortcuts into user defaults and back. ShortcutPreference saves one entry per slot and
 * writes nothing for a default, so a missing entry means the default trigger. Loading starts from
 * the defaults and takes the slots in order, skipping what cannot be read or breaks a rule, and
 * saving has to foresee that, or an accepted shortcut would be gone at the next start. The tests
 * work on the raw store beside the preference to plant odd values and see what is really written.
 * The end covers the older talk setting and the storage for a colour.
 */
#include "native/companion/shortcut_storage.h"

#include <gtest/gtest.h>

#include "native/companion/tovik_color_storage.h"
#include "native/platform/file_user_defaults.h"
#include "native/platform/headless/memory_user_defaults.h"
#include "tests/companion/shortcut_test_keys.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using namespace shortcut_test_keys;
using M = ShortcutModifiers;
using Slot = ShortcutSlot;

// Preference and tests share one in-memory store. defaults has to be declared before preference,
// since members are initialised in that order and the second uses the first.
class ShortcutStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  ShortcutPreference preference{std::make_shared<UserDefaultsShortcutStorage>(defaults)};

  std::optional<Json> stored(Slot slot) const { return defaults->object(slot.storageKey()); }
  // Writes past the preference and its checks, so a test can set up entries that save() would
  // refuse.
  void store(Slot slot, Json value) { defaults->set(slot.storageKey(), std::move(value)); }
};

TEST_F(ShortcutStorageTest, EmptyStoreLoadsDefaultsAndSavingADefaultStoresNothing) {
  EXPECT_EQ(preference.load(), ShortcutConfiguration::defaults());
  for (auto slot : Slot::allCases()) {
    // Success is an empty result even though nothing is written. Leaving the entry out keeps
    // "default" and "never chosen" the same state.
    EXPECT_EQ(preference.save(slot.defaultTrigger(), slot), std::nullopt);
    EXPECT_FALSE(stored(slot)) << slot;
  }
}

TEST_F(ShortcutStorageTest, SaveWritesSortedCompactTextAndTheDefaultRemovesIt) {
  EXPECT_EQ(preference.save(ShortcutTrigger::hold({M::control, M::option}, kK), Slot::dictate), std::nullopt);
  // The stored value is a string that holds JSON text, not a JSON object, and it is compared
  // character by character. Sorted members and no spaces make equal triggers give equal text.
  EXPECT_EQ(stored(Slot::dictate), Json(R"({"keyCode":40,"modifierMaskRawValue":786432,"triggerKind":"holdCombo"})"));
  EXPECT_EQ(preference.save(ShortcutTrigger::doubleTap(M::option), Slot::text), std::nullopt);
  EXPECT_EQ(stored(Slot::text), Json(R"({"modifierMaskRawValue":524288,"triggerKind":"doubleTapModifier"})"));

  auto loaded = preference.load();
  EXPECT_EQ(loaded[Slot::dictate], ShortcutTrigger::hold({M::control, M::option}, kK));
  EXPECT_EQ(loaded[Slot::text], ShortcutTrigger::doubleTap(M::option));

  // Going back to the default has to delete the earlier entry; otherwise the old choice would
  // return at the next load.
  EXPECT_EQ(preference.save(Slot(Slot::text).defaultTrigger(), Slot::text), std::nullopt);
  EXPECT_FALSE(stored(Slot::text));
  // The dictate entry is still stored at this point, so the reset has something to remove.
  preference.reset();
  for (auto slot : Slot::allCases()) EXPECT_FALSE(stored(slot));
  EXPECT_EQ(preference.load(), ShortcutConfiguration::defaults());
}

TEST_F(ShortcutStorageTest, RefusedSaveReturnsTheRuleAndWritesNothing) {
  EXPECT_EQ(preference.save(ShortcutTrigger::hold({M::control, M::option}), Slot::dictate),
            ShortcutProblem::conflict(Slot::talk));
  EXPECT_EQ(preference.save(ShortcutTrigger::doubleTap(M::option), Slot::talk), ShortcutProblem::needsHold(Slot::talk));
  EXPECT_EQ(preference.save(ShortcutTrigger::hold(M::command, 49), Slot::talk), ShortcutProblem::reserved("Spotlight"));
  for (auto slot : Slot::allCases()) EXPECT_FALSE(stored(slot));
}

TEST_F(ShortcutStorageTest, LoadSkipsInvalidEntriesAndLeavesThemInPlace) {
  // Some values cannot be read as a trigger at all, others are well formed but break a rule: a
  // double tap for talk, talk's own combination for dictate, a reserved hold. Each row gets its
  // own store, so only one entry can be at fault.
  struct Case {
    Slot slot;
    Json value;
  } cases[] = {
      {Slot::talk, Json(R"({"modifierMaskRawValue":524288,"triggerKind":"doubleTapModifier"})")},  // needs a hold
      {Slot::talk, Json("not json")},
      {Slot::talk, Json("12")},  // a JSON text, but not an object or array
      {Slot::talk, Json(12)},
      {Slot::talk, Json(true)},
      {Slot::talk, Json::parse(R"({"$data":"AAE="})")},
      {Slot::dictate, Json(R"({"modifierMaskRawValue":786432,"triggerKind":"holdCombo"})")},             // talk's
      {Slot::text, Json(R"({"keyCode":49,"modifierMaskRawValue":1048576,"triggerKind":"holdCombo"})")},  // Spotlight
      {Slot::text, Json(R"({"keyCode":200,"modifierMaskRawValue":786432,"triggerKind":"holdCombo"})")},
      {Slot::text, Json(R"([{"modifierMaskRawValue":524288,"triggerKind":"doubleTapModifier"}])")},
  };
  for (const auto& c : cases) {
    auto memory = std::make_shared<MemoryUserDefaults>();
    ShortcutPreference p(std::make_shared<UserDefaultsShortcutStorage>(memory));
    memory->set(c.slot.storageKey(), c.value);
    EXPECT_EQ(p.load(), ShortcutConfiguration::defaults()) << c.value;
    // Loading only reads here. A value it does not understand stays as it is and is not
    // overwritten with a default.
    EXPECT_EQ(memory->object(c.slot.storageKey()), c.value);
  }
}

TEST_F(ShortcutStorageTest, LoadReadsTextAndDirectlyStoredDictionaries) {
  // The first entry is JSON text inside a string, the form save() writes; the second is the object
  // itself. Both have to load.
  store(Slot::talk, Json(R"({"modifierMaskRawValue":1310720,"triggerKind":"holdCombo"})"));
  store(Slot::text, Json::parse(R"({"modifierMaskRawValue":524288,"triggerKind":"doubleTapModifier"})"));
  auto loaded = preference.load();
  EXPECT_EQ(loaded[Slot::talk], ShortcutTrigger::hold({M::control, M::command}));
  EXPECT_EQ(loaded[Slot::text], ShortcutTrigger::doubleTap(M::option));
}

TEST_F(ShortcutStorageTest, SlotOrderDecidesConflictsAtLoad) {
  // Taken together the two entries would not clash. But text is checked first, while hands-free
  // still has its default fn + control, so text is refused and keeps its own default. Hands-free
  // is applied after that and succeeds.
  store(Slot::text, ShortcutTrigger::doubleTap({M::function, M::control}).json());
  store(Slot::handsFree, ShortcutTrigger::doubleTap(M::option).json());
  auto loaded = preference.load();
  EXPECT_EQ(loaded[Slot::text], ShortcutTrigger::doubleTap(M::control));
  EXPECT_EQ(loaded[Slot::handsFree], ShortcutTrigger::doubleTap(M::option));
}

TEST_F(ShortcutStorageTest, SaveRefusesWhatTheNextLoadWouldDrop) {
  ASSERT_EQ(preference.save(ShortcutTrigger::doubleTap(M::option), Slot::handsFree), std::nullopt);
  // Hands-free no longer double-taps fn + control, but at load the text slot is checked
  // before hands-free is applied, against its default.
  EXPECT_EQ(preference.save(ShortcutTrigger::doubleTap({M::function, M::control}), Slot::text),
            ShortcutProblem::conflict(Slot::handsFree));
  EXPECT_FALSE(stored(Slot::text));
  // Key codes beyond what the stored form holds.
  EXPECT_EQ(preference.save(ShortcutTrigger::hold({M::control, M::option}, 128), Slot::dictate),
            ShortcutProblem::unstorableKey());
  EXPECT_EQ(ShortcutProblem::unstorableKey().message(), "This key can’t be saved. Try another key.");
  EXPECT_FALSE(stored(Slot::dictate));
}

// Every save that answers "stored" must come back from the next load, from any stored state.
TEST_F(ShortcutStorageTest, AcceptedSavesSurviveTheNextLoad) {
  // Three holds and three double taps, chosen to overlap with the defaults and with each other so
  // that conflicts are frequent.
  const std::vector<ShortcutTrigger> pool{
      ShortcutTrigger::hold({M::control, M::option}),        ShortcutTrigger::hold({M::function, M::control}),
      ShortcutTrigger::hold({M::control, M::command}),       ShortcutTrigger::doubleTap(M::control),
      ShortcutTrigger::doubleTap({M::function, M::control}), ShortcutTrigger::doubleTap(M::option),
  };
  const auto& slots = Slot::allCases();
  // Stored choices per slot: nothing or a pool entry; hold slots drop stored double taps at
  // load anyway, so they only get the holds.
  auto choices = [&](Slot slot) {
    std::vector<std::optional<ShortcutTrigger>> out{std::nullopt};
    for (const auto& t : pool) {
      if (!slot.needsHold() || t.kind == ShortcutTrigger::Kind::holdCombo) out.push_back(t);
    }
    return out;
  };
  size_t states = 1;
  // Slots that need a hold have 4 choices, the other two have 7, so there are 4 * 7 * 4 * 7 = 784
  // stored states. With 4 slots and 6 triggers that makes 18816 saves.
  for (auto slot : slots) states *= choices(slot).size();
  int accepted = 0, refused = 0;
  for (size_t state = 0; state < states; ++state) {
    for (auto slot : slots) {
      for (const auto& trigger : pool) {
        auto memory = std::make_shared<MemoryUserDefaults>();
        ShortcutPreference p(std::make_shared<UserDefaultsShortcutStorage>(memory));
        // Reads the state number as digits, one per slot, with the slot's number of choices as the
        // base. State 5 gives 5 % 4 = 1 for talk, then 1 % 7 = 1 for text and 0 for the rest: talk
        // and text both store the first pool entry, the others nothing.
        size_t s = state;
        for (auto each : slots) {
          auto options = choices(each);
          const auto& pick = options[s % options.size()];
          s /= options.size();
          // Written directly, so states that contradict themselves are included, such as two slots
          // with the same trigger.
          if (pick) memory->set(each.storageKey(), dumpJson(pick->json()));
        }
        if (auto problem = p.save(trigger, slot)) {
          ++refused;
          continue;
        }
        ++accepted;
        // Looks only at the slot just saved; what the load makes of the other planted entries is
        // not the question. ASSERT stops at the first failure, which the message describes in
        // full.
        ASSERT_EQ(p.load()[slot], trigger) << "state " << state << " slot " << slot << " " << trigger;
      }
    }
  }
  // Both floors keep the loop meaningful: a save that refused everything would otherwise pass
  // without a single load.
  EXPECT_GT(accepted, 500);
  EXPECT_GT(refused, 500);
}

TEST_F(ShortcutStorageTest, LegacyTalkSettingMigratesOnceAtLoad) {
  const std::string talkKey = Slot(Slot::talk).storageKey();
  // Only "control-command" has to be carried over. "control-option" equals the default, so nothing
  // is stored for it, and an existing talk entry wins even when it is no valid trigger, like
  // "kept". Numbers and wrong case are dropped.
  struct Case {
    Json legacy;
    std::optional<Json> talkBefore;
    std::optional<Json> talkAfter;
  } cases[] = {
      {Json("control-command"), std::nullopt, Json(R"({"modifierMaskRawValue":1310720,"triggerKind":"holdCombo"})")},
      {Json("control-option"), std::nullopt, std::nullopt},
      {Json("control-command"), Json("kept"), Json("kept")},
      {Json(7), std::nullopt, std::nullopt},
      {Json("Control-Command"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto memory = std::make_shared<MemoryUserDefaults>();
    ShortcutPreference p(std::make_shared<UserDefaultsShortcutStorage>(memory));
    memory->set(ShortcutPreference::legacyKey, c.legacy);
    if (c.talkBefore) memory->set(talkKey, *c.talkBefore);
    auto loaded = p.load();
    // The old key goes in each case, even when its value was of no use, so the migration cannot
    // run a second time and override a later choice.
    EXPECT_FALSE(memory->exists(ShortcutPreference::legacyKey)) << c.legacy;
    EXPECT_EQ(memory->object(talkKey), c.talkAfter) << c.legacy;
    // Lets only the row that really migrated through, to check that the new trigger already counts
    // in the same load and not just in the next one.
    if (c.talkAfter == c.talkBefore || !c.talkAfter) continue;
    EXPECT_EQ(loaded[Slot::talk], ShortcutTrigger::hold({M::control, M::command}));
  }
}

TEST_F(ShortcutStorageTest, ResetLeavesTheLegacyKeyAlone) {
  defaults->set(ShortcutPreference::legacyKey, "control-option");
  // Clears the slot entries only. The old key is dealt with by load(), as the test above shows.
  preference.reset();
  EXPECT_TRUE(defaults->exists(ShortcutPreference::legacyKey));
}

TEST_F(ShortcutStorageTest, SavedTriggersLastAcrossLaunchesInTheDefaultsFile) {
  test::TempDir dir;
  auto file = dir / "defaults.json";
  {
    // The inner block ends the first preference and its store before the second pair opens the
    // file, so the trigger can only come from disk. The temporary directory is declared outside
    // and outlives both.
    ShortcutPreference p(std::make_shared<UserDefaultsShortcutStorage>(std::make_shared<FileUserDefaults>(file)));
    ASSERT_EQ(p.save(ShortcutTrigger::hold({M::control, M::shift}, kK), Slot::talk), std::nullopt);
  }
  ShortcutPreference p(std::make_shared<UserDefaultsShortcutStorage>(std::make_shared<FileUserDefaults>(file)));
  EXPECT_EQ(p.load()[Slot::talk], ShortcutTrigger::hold({M::control, M::shift}, kK));
}

TEST(TovikShortcutTest, LegacyChoiceOfATalkTrigger) {
  EXPECT_EQ(TovikShortcut::fromTalk(Slot(Slot::talk).defaultTrigger()), TovikShortcut(TovikShortcut::controlOption));
  EXPECT_EQ(TovikShortcut::fromTalk(ShortcutTrigger::hold({M::control, M::command})),
            TovikShortcut(TovikShortcut::controlCommand));
  // Only the two exact combinations have an older name. An added key, a third modifier or a double
  // tap gives no value rather than the nearest match.
  EXPECT_FALSE(TovikShortcut::fromTalk(ShortcutTrigger::hold({M::control, M::command}, kK)));
  EXPECT_FALSE(TovikShortcut::fromTalk(ShortcutTrigger::hold({M::control, M::option, M::shift})));
  EXPECT_FALSE(TovikShortcut::fromTalk(ShortcutTrigger::doubleTap({M::control, M::option})));
  EXPECT_EQ(TovikShortcut(TovikShortcut::controlCommand).rawValue(), "control-command");
  EXPECT_FALSE(TovikShortcut::fromRawValue("custom"));
}

TEST(TovikColorStorageTest, ReadsOnlyStringsAndRemovesOnNothing) {
  auto defaults = std::make_shared<MemoryUserDefaults>();
  UserDefaultsColorStorage storage(defaults);
  EXPECT_EQ(storage.string("TovikColor"), std::nullopt);
  storage.set(Json("mint"), "TovikColor");
  EXPECT_EQ(storage.string("TovikColor"), "mint");
  // A number is stored but not returned as a string, so reading gives nothing although the key
  // exists. That is why the removal below is checked with exists() instead of string().
  storage.set(Json(3), "TovikColor");
  EXPECT_EQ(storage.string("TovikColor"), std::nullopt);
  storage.set(std::nullopt, "TovikColor");
  EXPECT_FALSE(defaults->exists("TovikColor"));
}

}  // namespace
}  // namespace qv
