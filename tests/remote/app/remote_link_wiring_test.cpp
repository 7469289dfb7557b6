// The application's wiring of the phone link on the headless platform: start once per
// signed-in user, account changes, and the fresh-session requests answered by the bar page.
#include "native/remote/app/remote_link_wiring.h"

#include <gtest/gtest.h>

#include <thread>

#include "native/bridge/local_service.h"
#include "native/bridge/page_actions.h"
#include "native/links/native_toast.h"
#include "native/net/http_client.h"
#include "native/platform/headless/headless_platform.h"
#include "native/platform/headless/headless_status_bar.h"
#include "native/platform/headless/headless_web_view.h"
#include "native/remote/pairing/remote_pairing_policy.h"
#include "tests/support/manual_executor.h"
#include "tests/support/recorded_operations.h"
#include "tests/support/stub_app_host.h"

namespace qv {

// The link subsystem's test peer: the account whose session it last read.
struct RemoteLinkSubsystemTestAccess {
  // Returns a reference to the subsystem's own optional, so each call reads the current value; it
  // is empty while no account has been started and again after a stop.
  static const std::optional<std::string>& remoteAccountUserID(const RemoteLinkSubsystem& s) {
    return s.remoteAccountUserID_;
  }
};
namespace {

// The subsystem reads its session through the callback given here, so a test plays the signed-in
// user by changing read_ and then telling the subsystem. attach() runs in the constructor, before
// any test body, because the tests go straight to lifecycle phases and operations.
class Wiring : public ::testing::Test {
 protected:
  // Members are built in the order of their declarations below, not of this list. The host needs
  // the platform, executor, clock and HTTP client first, and subsystem_ comes last so that it is
  // destroyed before everything it was attached to, including the mutex and session its callback
  // uses.
  Wiring()
      : platform_(HeadlessPlatform::Options{}),
        host_(platform_.platform(), main_, clock_, &http_),
        subsystem_(
            [this] {
              std::lock_guard lock(mutex_);
              return read_;
            },
            "1.0") {
    subsystem_.attach(host_, lifecycle_, actions_);
  }
  // Only replaces what the next read returns; the subsystem isn't told, so a test calls
  // startRemoteLinkIfSignedIn() afterwards.
  void store(const Json& session) {
    std::lock_guard lock(mutex_);
    read_ = RemoteSessionRead{std::make_shared<const Json>(session), false};
  }

