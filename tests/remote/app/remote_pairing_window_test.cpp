// The pairing window, the scope confirmation and the page's scope change, on the headless
// platform with the phone link signed out: the main queue is manual, the link's own queue real.
#include <gtest/gtest.h>

#include "native/bridge/local_service.h"
#include "native/bridge/page_actions.h"
#include "native/bridge/page_calls.h"
#include "native/net/http_client.h"
#include "native/platform/headless/headless_platform.h"
#include "native/remote/app/remote_link_wiring.h"
#include "native/remote/app/remote_pairing_wiring.h"
#include "native/remote/app/remote_scope_confirmation.h"
#include "native/remote/pairing/remote_pairing_policy.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_link_error.h"
#include "tests/remote/app/remote_pairing_test_access.h"
#include "tests/support/manual_executor.h"
#include "tests/support/page_actions_test_access.h"
#include "tests/support/page_message.h"
#include "tests/support/pump.h"
#include "tests/support/recorded_operations.h"
#include "tests/support/remote_link_test_access.h"
#include "tests/support/run_on.h"
#include "tests/support/stub_app_host.h"

namespace qv {

namespace {

// Starts signed out, with session_ null, until signInWithAPhone() stores one. Two queues are in
// play: the test thread turns the main queue by hand, while the link works on its own, so results
// from the link are awaited with pumpUntil() and its state is read through onLink().
class PairingWindow : public ::testing::Test {
 protected:
  // pairing_ is built from links_ and so is declared after it, which also destroys it first. Both
  // attach to the same host, lifecycle and page actions, as the two share operations such as
  // StopRemoteLink.
  PairingWindow()
      : platform_(HeadlessPlatform::Options{}),
        host_(platform_.platform(), main_, clock_, &http_),
        links_(
            [this] {
              // The lock lets a test replace the session or read the counter while another thread
              // is reading the session. Counting the reads is how the refresh case shows that the
              // session was looked up again.
              std::lock_guard lock(sessionLock_);
              ++sessionReads_;
              return RemoteSessionRead{session_, false};
            },
            "1.0"),
        pairing_(links_) {
    links_.attach(host_, lifecycle_, actions_);
    pairing_.attach(host_, lifecycle_, actions_);
  }

  // Runs the main queue until `done` holds, while the link's queue answers in real time.
  bool pumpUntil(const std::function<bool()>& done) { return test::pumpUntil(main_, done, {.realSeconds = 30}); }

  RemotePairingController& window() { return pairing_.pairing(); }
  RemoteLink& link() { return *links_.link(); }

  // A message of the workspace page through the page intake.
  bool post(Json body, PageMessages::Sender sender = PageMessages::Sender::workspace) {
    // The sender goes both into the message and to the dispatch, so a test can play another page
    // by changing one argument. The result is false when the intake refuses the message.
    return actions_.dispatch(test::pageMessage(std::move(body), sender), sender, test::kPagePort);
  }

  template <class F>
  auto onLink(F f) {
    // Runs f on the link's queue and waits for its result, which keeps reads of the core and its
    // store off the test thread. Called with an empty function it serves as a barrier behind work
    // queued earlier.
    return test::runOn(link().deps.q, std::move(f));
  }
  // Signed in, switched on, with one trusted phone holding `scopes`.
  void signInWithAPhone(std::vector<std::string> scopes) {
    {
      std::lock_guard lock(sessionLock_);
      // The session expires 3600 seconds after the manual clock's present time, so it stays fresh
      // unless a test advances the clock that far.
      session_ = std::make_shared<const Json>(Json{{"access_token", "eyJhbGciOiJub25lIn0.e30.x"},
                                                   {"refresh_token", "r"},
                                                   {"user", {{"id", "5b0c3a55-9b6e-4c43-9f0e-0b1c2d3e4f50"}}},
                                                   {"expires_at", clock_.now() + 3600}});
    }
    link().setEnabled(true);
    link().start();
    // Starting the link creates its core later, on the link's queue, so the trust store can't be
    // edited until the core has appeared.
    ASSERT_TRUE(pumpUntil([&] { return onLink([&] { return link().core() != nullptr; }); }));
    onLink([&] {
      RemoteTrustedDevice phone;
      phone.deviceId = phoneId;
      phone.name = "Work phone";
      phone.platform = "ios";
      phone.pairedVia = "scan";
      phone.scopes = std::move(scopes);
      phone.pairingId = "0f3c1a2b-1111-4222-8333-444455556667";
      phone.pairedAt = static_cast<int64_t>(clock_.now());
      // The phone is put straight into the trust store under its own id, so tests get a trusted
      // phone without going through pairing. The edit runs on the link's queue, where the core
      // belongs.
      ASSERT_TRUE(
          RemoteLinkTestAccess::core(link())->update([&](RemoteTrustStore& s) { s.devices[phone.deviceId] = phone; }));
    });
  }

