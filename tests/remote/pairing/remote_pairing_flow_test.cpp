#include "native/remote/pairing/remote_pairing_flow.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Flow = RemotePairingFlow;
using E = Flow::Effect;
using Effects = Flow::Effects;

constexpr double T0 = 1000;

// A window that shows offer "a" (expiring at T0 + 60).
Flow showing(const std::string& id = "a", double expires = T0 + 60) {
  Flow f;
  f.open();
  f.offerArrived(id, expires, T0);
  return f;
}

TEST(RemotePairingFlow, OpenAndClose) {
  Flow f;
  EXPECT_EQ(f.open(), (Effects{E::requestOffer(), E::display()}));
  EXPECT_TRUE(f.requesting);
  EXPECT_EQ(f.open(), Effects{});

  EXPECT_EQ(f.close(), Effects{E::endSession("")});  // nothing shown yet
  EXPECT_EQ(f.close(), Effects{});

  f = showing();
  f.approved.insert("x");
  f.locked = true;
  f.finished = true;
  f.close();
  f.open();
  EXPECT_TRUE(f.shown.empty());
  EXPECT_TRUE(f.approved.empty());
  EXPECT_FALSE(f.locked || f.finished);

  f = showing();
  f.requestArrived("a");
  EXPECT_EQ(f.close(), (Effects{E::endSheet(), E::endSession("a")}));
  EXPECT_FALSE(f.isOpen);

  f = showing();
  f.offerArrived("b", T0 + 90, T0);
  EXPECT_EQ(f.close(), Effects{E::endSession("b")});
}

TEST(RemotePairingFlow, CloseDuringAllowWaitsForIt) {
  Flow f = showing();
  f.requestArrived("a");
  f.allowStarted("a");
  EXPECT_EQ(f.close(), Effects{});
  EXPECT_EQ(f.closingAfterAllow, "a");
  // Offers reaching the closed window are left alone while that Allow runs.
  EXPECT_EQ(f.offerArrived("late", T0 + 60, T0), Effects{});
  EXPECT_EQ(f.requestArrived("a"), Effects{});
  EXPECT_EQ(f.open(), Effects{E::display()});
  EXPECT_EQ(f.closingAfterAllow, "a");
  EXPECT_EQ(f.restart(), Effects{});
  EXPECT_EQ(f.allowFinished("a", true, T0), (Effects{E::endSession("a"), E::requestOffer()}));
  EXPECT_FALSE(f.closingAfterAllow);
  // Closed again with nothing running: the Allow's end alone.
  f.close();
  Flow g = showing();
  g.requestArrived("a");
  g.allowStarted("a");
  g.close();
  EXPECT_EQ(g.allowFinished("a", false, T0), Effects{E::endSession("a")});
  EXPECT_EQ(g.offerArrived("b", T0 + 60, T0), Effects{E::endSession("b")});
}

TEST(RemotePairingFlow, OffersShownHeldAndEnded) {
  Flow f;
  EXPECT_EQ(f.offerArrived("a", T0, T0), Effects{E::endSession("a")});
  f.open();
  EXPECT_EQ(f.offerArrived("a", T0 + 60, T0), Effects{E::display()});
  EXPECT_FALSE(f.requesting);
  EXPECT_EQ(f.offerArrived("a", T0 + 60, T0), Effects{});
  // Held during an approval; a newer one replaces it; shown when the approval fails.
  f.requestArrived("a");
  EXPECT_EQ(f.offerArrived("b", T0 + 30, T0), Effects{});
  EXPECT_EQ(f.offerArrived("c", T0 + 90, T0), Effects{});
  EXPECT_EQ(f.heldID, "c");
  EXPECT_EQ(f.denied("a", T0 + 10), (Effects{E::reject("a"), E::display()}));
  EXPECT_EQ(f.offerID, "c");
  EXPECT_EQ(f.shown, (std::vector<std::string>{"a", "c"}));

  // A held offer that expired meanwhile is dropped; the window then waits for one.
  f.requestArrived("c");
  f.offerArrived("d", T0 + 20, T0);
  EXPECT_EQ(f.denied("c", T0 + 25), (Effects{E::reject("c"), E::display()}));
  EXPECT_FALSE(f.offerID);
  EXPECT_FALSE(f.heldID);
  EXPECT_EQ(f.expectingSince, T0 + 25);

  // After success or lock, offers are ended.
  Flow g = showing();
  g.finished = true;
  EXPECT_EQ(g.offerArrived("z", T0 + 60, T0), Effects{E::endSession("z")});
}

