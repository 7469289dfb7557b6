#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "native/notch/native_agent_selection.h"
#include "native/notch/native_workspace_geometry.h"
#include "native/notch/native_workspace_presentation.h"
#include "native/notch/native_workspace_url.h"

namespace qv {
namespace {

using P = NativeWorkspacePresentation;
constexpr auto none = std::nullopt;

TEST(NativeWorkspacePresentationTest, RawValuesAndFocus) {
  for (P p : {P::hidden, P::idle, P::peek, P::compact, P::expanded, P::toast})
    EXPECT_EQ(nativeWorkspacePresentationFromRawValue(rawValue(p)), p);
  EXPECT_EQ(nativeWorkspacePresentationFromRawValue("Idle"), none);
  EXPECT_EQ(nativeWorkspacePresentationFromRawValue("idle "), none);
  EXPECT_TRUE(isFocused(P::compact));
  EXPECT_TRUE(isFocused(P::expanded));
  EXPECT_FALSE(isFocused(P::peek));
  EXPECT_FALSE(isFocused(P::toast));
}

TEST(NativeWorkspaceCoordinatorTest, EveryRowOfTheTick) {
  struct Case {
    const char* name;
    P from;
    std::optional<double> enteredAt, leftAt;
    bool activation, inside, available, blocked;
    double now;
    std::optional<P> returns;
    P to;
    std::optional<double> enteredAfter, leftAfter;
  } cases[] = {
      {"1 idle, unavailable", P::idle, 1.0, none, true, false, false, false, 2, P::hidden, P::hidden, none, none},
      {"1 peek, blocked", P::peek, none, 1.0, false, false, true, true, 2, P::hidden, P::hidden, none, none},
      {"1 toast, blocked", P::toast, none, none, false, true, true, true, 2, P::hidden, P::hidden, none, none},
      {"2 hidden, blocked", P::hidden, 1.0, 1.5, true, false, true, true, 2, none, P::hidden, none, none},
      {"2 compact, unavailable", P::compact, none, none, true, true, false, false, 2, none, P::compact, none, none},
      {"2 expanded, blocked", P::expanded, 1.0, none, false, false, true, true, 2, none, P::expanded, none, none},
      {"3 hidden, open whatever the pointer", P::hidden, none, none, true, true, true, false, 2, P::idle, P::idle, none,
       none},
      {"4 compact stays", P::compact, none, none, false, false, true, false, 2, none, P::compact, none, none},
      {"4 expanded stays", P::expanded, none, none, true, false, true, false, 2, none, P::expanded, none, none},
      {"6 idle, first engaged tick", P::idle, none, 1.0, true, false, true, false, 2, none, P::idle, 2.0, none},
      {"6 idle, before the dwell", P::idle, 2.0, none, true, false, true, false, 2.5, none, P::idle, 2.0, none},
      {"6 idle, at the dwell", P::idle, 2.0, none, true, false, true, false, 2.625, P::peek, P::peek, none, none},
      {"7 peek engaged", P::peek, none, 3.0, true, false, true, false, 4, none, P::peek, 4.0, none},
      {"8 peek, linger starts", P::peek, 1.0, none, false, false, true, false, 4, none, P::peek, none, 4.0},
      {"8 peek, before the linger", P::peek, none, 4.0, false, false, true, false, 4.125, none, P::peek, none, 4.0},
      {"8 peek, at the linger", P::peek, none, 4.0, false, false, true, false, 4.25, P::idle, P::idle, none, none},
      {"9 idle, not engaged", P::idle, 1.0, 1.5, false, true, true, false, 4, none, P::idle, none, none},
      {"10 peek, inside the panel", P::peek, 1.0, 1.5, false, true, true, false, 4, none, P::peek, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeWorkspaceCoordinator w;
    w.presentation = c.from;
    w.enteredAt = c.enteredAt;
    w.leftAt = c.leftAt;
    EXPECT_EQ(w.tick(c.activation, c.inside, c.available, c.blocked, c.now), c.returns);
    EXPECT_EQ(w.presentation, c.to);
    EXPECT_EQ(w.enteredAt, c.enteredAfter);
    EXPECT_EQ(w.leftAt, c.leftAfter);
  }
}

TEST(NativeWorkspaceCoordinatorTest, DwellPeekLingerAndDismiss) {
  NativeWorkspaceCoordinator w;
  EXPECT_EQ(w.tick(false, false, true, false, 10), P::idle);
  EXPECT_EQ(w.tick(true, false, true, false, 10), none);
  EXPECT_NEAR(w.dwellProgress(10.3), 0.5, 1e-9);
  EXPECT_EQ(w.tick(true, false, true, false, 10.5), none);
  EXPECT_EQ(w.tick(true, false, true, false, 10.625), P::peek);
  EXPECT_EQ(w.dwellProgress(10.7), 0);

  // Dismissed while the pointer stays on the notch: no reopening, no ring.
  w.dismiss();
  EXPECT_EQ(w.presentation, P::idle);
  for (double t = 11; t < 15; t += 0.25) EXPECT_EQ(w.tick(true, false, true, false, t), none);
  EXPECT_EQ(w.dwellProgress(15), 0);
  // One tick away from both areas, and hovering works again.
  EXPECT_EQ(w.tick(false, false, true, false, 15), none);
  EXPECT_FALSE(w.suppressed);
  EXPECT_EQ(w.tick(true, false, true, false, 16), none);
  EXPECT_EQ(w.tick(true, false, true, false, 16.625), P::peek);
}

TEST(NativeWorkspaceCoordinatorTest, ToastCountdownPausesWhileThePointerIsInside) {
  NativeWorkspaceCoordinator w;
  w.presentToast("t1", 3, 100);
  EXPECT_EQ(w.presentation, P::toast);
  EXPECT_EQ(w.toastRemaining, 3);
  std::optional<double> endedAt;
  for (int i = 1; i <= 60 * 8 && !endedAt; ++i) {
    double now = 100 + i / 60.0;
    bool inside = now > 101 && now <= 103;  // two seconds over the panel
    if (w.tick(false, inside, true, false, now) == P::idle) endedAt = now;
  }
  ASSERT_TRUE(endedAt);
  EXPECT_NEAR(*endedAt - 100, 5, 0.05);
  EXPECT_EQ(w.toastID, none);
  EXPECT_EQ(w.toastRemaining, 0);

  // A negative duration counts as none: the next open tick ends it.
  w.presentToast("t2", -4, 200);
  EXPECT_EQ(w.toastRemaining, 0);
  EXPECT_EQ(w.tick(false, false, true, false, 200), P::idle);

  // Blocked: the toast goes with the panel.
  w.presentToast("t3", 5, 300);
  EXPECT_EQ(w.tick(false, false, true, true, 301), P::hidden);
  EXPECT_EQ(w.toastID, none);
  EXPECT_EQ(w.toastTickAt, none);

  // present keeps toast fields only for a toast.
  w.presentToast("t4", 5, 400);
  w.present(P::toast);
  EXPECT_EQ(w.toastID, "t4");
  w.present(P::compact);
  EXPECT_EQ(w.toastID, none);
  EXPECT_EQ(w.toastRemaining, 0);
}

TEST(NativeWorkspaceGeometryTest, SilhouettesAndSizeLimits) {
  NotchMetrics m(Rect(0, 0, 1512, 982), Rect(0, 0, 1512, 945), 32, Rect(0, 945, 654, 37), Rect(858, 945, 654, 37));
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using NativeWorkspaceGeometry::silhouette;
  EXPECT_EQ(silhouette(m, P::idle, 10), NotchGeometry::closed(m, 10));
  EXPECT_EQ(silhouette(m, P::hidden), NotchGeometry::closed(m));
  EXPECT_EQ(silhouette(m, P::peek), NotchGeometry::flush(m, {440, 482}));
  EXPECT_EQ(silhouette(m, P::compact, 0), NotchGeometry::flush(m, {440, 482}));
  EXPECT_EQ(silhouette(m, P::toast).height, 187);
  struct Case {
    Size desired;
    double width, height;
  } sheets[] = {{{875, 559}, 875, 596},
                {{inf, 300}, 875, 430 + 37},
                {{0, nan}, 700, 559 + 37},
                {{-50, 5000}, 700, 970},
                {{1450, 800}, 1400, 837}};
  for (const auto& c : sheets) {
    NotchSilhouette s = silhouette(m, P::expanded, 35.5, c.desired);
    EXPECT_EQ(s.kind, NotchSilhouette::Kind::sheet);
    EXPECT_EQ(s.width, c.width) << c.desired.width;
    EXPECT_EQ(s.height, c.height) << c.desired.height;
  }
  EXPECT_EQ(silhouette(m, P::expanded).width, 875);

  using NativeWorkspaceGeometry::validSize;
  EXPECT_EQ(validSize(0, 500), none);
  EXPECT_EQ(validSize(nan, 500), none);
  EXPECT_EQ(validSize(900, -1), none);
  EXPECT_EQ(validSize(inf, 500), none);
  EXPECT_EQ(validSize(650, 2000), (Size{700, 1000}));
  EXPECT_EQ(validSize(1000, 600), (Size{1000, 600}));
}

TEST(NativeWorkspaceURLTest, AllowedAndRefused) {
  const int port = 48123;
  const char* pass[] = {
      "https://example.com/path?q=1#frag",     "HTTPS://example.com/",
      "https://sub.example.org:8443",          "https://[2001:db8::1]:8443/a",
      "https://[::ffff:192.0.2.1]/",           "https://[v1.fe:80]/",
      "http://127.0.0.1:48123/oauth/callback", "http://127.0.0.1:48123/oauth/callback?code=abc&state=1",
  };
  for (const char* url : pass) EXPECT_EQ(NativeWorkspaceURL::validated(url, port), std::string(url)) << url;
  const char* refuse[] = {
      "https://user:pass@example.com/",
      "https://@example.com/",
      "https:///nohost",
      "https:example.com",
      // Brackets hold only an IPv6 address or a future form of address.
      "https://[ccount]",
      "https://[1:2]/",
      "https://[::1%25eth0]/",
      "https://[v1.]/",
      "https://[vz.a]/",
      "https://[v.a]/",
      "http://localhost:48123/oauth/callback",
      "http://127.0.0.1/oauth/callback",
      "http://127.0.0.1:48124/oauth/callback",
      "http://127.0.0.1:/oauth/callback",
      "HTTP://127.0.0.1:48123/oauth/callback",
      "http://127.0.0.1:48123/oauth",
      "http://127.0.0.1:48123/api/state",
      "http://127.0.0.1:48123/oauth/../api/state",
      "http://127.0.0.1:48123/oauth/%2e%2e/api/state",
      "http://example.com/",
      "ftp://example.com/file",
      "javascript:alert(1)",
      "not a url",
      "",
  };
  for (const char* url : refuse) EXPECT_EQ(NativeWorkspaceURL::validated(url, port), none) << url;
  // A NUL within the brackets, where a reader of C strings would stop at "::".
  using namespace std::string_literals;
  EXPECT_EQ(NativeWorkspaceURL::validated("https://[::\0:1]/"s, port), none);

  std::string base = "https://example.com/";
  std::string exact = base + std::string(4096 - base.size(), 'a');
  EXPECT_TRUE(NativeWorkspaceURL::validated(exact, port));
  EXPECT_EQ(NativeWorkspaceURL::validated(exact + "a", port), none);
}

TEST(NativeAgentSelectionTest, PollsNeverUndoAFreshChoice) {
  NativeAgentSelection s;
  EXPECT_EQ(s.agentID, "");
  // No choice at all: a poll applies.
  auto idle = s.pollBaseline();
  EXPECT_TRUE(s.applyPoll("polled", idle));
  EXPECT_EQ(s.agentID, "polled");

  // Baseline from before the choice: refused.
  auto before = s.pollBaseline();
  Uuid r = s.select("a");
  EXPECT_EQ(s.pendingSelection, r);
  EXPECT_FALSE(s.applyPoll("b", before));
  // Baseline taken while pending: refused even after the choice finished.
  auto during = s.pollBaseline();
  EXPECT_TRUE(during.selectionPending);
  EXPECT_TRUE(s.selectionFinished(r));
  EXPECT_FALSE(s.applyPoll("b", during));
  EXPECT_EQ(s.agentID, "a");
  // A second answer for the same choice is stale.
  EXPECT_FALSE(s.selectionFinished(r));
  // Baseline after the finish: applied.
  auto after = s.pollBaseline();
  EXPECT_TRUE(s.applyPoll("b", after));
  EXPECT_EQ(s.agentID, "b");

  // An older revision's answer after a newer choice leaves the newer mark.
  Uuid r1 = s.select("c");
  Uuid r2 = s.select("d");
  EXPECT_FALSE(s.selectionFinished(r1));
  EXPECT_EQ(s.pendingSelection, r2);
  // A poll started after the newer choice but answered while it is pending: refused.
  auto pending = s.pollBaseline();
  EXPECT_FALSE(s.applyPoll("e", pending));
  EXPECT_TRUE(s.selectionFinished(r2));
  EXPECT_EQ(s.agentID, "d");
}

}  // namespace
}  // namespace qv
