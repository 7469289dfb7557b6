/*
 * Checks small value types that tie a voice hold to the request that began it and turn modifier
 * flags into messages. A generation, a random Uuid, marks one hold, and a late answer bearing
 * another generation must have no effect. The types do not depend on each other, so each test
 * makes its own and steps it through its states in order.
 */
#include "native/companion/tovik_session_values.h"

#include <gtest/gtest.h>

#include "native/base/json.h"

namespace qv {
namespace {

TEST(TovikVoiceDestinationTest, ConsumedOnceByItsOwnGeneration) {
  Uuid g = Uuid::random(), stale = Uuid::random();
  TovikVoiceDestination d;
  EXPECT_EQ(d.consume(g), std::nullopt);
  d.capture("agent-1", g);
  // A wrong generation gets nothing and also leaves the captured destination in place, as the next
  // line shows; the matching one takes it out.
  EXPECT_EQ(d.consume(stale), std::nullopt);
  EXPECT_EQ(d.consume(g), "agent-1");
  EXPECT_EQ(d.consume(g), std::nullopt);

  d.capture("agent-1", stale);
  d.capture("agent-2", g);  // a new hold replaces the old one
  EXPECT_EQ(d.consume(stale), std::nullopt);
  d.cancel();
  EXPECT_EQ(d.consume(g), std::nullopt);
}

TEST(TovikModifiersTest, FlagsAndPayload) {
  // Flags outside the five that are read are dropped, so these two compare equal to no modifiers.
  EXPECT_EQ(TovikModifiers::fromFlags(0x10000 | 0x200000), TovikModifiers());  // caps lock, numeric pad
  auto all = TovikModifiers::fromFlags(0x40000 | 0x80000 | 0x100000 | 0x20000 | 0x800000);
  EXPECT_EQ(all, (TovikModifiers{true, true, true, true, true}));
  EXPECT_EQ(
      TovikModifiers::fromFlags(0x800000).payload(),
      Json::parse(R"({"type":"modifiers","control":false,"option":false,"command":false,"shift":false,"fn":true})"));
}

TEST(TovikModifierUpdatesTest, ReportsChangesReplaysAndResets) {
  TovikModifierUpdates updates;
  TovikModifiers control{.control = true};
  EXPECT_EQ(updates.update(control), control.payload());
  EXPECT_EQ(updates.update(control), std::nullopt);
  // The second argument forces a report although nothing has changed since the last one.
  EXPECT_EQ(updates.update(control, true), control.payload());
  EXPECT_EQ(updates.update(TovikModifiers()), TovikModifiers().payload());
  // A reset reports the released state and forgets what was last sent. The next update is
  // therefore reported even though it carries the same empty set.
  EXPECT_EQ(updates.reset(), TovikModifiers().payload());
  EXPECT_EQ(updates.update(TovikModifiers()), TovikModifiers().payload());  // first after reset
}

TEST(TovikVoiceActivationIntentTest, OnlyTheArmedHotkeyGenerationStartsAHold) {
  Uuid g = Uuid::random(), other = Uuid::random();
  TovikVoiceActivationIntent intent;
  EXPECT_FALSE(intent.isPending());
  EXPECT_FALSE(intent.consume(true, g, true, true));

  intent.arm(TovikActivationSource::hotkey, g);
  EXPECT_TRUE(intent.isPending());
  EXPECT_FALSE(intent.consume(true, other, true, true));
  EXPECT_TRUE(intent.isPending());  // a stale reply leaves it armed
  // A matching generation uses up the intent whether the answer is yes or no; compare the case
  // below, which returns false and still disarms.
  EXPECT_TRUE(intent.consume(true, g, true, true));
  EXPECT_FALSE(intent.isPending());

  intent.arm(TovikActivationSource::hotkey, g);
  EXPECT_FALSE(intent.consume(true, g, true, false));  // keys released: disarmed anyway
  EXPECT_FALSE(intent.isPending());

  intent.arm(TovikActivationSource::hotkey, g);
  // Arming from the manual source drops the pending hotkey intent instead of adding a second one.
  intent.arm(TovikActivationSource::manual, other);
  EXPECT_FALSE(intent.isPending());
  intent.arm(TovikActivationSource::hotkey, g);
  intent.cancel();
  EXPECT_FALSE(intent.consume(true, g, true, true));
}

}  // namespace
}  // namespace qv