TEST(RemotePairingFlow, ShownKeepsTheLast32) {
  Flow f;
  f.open();
  for (int i = 0; i < 33; ++i) f.offerArrived(std::to_string(i).insert(0, 1, 'o'), T0 + 60, T0);
  EXPECT_EQ(f.shown.size(), 32u);
  EXPECT_EQ(f.shown.front(), "o1");
  EXPECT_EQ(f.requestArrived("o0"), Effects{E::reject("o0")});
  EXPECT_EQ(f.requestArrived("o5"), (Effects{E::presentSheet("o5"), E::display()}));
}

TEST(RemotePairingFlow, RequestsQueuedAllowedDenied) {
  Flow f = showing("a");
  f.offerArrived("b", T0 + 60, T0);
  f.offerArrived("c", T0 + 60, T0);
  EXPECT_EQ(f.requestArrived("a"), (Effects{E::presentSheet("a"), E::display()}));
  EXPECT_EQ(f.requestArrived("a"), Effects{E::presentSheet("a")});
  EXPECT_EQ(f.requestArrived("b"), Effects{});
  EXPECT_EQ(f.requestArrived("b"), Effects{});
  EXPECT_EQ(f.queued, std::vector<std::string>{"b"});
  // Held offer never displayed: its request is refused and the offer dropped.
  f.offerArrived("h", T0 + 60, T0);
  EXPECT_EQ(f.requestArrived("h"), Effects{E::reject("h")});
  EXPECT_FALSE(f.heldID);
  EXPECT_EQ(f.requestArrived("never"), Effects{E::reject("never")});

  EXPECT_EQ(f.denied("b", T0), Effects{});  // not the sheet that is up
  EXPECT_EQ(f.denied("a", T0), (Effects{E::reject("a"), E::presentSheet("b"), E::display()}));
  EXPECT_EQ(f.waiting, "b");
  EXPECT_EQ(f.allowStarted("x"), Effects{});
  EXPECT_EQ(f.allowStarted("b"), Effects{E::display()});
  EXPECT_TRUE(f.paused());
  EXPECT_EQ(f.requestArrived("b"), Effects{});
  f.requestArrived("c");
  EXPECT_EQ(f.allowFinished("b", true, T0), (Effects{E::endSession("b"), E::display()}));
  EXPECT_TRUE(f.finished);
  EXPECT_TRUE(f.queued.empty());
  EXPECT_FALSE(f.offerID);
  EXPECT_EQ(f.requestArrived("c"), Effects{E::reject("c")});
  EXPECT_EQ(f.requestArrived("b"), Effects{});
  EXPECT_EQ(f.allowFinished("b", true, T0), Effects{});
  // Restart after success asks for a new code.
  EXPECT_EQ(f.restart(), (Effects{E::requestOffer(), E::display()}));
  EXPECT_EQ(f.restart(), Effects{});
  EXPECT_FALSE(f.finished);
}

TEST(RemotePairingFlow, FailedAllowMovesOn) {
  Flow f = showing("a", T0 + 60);
  f.requestArrived("a");
  f.allowStarted("a");
  // The code on screen was the one approved: it is cleared; no other, so wait for one.
  EXPECT_EQ(f.allowFinished("a", false, T0 + 5), (Effects{E::reject("a"), E::display()}));
  EXPECT_FALSE(f.offerID);
  EXPECT_EQ(f.expectingSince, T0 + 5);

  Flow g = showing("a", T0 + 60);
  g.offerArrived("b", T0 + 60, T0);  // "b" on screen
  g.requestArrived("a");
  g.allowStarted("a");
  EXPECT_EQ(g.allowFinished("a", false, T0 + 5), (Effects{E::reject("a"), E::display()}));
  EXPECT_EQ(g.offerID, "b");
  EXPECT_FALSE(g.expectingSince);
}