  ManualClock clock_;
  ManualExecutor main_{clock_};
  HttpClient http_;
  HeadlessPlatform platform_;
  test::StubAppHost host_;
  AppLifecycle lifecycle_;
  PageActions actions_;
  std::mutex mutex_;
  RemoteSessionRead read_;
  RemoteLinkSubsystem subsystem_;
};

TEST_F(Wiring, ConfiguresTheBackendEndpointAndStartsOncePerUser) {
  EXPECT_EQ(lifecycle_.run(AppPhase::launchAfterBackend), std::vector<std::string>{"configureRemoteLink"});
  EXPECT_EQ(RemoteLocalConfig::localEndpoint().port, 4174);
  EXPECT_EQ(RemoteLocalConfig::localEndpoint().token, std::string(32, 'R'));
  EXPECT_EQ(RemoteLocalConfig::localEndpoint().qvToken, std::string(32, 'Q'));

  lifecycle_.run(AppPhase::readyAfterBarPage);
  EXPECT_FALSE(RemoteLinkSubsystemTestAccess::remoteAccountUserID(subsystem_)) << "no stored session";
  // A session with a token but an empty user id counts as nobody signed in, so the start leaves
  // the account unset.
  store({{"access_token", "a.b"}, {"user", {{"id", ""}}}});
  subsystem_.startRemoteLinkIfSignedIn();
  EXPECT_FALSE(RemoteLinkSubsystemTestAccess::remoteAccountUserID(subsystem_)) << "an empty user id";
  store({{"access_token", "a.b"}, {"user", {{"id", "u1"}}}});
  subsystem_.startRemoteLinkIfSignedIn();
  EXPECT_EQ(RemoteLinkSubsystemTestAccess::remoteAccountUserID(subsystem_), "u1");
  // As the bar's account actions reach it.
  EXPECT_TRUE(test::perform(host_.operations(), op::RemoteAccountStored{.session = std::make_shared<const Json>(
                                                                            Json{{"user", {{"id", "u2"}}}})}));
  // The session callback still returns u1, so u2 can only come from the session carried by the
  // operation.
  EXPECT_EQ(RemoteLinkSubsystemTestAccess::remoteAccountUserID(subsystem_), "u2");
  EXPECT_TRUE(test::perform(host_.operations(), op::StopRemoteLink{}));
  // A stop forgets the account even though a stored session is still there to read.
  EXPECT_FALSE(RemoteLinkSubsystemTestAccess::remoteAccountUserID(subsystem_));
  // The endpoint is reached through static calls and would outlive this fixture, so the test
  // overwrites what it configured.
  RemoteLocalConfig::configure(0, "", "");
}

TEST_F(Wiring, OneBarPageRequestAnswersEveryWaitingRefresh) {
  int answers = 0;
  auto record = [&] { ++answers; };
  // With no account there is nothing to ask the bar page for: the callback runs inside the call
  // and no script is evaluated.
  subsystem_.refreshRemoteSession(record);
  EXPECT_EQ(answers, 1) << "no user: answered at once";
  EXPECT_TRUE(host_.bar().evaluatedScripts().empty());

  store({{"access_token", "a.b"}, {"user", {{"id", "u1"}}}});
  subsystem_.startRemoteLinkIfSignedIn();
  answers = 0;
  // The first request sends the script; the other two join the wait, so three calls give one
  // script and no answer yet.
  for (int i = 0; i < 3; ++i) subsystem_.refreshRemoteSession(record);
  EXPECT_EQ(host_.bar().evaluatedScripts(), std::vector<std::string>{"window.qvRefreshAccountToken?.()"});
  EXPECT_EQ(answers, 0);
  // One stored session releases the whole waiting list, taking the count from 0 to 3.
  subsystem_.remoteAccountStored({{"user", {{"id", "u1"}}}});
  EXPECT_EQ(answers, 3);

  answers = 0;
  subsystem_.refreshRemoteSession(record);
  // The wait lasts 20 seconds on the manual clock: nothing at 19, and the one second more answers
  // the callback without a session.
  clock_.advance(19);
  EXPECT_EQ(answers, 0);
  clock_.advance(1);
  EXPECT_EQ(answers, 1) << "given up";
  // The timed-out callback has left the waiting list, so it isn't called a second time.
  subsystem_.remoteAccountStored({{"user", {{"id", "u1"}}}});
  EXPECT_EQ(answers, 1) << "a late session answers nobody";
}

TEST_F(Wiring, StateReachesTheWorkspacePageToastsShowAndTheStatusItemMarksASharedScreen) {
  std::vector<std::string> scripts;
  std::vector<op::EnqueueToast> toasts;
  host_.operations().offer<op::EvaluateWorkspaceScript>(
      [&](const op::EvaluateWorkspaceScript& a) { scripts.push_back(a.script); });
  host_.operations().offer<op::EnqueueToast>([&](const op::EnqueueToast& a) { toasts.push_back(a); });
  // The test keeps its own pointer to the menu given to the status item, so it sees the entries
  // the subsystem inserts and removes.
  auto menu = std::make_shared<Menu>();
  MenuItem open;
  open.title = "Open Quorvel";
  menu->items.push_back(open);
  host_.status().setMenu(menu);
  lifecycle_.run(AppPhase::launchAfterBackend);
  RemoteLink& link = *subsystem_.link();

  // The workspace asks for the state when its page is ready; the link's own changes follow.
  EXPECT_TRUE(test::perform(host_.operations(), op::SendRemoteState{}));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].starts_with("window.qvRemoteState?.(")) << scripts[0];
  RemoteLinkSnapshot snap = link.snapshot();
  // The name has a curly apostrophe and a double space, so the expected texts below go through
  // phoneName() too instead of repeating it raw. The last field is whether the phone has control.
  snap.screenSession = RemoteScreenLive{"d1", "Ana\u2019s  phone", true};
  // The link calls back on its own queue; that binds nothing of the subsystem, which still
  // goes on the main queue.
  std::thread([&] { link.onStateChange(snap); }).join();
  // The join above makes sure the work has been posted; it takes effect only when the main queue
  // is run here.
  main_.runUntilIdle();
  EXPECT_EQ(scripts.size(), 2u);
  EXPECT_TRUE(host_.status().tint().has_value());
  EXPECT_EQ(host_.status().toolTip(), RemotePairingPolicy::phoneName("Ana\u2019s  phone") + " can control this Mac");
  // The menu's own entry plus two put in front of it, the stop item and a separator, make three.
  ASSERT_EQ(menu->items.size(), 3u);
  EXPECT_EQ(menu->items[0].title,
            "Stop sharing with \u201c" + RemotePairingPolicy::phoneName("Ana\u2019s  phone") + "\u201d");
  EXPECT_EQ(menu->items[0].tag, RemoteLinkSubsystem::stopSharingTag);
  EXPECT_TRUE(menu->items[1].separator);
  // A second snapshot replaces the item; the end of the session takes it away.
  snap.screenSession->control = false;
  link.onStateChange(snap);
  main_.runUntilIdle();
  EXPECT_EQ(menu->items.size(), 3u);
  EXPECT_TRUE(host_.status().toolTip().ends_with(" is viewing this Mac"));
  snap.screenSession.reset();
  link.onStateChange(snap);
  main_.runUntilIdle();
  // The separator goes together with the stop item, leaving the one entry the menu began with.
  EXPECT_EQ(menu->items.size(), 1u);
  EXPECT_FALSE(host_.status().tint().has_value());
  EXPECT_EQ(host_.status().toolTip(), "Quorvel");

  std::thread([&] {
    link.onRemoteCommand("Sent \u201chello\u201d from the phone");
    link.onRemoteCommand("   ");
  }).join();
  main_.runUntilIdle();
  // Two commands were sent but the blank one makes no toast. This is an ASSERT because the lines
  // below index the first element.
  ASSERT_EQ(toasts.size(), 1u);
  ASSERT_TRUE(toasts[0].toast);
  EXPECT_EQ((*toasts[0].toast)["kind"], NativeToast::remoteCommandKind);
  EXPECT_EQ(toasts[0].duration, NativeToast::noticeDuration);
}

}  // namespace
}  // namespace qv