  std::vector<std::string> phoneScopes() {
    // Returns a copy made on the link's queue. at() throws for a phone that is not in the store,
    // so this can't be called once the phone has been removed.
    return onLink([&] { return link().core()->store().devices.at(phoneId).scopes; });
  }

  const std::string phoneId = "0f3c1a2b-1111-4222-8333-444455556666";
  std::mutex sessionLock_;
  std::shared_ptr<const Json> session_;  // under sessionLock_
  int sessionReads_ = 0;                 // under sessionLock_

  ManualClock clock_;
  ManualExecutor main_{clock_};
  HttpClient http_;
  HeadlessPlatform platform_;
  test::StubAppHost host_;
  AppLifecycle lifecycle_;
  PageActions actions_;
  RemoteLinkSubsystem links_;
  RemotePairingSubsystem pairing_;
};

TEST(ScopeConfirmation, AsksOnlyForAddedScopesAndAllowMustBeClicked) {
  HeadlessDialogs dialogs;
  HeadlessApplication application(HeadlessApplication::Facts{});
  // With no scopes added there is nothing to confirm: the answer is yes, with no dialog and
  // without bringing the application forward.
  EXPECT_TRUE(RemoteScopeConfirmation::confirm(dialogs, &application, "Work phone", {}));
  EXPECT_TRUE(dialogs.shown().empty());
  EXPECT_EQ(application.activations(), 0);
  auto alert = RemoteScopeConfirmation::alert("Work phone", {"approve", "screen_view"});
  EXPECT_EQ(alert.style, Alert::Style::warning);
  EXPECT_EQ(alert.messageText, "Let \u201cWork phone\u201d do more on this Mac?");
  EXPECT_EQ(
      alert.informativeText,
      "It will also be able to approve your Lorrins' actions, see this Mac's screen while Desktop sharing is on.");
  ASSERT_EQ(alert.buttons.size(), 2u);
  EXPECT_EQ(alert.buttons[0].title, "Allow");
  // Allow has no key, so Return can't grant anything by accident; Escape belongs to the second
  // button, the refusal.
  EXPECT_EQ(alert.buttons[0].keyEquivalent, "");
  EXPECT_EQ(alert.buttons[1].keyEquivalent, "\x1b");
  EXPECT_EQ(RemoteScopeConfirmation::alert("", {"chat"}).messageText,
            "Let \u201cUnnamed phone\u201d do more on this Mac?");
  // The answers are button indexes, used one per question: 0 is Allow and gives true, 1 is the
  // refusal and gives false.
  dialogs.scriptAnswers({0, 1});
  EXPECT_TRUE(RemoteScopeConfirmation::confirm(dialogs, &application, "Work phone", {"chat"}));
  EXPECT_FALSE(RemoteScopeConfirmation::confirm(dialogs, &application, "Work phone", {"chat"}));
  // Three calls to confirm() but two activations, since the first had nothing to ask.
  EXPECT_EQ(application.activations(), 2) << "each question comes to the front";
}

// Takes one window through its states in order: waiting for a code, failed, showing an offer,
// asking about a phone, closed. Later steps depend on earlier ones; the activation counts, for
// example, add up from 1 to 3 over the whole test.
TEST_F(PairingWindow, OpensSignedOutThenShowsAnOfferAndAsksAboutAPhone) {
  window().open();
  Panel* panel = RemotePairingControllerTestAccess::panel(window());
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(platform_.application.activations(), 1);
  EXPECT_TRUE(panel->isExcludedFromCapture());
  EXPECT_EQ(panel->level(), 29);
  EXPECT_EQ(RemotePairingControllerTestAccess::body(window()).headline, "Scan with your phone");
  // The main queue hasn't been turned since open(), so the link's answer can't have reached the
  // window yet.
  EXPECT_EQ(RemotePairingControllerTestAccess::qrView(window()).placeholder(), "Getting a code\u2026");
  // The refusal for being signed out comes from the link's own queue and reaches the window
  // through the main queue, so it has to be awaited in real time.
  ASSERT_TRUE(pumpUntil([&] {
    return RemotePairingControllerTestAccess::phase(window()).kind == RemotePairingController::Phase::Kind::failed;
  }));
  EXPECT_EQ(RemotePairingControllerTestAccess::body(window()).headline, "Couldn't show a code");
  EXPECT_EQ(RemotePairingControllerTestAccess::body(window()).detail, RemoteLinkError::signedOut.message());
  EXPECT_TRUE(RemotePairingControllerTestAccess::body(window()).retryShown);

  // The link's offer, as its wiring delivers it.
  ASSERT_TRUE(click(*panel, "Show a new code"));
  // The expiry lies 120 seconds ahead of the manual clock, which the window shows as 2:00. The
  // typed code is shown in capitals with spaces for the dashes, abcd-efgh-jkmn becoming ABCD EFGH
  // JKMN.
  RemotePairingOffer offer{"0f3c1a2b-1111-4222-8333-444455556666", "https://quorvel.app/pair/x#v=1", "abcd-efgh-jkmn",
                           clock_.now() + 120};
  window().receive(offer);
  EXPECT_EQ(RemotePairingControllerTestAccess::phase(window()).kind, RemotePairingController::Phase::Kind::showing);
  EXPECT_TRUE(RemotePairingControllerTestAccess::qrView(window()).image().has_value());
  EXPECT_EQ(RemotePairingControllerTestAccess::body(window()).typedCode, "ABCD EFGH JKMN");
  EXPECT_EQ(RemotePairingControllerTestAccess::body(window()).status, "New code in 2:00");
  // Opened again while open: brought forward, nothing asked of the link.
  window().open();
  // The count goes from 1 to 2 because the open window is activated again; the phase must stay at
  // showing, or the code on screen would be lost.
  EXPECT_EQ(platform_.application.activations(), 2);
  EXPECT_EQ(RemotePairingControllerTestAccess::phase(window()).kind, RemotePairingController::Phase::Kind::showing);

  // A phone's request: the sheet comes up on the next turn of the main queue; Deny ends it.
  platform_.dialogs.scriptAnswers({1});
  // The request names the pairing id of the offer on screen. The window records the sheet inside
  // this call, before the main queue turns, so the checks below see the state while the question
  // is still unanswered.
  window().receive(RemotePairingRequest{offer.pairingId, "Work phone", "ios", "123456", false, false});
  ASSERT_TRUE(RemotePairingControllerTestAccess::sheet(window()).has_value());
  EXPECT_EQ(platform_.application.activations(), 3) << "the question comes to the front";
  EXPECT_FALSE(panel->performClose()) << "not while the sheet is up";
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(RemotePairingControllerTestAccess::body(window()).status, "Code paused while you answer");
  // The pump runs the turn that puts the sheet up, and the scripted answer, button 1, then ends
  // it.
  ASSERT_TRUE(pumpUntil([&] { return !RemotePairingControllerTestAccess::sheet(window()); }));
  ASSERT_FALSE(platform_.dialogs.shown().empty());
  // The sheet is kept out of screen captures just as the panel is.
  EXPECT_TRUE(platform_.dialogs.shown().back().excludedFromCapture);
  EXPECT_EQ(platform_.dialogs.shown().back().buttons[1].title, "Deny");

  // Termination and sign-out close it through the operation.
  EXPECT_TRUE(test::perform(host_.operations(), op::ClosePairing{}));
  // The panel is hidden, not destroyed, so the pointer taken at the start stays good here and when
  // the window is opened again below.
  EXPECT_FALSE(RemotePairingControllerTestAccess::isOpen(window()));
  EXPECT_FALSE(panel->isVisible());
  // The code's image is dropped on closing, so a hidden window keeps no code that could still be
  // shown.
  EXPECT_FALSE(RemotePairingControllerTestAccess::qrView(window()).image().has_value());

  // Done, by its key Escape, and the title bar's close button end the session as well.
  for (bool byKey : {true, false}) {
    // Each round needs a newly opened window, since the round before has ended the session.
    window().open();
    ASSERT_TRUE(RemotePairingControllerTestAccess::isOpen(window()));
    EXPECT_TRUE(byKey ? panel->performKeyEquivalent("\x1b") : panel->performClose());
    EXPECT_FALSE(RemotePairingControllerTestAccess::isOpen(window())) << byKey;
    EXPECT_FALSE(panel->isVisible()) << byKey;
  }
}

// Allow takes no press in the sheet's first second, whatever the headless dialogs answer at
// once; Return never presses it and Escape denies.
TEST_F(PairingWindow, AllowTakesAPressOnlyOnceTheSheetsFirstSecondHasPassed) {
  using Kind = RemotePairingController::Phase::Kind;
  // The link is signed out, so the window first fails; that state is the one offering the button
  // clicked next, and click() doesn't find hidden buttons.
  window().open();
  ASSERT_TRUE(pumpUntil([&] { return RemotePairingControllerTestAccess::phase(window()).kind == Kind::failed; }));
  Panel& panel = *RemotePairingControllerTestAccess::panel(window());
  ASSERT_TRUE(click(panel, "Show a new code"));
  auto ask = [&](const std::string& id) {
    // Offer and request must share the id, so that the request belongs to the code on screen.
    // Running the queue afterwards brings the sheet up, and with no answer scripted the headless
    // dialogs try Allow at once.
    window().receive(RemotePairingOffer{id, "https://quorvel.app/pair/x#v=1", "abcd-efgh-jkmn", clock_.now() + 120});
    window().receive(RemotePairingRequest{id, "Work phone", "ios", "123456", false, false});
    clock_.runUntilIdle();
  };

  ask("0f3c1a2b-1111-4222-8333-444455556666");
  ASSERT_TRUE(platform_.dialogs.hasSheet(panel));
  EXPECT_EQ(platform_.dialogs.refusedPresses(), 1) << "the headless answer, Allow at once, is refused";
  EXPECT_FALSE(platform_.dialogs.pressKey("\r")) << "Return presses nothing";
  EXPECT_TRUE(platform_.dialogs.pressKey("\x1b"));
  // Escape ends the sheet within the delay: only Allow has to wait, a refusal is taken at any
  // time.
  EXPECT_FALSE(RemotePairingControllerTestAccess::sheet(window()));
  EXPECT_FALSE(RemotePairingControllerTestAccess::flow(window()).waiting) << "denied";
  EXPECT_NE(RemotePairingControllerTestAccess::phase(window()).kind, Kind::allowing);

  // The second counts from the sheet's appearance, even when a long task held the main queue
  // between the request and the sheet.
  main_.post([&] { clock_.advance(1.5 * RemotePairingPolicy::allowDelay); });
  // The task posted above runs before the sheet appears and moves the clock by one and a half
  // delays. Had the wait been counted from the request, it would already be over and the next
  // press would be accepted.
  ask("0f3c1a2b-1111-4222-8333-444455556668");
  ASSERT_TRUE(platform_.dialogs.hasSheet(panel));
  EXPECT_FALSE(platform_.dialogs.press(0));
  // Now two delays have passed since the request but only half of one since the sheet appeared, so
  // Allow is still refused.
  clock_.advance(RemotePairingPolicy::allowDelay / 2);
  EXPECT_FALSE(platform_.dialogs.press(0));
  EXPECT_TRUE(platform_.dialogs.pressKey("\x1b"));
  EXPECT_FALSE(RemotePairingControllerTestAccess::flow(window()).waiting) << "denied";

  // Every round uses a new pairing id, so this is a fresh request and not one already denied.
  ask("0f3c1a2b-1111-4222-8333-444455556667");
  ASSERT_TRUE(platform_.dialogs.hasSheet(panel));
  clock_.advance(RemotePairingPolicy::allowDelay / 2);
  EXPECT_FALSE(platform_.dialogs.press(0));
  EXPECT_TRUE(platform_.dialogs.hasSheet(panel));
  // The second half brings the time since the sheet appeared to exactly one delay, and the press
  // is taken: the limit itself counts as passed.
  clock_.advance(RemotePairingPolicy::allowDelay / 2);
  EXPECT_TRUE(platform_.dialogs.press(0));
  EXPECT_FALSE(platform_.dialogs.hasSheet(panel));
  // The test doesn't turn the main queue after the press, so the window stays in this phase for
  // the checks that follow.
  EXPECT_EQ(RemotePairingControllerTestAccess::phase(window()).kind, Kind::allowing);
  // One refusal from the first sheet, three from the second (the automatic answer and two presses)
  // and two from the third (the automatic answer and one press) make six. The Return key isn't
  // counted, as it presses no button.
  EXPECT_EQ(platform_.dialogs.refusedPresses(), 6);

  // While the approval finishes, Done is disabled and the close button refused.
  ASSERT_TRUE(click(panel, "Done"));
  // The click above returns true because Done is found on the panel, even though it is disabled.
  // What shows that the window can't be left are the refused key and close button and the window
  // still being open.
  EXPECT_FALSE(panel.performKeyEquivalent("\x1b"));
  EXPECT_FALSE(panel.performClose());
  EXPECT_TRUE(RemotePairingControllerTestAccess::isOpen(window()));
  EXPECT_TRUE(panel.isVisible());
}

TEST_F(PairingWindow, ScopeChangesOfUnknownPhonesDoNothing) {
  // Calls the handler directly, past the page intake, with an id no trusted phone has. Had the
  // scopes been taken as additions, a confirmation would have been shown.
  pairing_.setRemoteScopes("not-a-phone", {"view", "routines"});
  EXPECT_TRUE(platform_.dialogs.shown().empty());
  EXPECT_TRUE(PageActionsTestAccess::isSet(actions_, "remote_set_scopes"));
  // Attaching the two subsystems must have registered a handler for each of these page actions; an
  // action without one would leave its control on the page without effect.
  for (const char* action : {"remote_set_enabled", "remote_open_pairing", "remote_remove_device", "remote_set_paused",
                             "remote_refresh", "remote_set_screen_enabled", "remote_stop_screen"})
    EXPECT_TRUE(PageActionsTestAccess::isSet(actions_, action)) << action;
}

// Two parts that share the signed-out link: a removal that can't reach the relay, then a sign-out
// with the pairing window open and the alert already dismissed.
TEST_F(PairingWindow, AFailedRemovalIsReportedOnThePageAndSignOutResetsTheWindowAndAlert) {
  std::vector<std::string> scripts;
  host_.operations().offer<op::EvaluateWorkspaceScript>(
      [&](const op::EvaluateWorkspaceScript& a) { scripts.push_back(a.script); });
  // One id is 129 characters long, the other short but with a space in it. Both are dropped before
  // a removal starts, so not even the failure notice is sent.
  post({{"action", "remote_remove_device"}, {"device_id", std::string(129, 'a')}});
  post({{"action", "remote_remove_device"}, {"device_id", "a phone"}});
  clock_.runUntilIdle();
  EXPECT_TRUE(scripts.empty()) << "ids the policy refuses do nothing";

  // Signed out, the relay is never asked: the removal fails and the page is told, then sent the state.
  ASSERT_TRUE(post({{"action", "remote_remove_device"}, {"device_id", "0f3c1a2b-1111-4222-8333-444455556666"}}));
  // Both scripts result from work on the link's queue. The order matters to the checks below: the
  // notice first, the state after it.
  ASSERT_TRUE(pumpUntil([&] { return scripts.size() >= 2; }));
  // The expected script is built with the same encoder the page calls use, so this fixes the
  // notice's content and target and not the details of its quoting.
  EXPECT_EQ(scripts[0],
            PageCalls::onboardingScript(
                "nativeWorkspace",
                *PageCalls::encode({{"type", "notice"},
                                    {"detail", "That phone wasn't removed. Check your connection and try again."}})));
  // Finding the text at position 0 makes this a prefix check; the state that follows varies and
  // isn't compared.
  EXPECT_EQ(scripts[1].rfind("window.qvRemoteState?.(", 0), 0u);

  // Sign-out closes the pairing window and lets the alert announce every phone again.
  RemoteDeviceInfo stranger;
  stranger.deviceId = "p1";
  stranger.name = "Old phone";
  stranger.status = "not_approved";
  RemoteUnapprovedAlert& alert = RemotePairingSubsystemTestAccess::alert(pairing_);
  // This first report marks p1 as announced. After Not now the same report would stay silent,
  // which is what makes the second present() below a test of the reset.
  alert.present({stranger});
  ASSERT_NE(RemoteUnapprovedAlertTestAccess::panel(alert), nullptr);
  ASSERT_TRUE(click(*RemoteUnapprovedAlertTestAccess::panel(alert), "Not now"));
  window().open();
  EXPECT_TRUE(test::perform(host_.operations(), op::StopRemoteLink{}));
  EXPECT_FALSE(RemotePairingControllerTestAccess::isOpen(window()));
  // Showing the same phone again proves that stopping the link cleared the list of phones already
  // announced.
  alert.present({stranger});
  EXPECT_TRUE(RemoteUnapprovedAlertTestAccess::panel(alert)->isVisible());
}

// One alert lives through the whole test, so each part starts from the phones listed and announced
// by the part before.
TEST_F(PairingWindow, UnapprovedPhonesAreAnnouncedOnceAndRemovedTogether) {
  RemoteUnapprovedAlert& alert = RemotePairingSubsystemTestAccess::alert(pairing_);
  auto phone = [](std::string id, std::string name, std::string status = "not_approved") {
    RemoteDeviceInfo d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.status = std::move(status);
    return d;
  };
  // The report holds 27 phones: 25 to announce, one whose status is pair_again and one whose id
  // has a space in it.
  std::vector<RemoteDeviceInfo> report;
  for (int i = 0; i < 25; ++i) report.push_back(phone("p" + std::to_string(i), "Phone " + std::to_string(i)));
  report.push_back(phone("again", "Old", "pair_again"));
  report.push_back(phone("bad id", "Bad"));
  alert.present(report);
  ASSERT_NE(RemoteUnapprovedAlertTestAccess::panel(alert), nullptr);
  Panel& panel = *RemoteUnapprovedAlertTestAccess::panel(alert);
  EXPECT_TRUE(panel.isVisible());
  // The list is cut to 20 phones, and the text counts the same 20: three are named and the other
  // 17 are only counted.
  EXPECT_EQ(RemoteUnapprovedAlertTestAccess::devices(alert).size(), 20u);
  EXPECT_EQ(
      RemoteUnapprovedAlertTestAccess::body(alert),
      "20 phones you didn't approve here are signed in to your account: \u201cPhone 0\u201d, \u201cPhone 1\u201d, "
      "\u201cPhone 2\u201d and 17 more. If you don't recognise them, remove them.");
  // The button's title follows the number of phones: Remove for a single one, Remove all for
  // several. The lookup compares the whole title, so Remove all doesn't match here.
  EXPECT_EQ(findButton(panel, "Remove"), nullptr);
  ASSERT_TRUE(click(panel, "Not now"));
  alert.present(report);
  EXPECT_FALSE(panel.isVisible()) << "announced once per sign-in";
  // The reset lets p1 be announced again. It comes with an empty name, which the text replaces
  // with Unnamed phone.
  alert.reset();
  alert.present({phone("p1", "")});
  EXPECT_EQ(RemoteUnapprovedAlertTestAccess::body(alert),
            "A phone you didn't approve here is signed in to your account: \u201cUnnamed phone\u201d. If you "
            "don't recognise it, remove it.");
  EXPECT_NE(findButton(panel, "Remove"), nullptr);

  // Removal: the answers are counted; one failure of three keeps the alert usable.
  alert.present({phone("p2", "B"), phone("p3", "C")});
  using Removed = RemoteUnapprovedAlert::Removed;
  std::vector<std::function<void(Removed)>> answers;
  // The handler keeps the callbacks instead of answering, so the test decides when each removal
  // ends and can look at the alert in between. The new phones p2 and p3 joined p1, which was still
  // listed, so three callbacks are collected.
  alert.onRemove = [&](const std::string&, std::function<void(Removed)> done) { answers.push_back(done); };
  ASSERT_TRUE(click(panel, "Remove all"));
  EXPECT_EQ(RemoteUnapprovedAlertTestAccess::body(alert), "Removing 3 phones\u2026");
  // Disabled while the answers are out: pressing again asks nothing more, Not now hides nothing.
  for (const char* title : {"Remove all", "Review", "Not now"}) {
    // click() returns true for a disabled button as well; the effect is judged by the three
    // callbacks counted after the loop and by the panel still being visible.
    ASSERT_TRUE(click(panel, title));
    EXPECT_FALSE(findButton(panel, title)->isEnabled()) << title;
  }
  EXPECT_TRUE(panel.isVisible());
  ASSERT_EQ(answers.size(), 3u);
  answers[0](Removed{});
  answers[1](Failure{RemoteLinkError::unavailable});
  answers[2](Removed{});
  // The result is shown after the third answer, and one failure among three is enough to show the
  // failure text instead of the success text.
  EXPECT_EQ(RemoteUnapprovedAlertTestAccess::body(alert),
            "Couldn't remove a phone. Check your connection, then try again or open Settings \u2192 Phone.");
  answers.clear();
  ASSERT_TRUE(click(panel, "Remove all"));
  // After a partial failure the whole list is kept, so the retry asks again for the two phones
  // that were already removed too.
  ASSERT_EQ(answers.size(), 3u) << "enabled again, asking for every listed phone";
  for (auto& a : answers) a(Removed{});
  EXPECT_EQ(RemoteUnapprovedAlertTestAccess::body(alert), "Removed. They're signed out and can't reach this Mac.");
  // The success text stays up for a moment and then the alert closes by itself, within four
  // seconds on the manual clock, and empties its list.
  clock_.advance(4);
  EXPECT_FALSE(panel.isVisible());
  EXPECT_TRUE(RemoteUnapprovedAlertTestAccess::devices(alert).empty());

  // Review opens the phone settings in the workspace.
  std::vector<op::OpenWorkspace> opened;
  host_.operations().offer<op::OpenWorkspace>([&](const op::OpenWorkspace& a) { opened.push_back(a); });
  alert.present({phone("p4", "D")});
  ASSERT_TRUE(click(panel, "Review"));
  EXPECT_FALSE(panel.isVisible());
  // Comparing the whole vector also shows that the workspace was opened exactly once.
  EXPECT_EQ(opened, (std::vector<op::OpenWorkspace>{{.view = "settings", .section = "phone"}}));
}

// Each case posts one page message and waits for its effect. The cases share one link and one
// phone and run in order, each starting from the state the one before has left.
TEST_F(PairingWindow, TheWorkspacesPhoneActionsReachTheLink) {
  signInWithAPhone({"view", "chat"});
  std::vector<std::string> scripts;
  host_.operations().offer<op::EvaluateWorkspaceScript>(
      [&](const op::EvaluateWorkspaceScript& a) { scripts.push_back(a.script); });
  // The scripts are cleared before each case, so this tells whether the state was sent since that
  // case began.
  auto stateSent = [&] {
    return std::any_of(scripts.begin(), scripts.end(),
                       [](const std::string& s) { return s.starts_with("window.qvRemoteState?.("); });
  };
  auto reads = [&] {
    std::lock_guard lock(sessionLock_);
    return sessionReads_;
  };
  // The refresh case's effect captures this by reference, so it compares with the value set just
  // before its own message is posted.
  int readsBefore = 0;
  // The effect is polled until it holds, so it must only read state and never change it.
  struct Case {
    std::string name;
    Json body;
    std::vector<int> answers;  // the confirmation's answers: 0 Allow, 1 Cancel
    std::function<bool()> effect;
    size_t asked = 0;  // confirmations shown
  };
  // The order carries meaning: resume undoes pause, the scope cases go from view and chat to three
  // scopes and down to view, and pairing has to switch on a link that the case before switched
  // off. The removal is last because phoneScopes() can't be called without the phone.
  const std::vector<Case> cases = {
      {"pause", {{"action", "remote_set_paused"}, {"paused", true}}, {}, [&] { return link().paused(); }},
      {"resume", {{"action", "remote_set_paused"}, {"paused", false}}, {}, [&] { return !link().paused(); }},
      {"sharing on",
       {{"action", "remote_set_screen_enabled"}, {"enabled", true}},
       {},
       [&] { return link().screenEnabled(); }},
      {"a scope added and allowed",
       {{"action", "remote_set_scopes"}, {"device_id", phoneId}, {"scopes", {"view", "chat", "routines"}}},
       {0},
       [&] {
         // The phone began with view and chat, so routines is the one scope added and one question
         // is asked.
         return phoneScopes() == std::vector<std::string>{"view", "chat", "routines"};
       },
       1},
      {"a scope added and cancelled",
       {{"action", "remote_set_scopes"}, {"device_id", phoneId}, {"scopes", {"view", "chat", "routines", "approve"}}},
       {1},
       [&] {
         // The scopes are the same before and after a refusal, so comparing them alone would hold
         // at once. Waiting for the state to be sent shows that the action has been handled.
         return stateSent() && phoneScopes() == std::vector<std::string>{"view", "chat", "routines"};
       },
       1},
      {"a scope taken away asks nothing",
       {{"action", "remote_set_scopes"}, {"device_id", phoneId}, {"scopes", {"view"}}},
       {},
       [&] { return phoneScopes() == std::vector<std::string>{"view"}; }},
      {"refresh", {{"action", "remote_refresh"}}, {}, [&] { return stateSent() && reads() > readsBefore; }},
      {"stop sharing with no session",
       {{"action", "remote_stop_screen"}},
       {},
       [&] { return !link().snapshot().screenSession; }},
      {"switched off", {{"action", "remote_set_enabled"}, {"enabled", false}}, {}, [&] { return !link().enabled(); }},
      {"pairing switches it on",
       {{"action", "remote_open_pairing"}},
       {},
       [&] { return link().enabled() && RemotePairingControllerTestAccess::isOpen(window()); }},
      {"removed here, though the relay cannot be told",
       {{"action", "remote_remove_device"}, {"device_id", phoneId}},
       {},
       [&] {
         // The relay can't be reached, so the page gets the failure notice first, yet the phone is
         // gone from this Mac's store all the same.
         return scripts.size() >= 2 && scripts[0].find("That phone wasn") != std::string::npos &&
                onLink([&] { return link().core()->store().devices.empty(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripts.clear();
    readsBefore = reads();
    // The record of shown dialogs grows over all the cases, so each one is judged by the
    // difference.
    const size_t shown = platform_.dialogs.shown().size();
    platform_.dialogs.scriptAnswers(c.answers);
    ASSERT_TRUE(post(c.body));
    // The link's queue takes the action before the effect is read.
    EXPECT_TRUE(pumpUntil([&] {
      // Without this barrier a case whose effect already holds, such as stopping the sharing with
      // no session, could pass before its action had run.
      onLink([] {});
      return c.effect();
    }));
    // An exact count, so it also catches a question asked where none is due, as when a scope is
    // only taken away.
    EXPECT_EQ(platform_.dialogs.shown().size() - shown, c.asked);
  }
  EXPECT_EQ(platform_.dialogs.shown().back().messageText, "Let \u201cWork phone\u201d do more on this Mac?");

  // Refused at the intake: another page, or a value of the wrong type.
  EXPECT_FALSE(post({{"action", "remote_set_paused"}, {"paused", true}}, PageMessages::Sender::bar));
  // A string where a boolean belongs. The result of the post isn't checked; what counts is that
  // the link doesn't become paused.
  post({{"action", "remote_set_paused"}, {"paused", "yes"}});
  // Both queues are emptied before the check, so a pause that had slipped through would have taken
  // effect by then. The link was left running by the resume case.
  onLink([] {});
  clock_.runUntilIdle();
  EXPECT_FALSE(link().paused());
}

}  // namespace
}  // namespace qv