TEST(RemotePairingFlow, Cancellations) {
  Flow f = showing("a");
  f.offerArrived("b", T0 + 60, T0);
  f.requestArrived("a");
  f.requestArrived("b");
  // Contested for the sheet that is up: swap the sheet, keep waiting.
  EXPECT_EQ(f.cancelled("a", "contested", T0), Effects{E::presentContested("a")});
  EXPECT_EQ(f.waiting, "a");
  // For a queued request: only removed.
  EXPECT_EQ(f.cancelled("b", "contested", T0), Effects{});
  EXPECT_TRUE(f.queued.empty());
  // Any other reason for the sheet that is up ends it and moves on; "b" is still on screen.
  EXPECT_EQ(f.cancelled("a", "closed", T0), (Effects{E::endSheet(), E::display()}));
  EXPECT_FALSE(f.waiting);
  // Contested for a shown offer with no sheet up.
  EXPECT_EQ(f.cancelled("b", "contested", T0 + 1), (Effects{E::presentContested("b"), E::display()}));
  EXPECT_FALSE(f.offerID);
  EXPECT_EQ(f.waiting, "b");

  Flow g = showing("a");
  EXPECT_EQ(g.cancelled("a", "expired", T0 + 2), Effects{E::display()});
  EXPECT_EQ(g.expectingSince, T0 + 2);
  EXPECT_EQ(g.cancelled("zz", "closed", T0), Effects{});

  // Approved ids report a lost approval, even after success.
  Flow h = showing("a");
  h.requestArrived("a");
  h.allowStarted("a");
  EXPECT_EQ(h.cancelled("a", "attempts", T0), Effects{E::lostApproval("a")});
  h.allowFinished("a", true, T0);
  EXPECT_EQ(h.cancelled("a", "closed", T0), Effects{E::lostApproval("a")});
  Flow closed;
  EXPECT_EQ(closed.cancelled("a", "closed", T0), Effects{});
}

TEST(RemotePairingFlow, Locks) {
  Flow f = showing("a");
  f.offerArrived("b", T0 + 60, T0);
  f.requestArrived("a");
  f.requestArrived("b");
  EXPECT_EQ(f.cancelled("b", "attempts", T0), (Effects{E::endSheet(), E::tooManyTries()}));
  EXPECT_TRUE(f.locked);
  EXPECT_FALSE(f.waiting || f.offerID || f.heldID);
  EXPECT_TRUE(f.queued.empty());
  EXPECT_EQ(f.restart(), Effects{});
  EXPECT_EQ(f.offerArrived("c", T0 + 60, T0), Effects{E::endSession("c")});
  EXPECT_EQ(f.requestArrived("a"), Effects{E::reject("a")});
  EXPECT_EQ(f.tick(T0 + 1000), Effects{});

  Flow g;
  g.open();
  EXPECT_EQ(g.offerFailed(), Effects{E::display()});
  EXPECT_FALSE(g.requesting);
  EXPECT_EQ(g.offerFailed(true), Effects{E::tooManyTries()});
  EXPECT_TRUE(g.locked);
  Flow closed;
  closed.requesting = true;
  EXPECT_EQ(closed.offerFailed(true), Effects{});
  EXPECT_FALSE(closed.requesting);
}

TEST(RemotePairingFlow, CodesLapse) {
  const double T = T0 + 60;
  Flow f = showing("a", T);
  EXPECT_EQ(f.tick(T + 15), Effects{});
  EXPECT_EQ(f.tick(T + 15.001), Effects{E::lapsed()});
  EXPECT_TRUE(f.lapsed);
  EXPECT_FALSE(f.offerID);
  EXPECT_EQ(f.tick(T + 100), Effects{});
  // A new offer clears it.
  EXPECT_EQ(f.offerArrived("b", T + 200, T + 101), Effects{E::display()});
  EXPECT_FALSE(f.lapsed);
  EXPECT_EQ(f.restart(), (Effects{E::requestOffer(), E::display()}));
  EXPECT_EQ(f.tick(T + 10000), Effects{});  // still requesting

  // Waiting for a code since a cancellation.
  Flow g = showing("a");
  g.cancelled("a", "used", T0 + 5);
  EXPECT_EQ(g.tick(T0 + 20), Effects{});
  EXPECT_EQ(g.tick(T0 + 20.5), Effects{E::lapsed()});

  // Suspended during an approval, however old the code.
  Flow h = showing("a", T);
  h.requestArrived("a");
  EXPECT_EQ(h.tick(T + 1000), Effects{});
  // The held offer expires quietly on a tick.
  h.offerArrived("b", T + 5, T);
  h.tick(T + 6);
  EXPECT_FALSE(h.heldID);
}

}  // namespace
}  // namespace qv
