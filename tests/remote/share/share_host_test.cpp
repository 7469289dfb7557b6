// The sharing host on the headless platform: the page's script calls are answered by the
// test, frames come from painted display streams, input lands in the recording input.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "native/base/json.h"
#include "native/platform/headless/headless_platform.h"
#include "native/remote/share/screen_frame_store.h"
#include "native/remote/share/screen_host.h"
#include "native/remote/share/screen_pills.h"
#include "native/remote/share/screen_share.h"
#include "tests/remote/share/screen_share_test_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_executor.h"

namespace qv::share {
namespace {

// Headless web views whose script calls with a completion answer from `next`, in order.
struct ScriptedViews final : WebViewFactory {
  HeadlessWebViewFactory inner;
  // Handed to a view when it is made, so a test sets it before the start that makes the view.
  std::vector<ScriptResult> next;
  // Shared ownership keeps the view readable after the share has let go of it, so tests can still
  // see the scripts that ran during teardown.
  std::shared_ptr<HeadlessWebView> last;
  bool hold = false;                // the views' script calls wait unanswered
  Executor* failLoadsOn = nullptr;  // when set, the views' loads fail there, as a browser's can
  std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration, Rect frame) override {
    last = std::dynamic_pointer_cast<HeadlessWebView>(inner.makeWebView(std::move(configuration), frame));
    last->scriptResults(next);
    if (hold) last->holdScriptResults();
    if (failLoadsOn)
      failLoadsOn->post([view = last] {
        // Posted rather than called, so the failure arrives after makeWebView has returned and its
        // caller has had the chance to set a delegate. The delegate is looked up when the task
        // runs, and the task holds the view alive until then.
        if (auto d = view->navigationDelegate()) d->didFailProvisionalNavigation(*view, "net::ERR_FAILED");
      });
    return last;
  }
};

ScriptResult value(Json v) { return std::make_shared<const Json>(std::move(v)); }
ScriptResult failure() { return Failure{std::string("TypeError: pc is null")}; }

const char* const kSid = "5d0a1f7e-3a55-4a1b-8e0b-7a3d2b8c9e01";
// Starts with "v=0", which a start demands of the page's offer; the failure cases below send
// something else.
const char* const kOffer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";

// Members are destroyed in reverse order, so the clock, the executor, the platform and the views,
// which the share is given, are declared before it and outlive it.
struct Host : ::testing::Test {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessPlatform platform{HeadlessPlatform::Options{}};
  ScriptedViews views;
  std::unique_ptr<ScreenShare> share;
  std::vector<ScreenMediaEvent> events;

  Host() {
    views.inner.configure(main, nullptr);
    // In the order the page is asked: the offer for a start, true for an answer, the new offer for
    // a restart.
    views.next = {value(kOffer), value(true), value("v=0 restart")};
    platform.paintDisplays(main);
    platform.screens.setScreens({HeadlessScreens::plainDisplay(1, Rect(0, 0, 1440, 900)),
                                 HeadlessScreens::plainDisplay(2, Rect(1440, 0, 1920, 1080))});
    platform.permissions.screenGranted = true;
    Platform p = platform.platform();
    // The platform is a struct of parts, so the scripted views have to replace the usual ones
    // before the share is built from it.
    p.webViews = &views;
    share = std::make_unique<ScreenShare>(p, main, clock, &main);
    share->setOnEvent([this](const ScreenMediaEvent& e) { events.push_back(e); });
  }

  // The phone name is untidy on purpose: the pill texts expected below show it cleaned to "Ana
  // Phone".
  ScreenMediaStart request(std::optional<std::string> display = std::nullopt, bool control = true) {
    return {kSid, std::move(display), 1920, control, {Json{{"urls", "stun:127.0.0.1:3478"}}}, " Ana\t \n Phone "};
  }
  // Drains the main queue before returning. An empty result means that the completion never ran,
  // which is why tests check the optional before they look inside it.
  std::optional<ScreenMediaResult> startNow(const ScreenMediaStart& r) {
    std::optional<ScreenMediaResult> result;
    share->start(r, [&](ScreenMediaResult x) { result = std::move(x); });
    main.runUntilIdle();
    return result;
  }
  // Speaks as the page's own main frame, the one sender whose messages count.
  void page(Json message) { views.last->postMessage("qvscreen", std::move(message), views.last->mainFrame()); }
  void phoneInput(const std::string& m) { page({{"k", "input"}, {"m", m}}); }
  // Taking the events also empties the record, so a bare call to posted() drops what came before
  // and the next one shows just what followed.
  std::vector<ScreenSynth> posted() {
    std::vector<ScreenSynth> out;
    for (auto& p : platform.input.take()) out.push_back(p.event);
    return out;
  }
  // Reads the first pill; with no pills, at(0) throws and the test fails.
  std::string pillText() {
    return ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).at(0).label->text();
  }
};

TEST_F(Host, StartSharesTheChosenDisplayAndAnswersWithThePageOffer) {
  auto result = startNow(request("2"));
  ASSERT_TRUE(result && result->ok());
  const ScreenOffer& offer = result->value();
  EXPECT_EQ(offer.sdp, kOffer);
  EXPECT_EQ(offer.displayId, "2");
  ASSERT_EQ(offer.displays.size(), 2u);
  EXPECT_TRUE(offer.displays[0].main);
  // The screens are set up with y growing upwards and the offer counts it downwards from the main
  // display's top. Display 2 reaches 1080 where the main one ends at 900, so its top is 900 - 1080
  // = -180.
  EXPECT_EQ(offer.displays[1].bounds, Rect(1440, -180, 1920, 1080));

  // The page got the configuration; the stream runs at the capture size; pills on both screens.
  auto scripts = views.last->evaluatedScripts();
  ASSERT_FALSE(scripts.empty());
  // The last script is the start call with its configuration written in. The parts are looked for
  // one by one, so the order of the keys does not matter.
  const std::string& call = scripts.back();
  EXPECT_NE(call.find("return await qv.start(cfg)"), std::string::npos);
  for (const char* part : {R"("gather_ms":5000)", R"("max_bitrate":6000000)", R"("max_fps":30)", R"("w":1920)",
                           R"("h":1080)", R"("ice_servers":[{"urls":"stun:127.0.0.1:3478"}])"})
    EXPECT_NE(call.find(part), std::string::npos) << part;
  ASSERT_EQ(platform.displayStreams->opened().size(), 1u);
  EXPECT_EQ(platform.displayStreams->opened()[0].display, 2u);
  EXPECT_EQ(views.last->loadedHTML(), ScreenHost::page);
  EXPECT_EQ(ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).size(), 2u);
  // Control is allowed from the start, but the text says "viewing" until the phone sends input.
  EXPECT_EQ(pillText(), "Ana Phone is viewing this Mac");
  // The session holds a user-initiated, latency-critical activity until its teardown.
  ASSERT_EQ(platform.application.activities().size(), 1u);
  const auto& activity = platform.application.activities()[0];
  EXPECT_EQ(activity.options, (ActivityOptions{true, true}));
  EXPECT_EQ(activity.reason, "Desktop session with a paired phone");
  EXPECT_FALSE(activity.ended);

  // Frames reach the store and the page is ticked 30 times a second.
  views.last->clearEvaluatedScripts();
  // The scripts were cleared just before, so the count below covers exactly this one second.
  main.advance(1.0);
  EXPECT_GE(ScreenShareTestAccess::frames(*share)->current().value().n, 29);
  auto ticks = views.last->evaluatedScripts();
  EXPECT_EQ(std::count(ticks.begin(), ticks.end(), "window.qv&&qv.tick()"), 30);

  // Stop tears everything down and a later answer finds nothing.
  share->stop(kSid);
  // An optional tells a refused answer, false, from a completion that never came.
  std::optional<bool> answered;
  share->answer(kSid, "v=0", [&](const RemoteScreenMedia::Answered& ok) { answered = ok.ok(); });
  main.runUntilIdle();
  EXPECT_EQ(answered, false);
  EXPECT_FALSE(ScreenShareTestAccess::sessionId(*share));
  EXPECT_EQ(platform.displayStreams->openCount(), 0u);
  EXPECT_TRUE(ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).empty());
  EXPECT_FALSE(ScreenShareTestAccess::frames(*share)->current());
  EXPECT_EQ(views.last->evaluatedScripts().back(), "window.qv&&qv.stop()");
  // Neither the start nor a stop asked for by the phone raises an event; events tell the link what
  // it did not ask for.
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(platform.application.activities()[0].ended);
}

TEST_F(Host, APageThatDiesEndsTheSessionAsALostConnectionAndAPendingStartAsStopped) {
  // Mid-session, with a button held: released at once, the phone told, nothing left.
  ASSERT_TRUE(startNow(request()));
  phoneInput(R"({"t":"down","x":0.5,"y":0.5,"b":0})");
  posted();
  // The press has reported activity, so both records are emptied to leave just what the page's
  // death causes.
  events.clear();
  views.last->terminateContentProcess();
  main.runUntilIdle();
  EXPECT_EQ(events, std::vector<ScreenMediaEvent>{ScreenMediaEvent::systemEnded("connection_lost")});
  // The release lands where the button went down: half of 1440 by 900 is 720, 450.
  EXPECT_EQ(posted(), std::vector<ScreenSynth>{ScreenSynth::mouse(ScreenEventType::leftMouseUp, Point{720, 450},
                                                                  ScreenMouseButton::left, 1)});
  EXPECT_FALSE(ScreenShareTestAccess::sessionId(*share));
  EXPECT_TRUE(ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).empty());
  EXPECT_EQ(platform.displayStreams->openCount(), 0u);
  EXPECT_TRUE(platform.application.activities().back().ended);

  // The page still loading, or page calls pending, when the session ends: a stop ends it
  // quietly, the page's death as a lost connection told before the calls fail (the link ends
  // a session with "error" on a failed answer or start), whatever order the page's calls fail
  // in. A start then completes "stopped", an answer false.
  enum class Pending { load, start, answer };
  // The list holds everything told in its exact order, so a case fails on a missing, doubled or
  // misplaced report as well as on a wrong one.
  struct Case {
    const char* what;
    Pending pending;
    bool dies;  // else the phone stops
    std::vector<std::string> told;
  } cases[] = {
      {"load, stop", Pending::load, false, {"start: stopped"}},
      {"load, page dies", Pending::load, true, {"event: connection_lost", "start: stopped"}},
      {"start, stop", Pending::start, false, {"start: stopped"}},
      {"start, page dies", Pending::start, true, {"event: connection_lost", "start: stopped"}},
      {"answer, stop", Pending::answer, false, {"answer: false"}},
      {"answer, page dies", Pending::answer, true, {"event: connection_lost", "answer: false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> told;
    share->setOnEvent([&](const ScreenMediaEvent& e) {
      if (auto* ended = std::get_if<ScreenMediaEvent::SystemEnded>(&e.value)) told.push_back("event: " + ended->reason);
    });
    // Each round makes a new view, which needs its own answers: one for the start and one for the
    // answer call.
    views.next = {value(kOffer), value(true)};
    // Holding from the start suits the pending start alone. The answer case needs its start to
    // finish first, so it holds the view's calls later.
    views.hold = c.pending == Pending::start;
    share->start(request(),
                 [&](ScreenMediaResult x) { told.push_back(x ? "start: offer" : "start: " + x.error().code); });
    // Looks up the view when it runs. In the load case with a dying page, it is queued behind the
    // start's task, so by then the view is the new session's and not the one from the round
    // before.
    auto end = [&] {
      if (c.dies)
        views.last->terminateContentProcess();
      else
        share->stop(kSid);
    };
    if (c.pending == Pending::load) {
      // The end comes right behind the start's task, before the page's load finishes: a stop
      // queues itself there, the page's death is queued there.
      if (c.dies)
        main.post(end);
      else
        end();
    } else {
      main.runUntilIdle();
      views.hold = false;
      // Proves that the page call was really made and is waiting; otherwise the case would test an
      // earlier moment than its name says.
      ASSERT_NE(views.last->evaluatedScripts().back().find("qv.start(cfg)"), std::string::npos);
      if (c.pending == Pending::answer) {
        ASSERT_EQ(told, std::vector<std::string>{"start: offer"});
        // The offer belongs to the setup, so it is dropped and the expected list begins with the
        // end of the session.
        told.clear();
        views.last->holdScriptResults();
        share->answer(kSid, "v=0 answer", [&](const RemoteScreenMedia::Answered& ok) {
          told.push_back(ok ? "answer: true" : "answer: false");
        });
        main.runUntilIdle();
        ASSERT_NE(views.last->evaluatedScripts().back().find("qv.answer(sdp)"), std::string::npos);
      }
      ASSERT_TRUE(told.empty());
      end();
    }
    main.runUntilIdle();
    EXPECT_EQ(told, c.told);
    if (c.pending == Pending::load) {
      // The stop call is the one script the page ever got, so the configuration was not sent to a
      // page whose session had already ended.
      EXPECT_EQ(views.last->evaluatedScripts(), std::vector<std::string>{"window.qv&&qv.stop()"}) << "never started";
    }
    EXPECT_FALSE(ScreenShareTestAccess::sessionId(*share));
    EXPECT_EQ(platform.displayStreams->openCount(), 0u);
  }
}

TEST_F(Host, StartFailuresTearDownAndAnOvertakenStartLeavesTheNewerSession) {
  // An unknown display id shares the main display.
  auto r = startNow(request("77"));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value().displayId, "1");

  // Each case breaks one step of a start, and the code tells the phone which kind of step it was.
  // What is checked afterwards is the same for all: no session, no pills and no open stream.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* code;
  } cases[] = {
      {"no display", [&] { platform.screens.setScreens({}); }, "display"},
      {"page offer not v=0", [&] { views.next = {value("")}; }, "webrtc"},
      {"page call rejected", [&] { views.next = {failure()}; }, "webrtc"},
      {"capture refused", [&] { platform.displayStreams->refuse(1); }, "capture"},
      {"page does not load", [&] { views.failLoadsOn = &main; }, "webrtc"},
  };
  for (const auto& c : cases) {
    Host::SetUp();
    // The first case takes all screens away, so each round puts the display back before it
    // arranges its own failure.
    platform.screens.setScreens({HeadlessScreens::plainDisplay(1, Rect(0, 0, 1440, 900))});
    c.arrange();
    auto result = startNow(request());
    ASSERT_TRUE(result && !result->ok()) << c.what;
    EXPECT_EQ(result->error().code, c.code) << c.what;
    EXPECT_FALSE(ScreenShareTestAccess::sessionId(*share)) << c.what;
    EXPECT_TRUE(ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).empty()) << c.what;
    EXPECT_EQ(platform.displayStreams->openCount(), 0u) << c.what;
    // Undoes what a case may have changed in the views, so that one failure does not leak into the
    // next round.
    views.next = {value(kOffer), value(true)};
    views.failLoadsOn = nullptr;
  }

  // A start overtaken by a newer one, its page still loading, completes "stopped" and leaves
  // the newer session running.
  platform.screens.setScreens({HeadlessScreens::plainDisplay(2, Rect(0, 0, 1440, 900))});
  std::vector<ScreenMediaResult> results;
  // Both starts are called before the main queue runs, so the first is overtaken before its page
  // has loaded.
  share->start(request(), [&](ScreenMediaResult x) { results.push_back(x); });
  auto second = request();
  second.sessionId = "6e1b2f8f-4b66-4b2c-9f1c-8b4e3c9d0f12";
  share->start(second, [&](ScreenMediaResult x) { results.push_back(x); });
  main.runUntilIdle();
  // Both completions must come. The overtaken start answers first, so results[0] is its "stopped"
  // and results[1] the newer session's offer.
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0].ok());
  EXPECT_EQ(results[0].error().code, "stopped");
  EXPECT_TRUE(results[1].ok());
  EXPECT_EQ(ScreenShareTestAccess::sessionId(*share), second.sessionId);
}

// The page's load is told once: done, or why not; a start it fails logs that reason, as the
// phone hears only the kind of failure.
TEST_F(Host, ThePageLoadTellsWhyItDidNotFinish) {
  struct Case {
    const char* what;
    bool failLoad;
    bool closeFirst;
    std::optional<std::string> error;
  } cases[] = {
      {"loads", false, false, std::nullopt},
      {"fails", true, false, "The sharing page did not load: net::ERR_FAILED."},
      {"closed first", false, true, "The sharing page was closed."},
  };
  for (const auto& c : cases) {
    views.failLoadsOn = c.failLoad ? &main : nullptr;
    // Makes the page host on its own, without a share around it, so the load's result is seen
    // directly and not as a start's error code.
    auto host = ScreenHost::make(views, std::make_shared<ScreenFrameStore>(main));
    // A list rather than a single value, so that a second report of the same load would show.
    std::vector<Result<void, std::string>> told;
    host->load([&](const Result<void, std::string>& loaded) { told.push_back(loaded); });
    // Closed before the main queue has run, so the load cannot have finished and the close has to
    // answer for it.
    if (c.closeFirst) host->close();
    main.runUntilIdle();
    ASSERT_EQ(told.size(), 1u) << c.what;
    EXPECT_EQ(told[0].ok(), !c.error) << c.what;
    if (c.error && !told[0].ok()) {
      EXPECT_EQ(told[0].error(), *c.error) << c.what;
    }
  }

  // Set up before the start, so that the line logged during it is caught.
  test::LogCapture log;
  // The last case of the loop left loads working, so the failure is switched on again.
  views.failLoadsOn = &main;
  auto result = startNow(request());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().code, "webrtc");
  EXPECT_TRUE(log.contains("Quorvel: screen sharing cannot start: The sharing page did not load: net::ERR_FAILED."))
      << ::testing::PrintToString(log.lines());
}

TEST_F(Host, AnswerRestartAndControlActOnlyOnTheLiveSession) {
  ASSERT_TRUE(startNow(request()));
  std::vector<bool> answers;
  // An answer for another session is refused without using up the page's scripted reply, so the
  // live session's answer still gets its true.
  share->answer("other", "v=0", [&](const RemoteScreenMedia::Answered& ok) { answers.push_back(ok.ok()); });
  share->answer(kSid, "v=0 answer", [&](const RemoteScreenMedia::Answered& ok) { answers.push_back(ok.ok()); });
  main.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  // The session description is written into the script as a quoted argument of the call.
  EXPECT_NE(views.last->evaluatedScripts().back().find(R"(return await qv.answer(sdp)
})("v=0 answer"))"),
            std::string::npos);

  std::vector<std::string> restarts;
  // Records the new offer on success and the error code otherwise, so one list shows all three
  // outcomes.
  auto note = [&](ScreenMediaResult x) { restarts.push_back(x ? x->sdp : x.error().code); };
  share->restart("other", note);
  share->restart(kSid, note);
  main.runUntilIdle();
  // The page now replies with text that does not start with "v=0", which a restart refuses as
  // "webrtc", just as a start does.
  views.last->scriptResults({value("x=1")});
  share->restart(kSid, note);
  main.runUntilIdle();
  EXPECT_EQ(restarts, (std::vector<std::string>{"stopped", "v=0 restart", "webrtc"}));

  // Withdrawing control while the phone holds the left button releases it where it is.
  phoneInput(R"({"t":"down","x":0.5,"y":0.5,"b":0})");
  ASSERT_EQ(posted().size(), 1u);
  EXPECT_EQ(pillText(), "Ana Phone is controlling this Mac");
  // Naming another session must change nothing: the button stays held and no release is posted.
  share->setControl("other", false);
  main.runUntilIdle();
  EXPECT_TRUE(posted().empty());
  share->setControl(kSid, false);
  main.runUntilIdle();
  EXPECT_EQ(posted(), std::vector<ScreenSynth>{ScreenSynth::mouse(ScreenEventType::leftMouseUp, Point{720, 450},
                                                                  ScreenMouseButton::left, 1)});
  EXPECT_EQ(pillText(), "Ana Phone is viewing this Mac");
  // Control is gone, so a move that would otherwise be posted leaves nothing behind.
  phoneInput(R"({"t":"move","x":0.1,"y":0.1})");
  EXPECT_TRUE(posted().empty());
}

// The link calls the commands on its own queue. They bind nothing there, so the share still
// goes on the main queue afterwards.
TEST_F(Host, CommandsFromTheLinksQueueLeaveTheShareFreeToGoOnMain) {
  ASSERT_TRUE(startNow(request()));
  ASSERT_NE(share->host(), nullptr);
  // The join makes sure the stop has been called before the main queue is drained, which is where
  // it takes effect.
  std::thread([&] { share->stop(kSid); }).join();
  main.runUntilIdle();
  EXPECT_EQ(share->host(), nullptr);
  // Destroyed here, on the thread that drives the main queue, after a command has come from
  // another one.
  share.reset();
}

TEST_F(Host, PhoneInputIsPlannedPostedLimitedAndReported) {
  ASSERT_TRUE(startNow(request()));
  // A quarter of 1440 is 360 and half of 900 is 450. With n at 2 the events are move, down, up,
  // down, up, so index 3 is the second press, which carries click count 2.
  phoneInput(R"({"t":"click","x":0.25,"y":0.5,"b":0,"n":2})");
  auto clicks = posted();
  ASSERT_EQ(clicks.size(), 5u);  // move, then two presses and releases
  EXPECT_EQ(clicks[3], ScreenSynth::mouse(ScreenEventType::leftMouseDown, Point{360, 450}, ScreenMouseButton::left, 2));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ScreenMediaEvent::activity(kSid));

  // A press on a pill plans nothing and reports nothing.
  Rect pill = ScreenShareTestAccess::pills(*share).globalFrames().at(0);
  // Turns the pill's centre into the fractions of the display, 0 to 1, that a phone message
  // carries.
  double px = (pill.midX()) / 1440, py = (pill.midY()) / 900;
  phoneInput(R"({"t":"click","x":)" + std::to_string(px) + R"(,"y":)" + std::to_string(py) + R"(,"b":0,"n":1})");
  EXPECT_TRUE(posted().empty());

  // Activity at most once a second; the 201st message in a second is dropped.
  clock.advance(0.4);
  phoneInput(R"({"t":"move","x":0.3,"y":0.3})");
  clock.advance(0.6);
  phoneInput(R"({"t":"move","x":0.3,"y":0.4})");
  EXPECT_EQ(events.size(), 2u);
  posted();
  // Lets the earlier messages fall out of the limit's second, so that the 201 below are counted
  // alone. They all arrive at one instant of the clock, and 200 get through.
  clock.advance(1.5);
  for (int i = 0; i < 201; ++i) phoneInput(R"({"t":"move","x":0.5,"y":0.5})");
  EXPECT_EQ(posted().size(), 200u);
  // More than a second on, the limit no longer applies, so the text that is not JSON is dropped
  // for what it is.
  clock.advance(1.1);
  phoneInput("not json");
  EXPECT_TRUE(posted().empty());
  phoneInput(R"({"t":"text","s":"hé"})");
  EXPECT_EQ(posted(), std::vector<ScreenSynth>{ScreenSynth::text("hé")});

  // Without Accessibility nothing is posted.
  clock.advance(2);
  // The clock has moved two seconds, so the missing permission and not the message limit is what
  // stops this move.
  platform.accessibility.setTrusted(false);
  phoneInput(R"({"t":"move","x":0.5,"y":0.6})");
  EXPECT_TRUE(posted().empty());
}

TEST_F(Host, MetaSwitchesDisplayOrWidth) {
  ASSERT_TRUE(startNow(request()));
  // Runs the main queue after each message, because a switch opens a new capture and reports only
  // when that has started.
  auto meta = [&](const std::string& m) {
    page({{"k", "meta"}, {"m", m}});
    main.runUntilIdle();
  };
  // None of these may open a second stream: a display id given as a number, an unknown id, widths
  // of 639 and 2561, a boolean, a string, and the width already in use.
  meta(R"({"t":"select_display","id":2})");
  meta(R"({"t":"select_display","id":"9"})");
  meta(R"({"t":"quality","max_width":639})");
  meta(R"({"t":"quality","max_width":2561})");
  meta(R"({"t":"quality","max_width":true})");
  meta(R"({"t":"quality","max_width":"800"})");
  meta(R"({"t":"quality","max_width":1920})");
  // Valid JSON with a usable width, padded with spaces to 1025 bytes, so its length is the reason
  // it is refused.
  std::string padded = R"({"t":"quality","max_width":800})";
  meta(padded + std::string(1025 - padded.size(), ' '));
  EXPECT_EQ(platform.displayStreams->opened().size(), 1u);
  EXPECT_TRUE(events.empty());

  // A width written with a zero fraction is accepted as 800, and the switch reports the same
  // display again.
  meta(R"({"t":"quality","max_width":800.0})");
  ASSERT_EQ(platform.displayStreams->opened().size(), 2u);
  EXPECT_EQ(platform.displayStreams->opened()[1].width, 800);
  EXPECT_EQ(ScreenShareTestAccess::maxWidth(*share), 800);
  EXPECT_NE(views.last->evaluatedScripts().back().find("qv.resize(w, h, d); return true"), std::string::npos);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ScreenMediaEvent::display(kSid, "1"));

  // A held button is released before the switch; input then lands on the new display.
  phoneInput(R"({"t":"down","x":0.5,"y":0.5,"b":0})");
  posted();
  meta(R"({"t":"select_display","id":"2"})");
  // The release is at 720, 450 on the old display, where the button went down, and not at a point
  // on the new one.
  EXPECT_EQ(posted(), std::vector<ScreenSynth>{ScreenSynth::mouse(ScreenEventType::leftMouseUp, Point{720, 450},
                                                                  ScreenMouseButton::left, 1)});
  EXPECT_EQ(events.back(), ScreenMediaEvent::display(kSid, "2"));
  EXPECT_EQ(ScreenShareTestAccess::display(*share)->id, 2u);

  // Two switches before either capture reported: the first ends quietly, the second reports.
  events.clear();
  // Sent with page() because meta() would drain the queue between the two and let the first
  // capture report.
  page({{"k", "meta"}, {"m", R"({"t":"select_display","id":"1"})"}});
  page({{"k", "meta"}, {"m", R"({"t":"select_display","id":"2"})"}});
  main.runUntilIdle();
  EXPECT_EQ(events, std::vector<ScreenMediaEvent>{ScreenMediaEvent::display(kSid, "2")});
  EXPECT_TRUE(ScreenShareTestAccess::sessionId(*share));

  // A switch whose capture cannot start reports "error" once, and no display event.
  events.clear();
  platform.displayStreams->refuse(1);
  meta(R"({"t":"select_display","id":"1"})");
  EXPECT_EQ(events, std::vector<ScreenMediaEvent>{ScreenMediaEvent::systemEnded("error")});
}

TEST_F(Host, PageMessagesCountOnlyFromThePageItself) {
  ASSERT_TRUE(startNow(request()));
  auto ice = [&](FrameInfo frame) {
    views.last->postMessage("qvscreen", {{"k", "ice"}, {"s", "connected-and-then-some-more"}}, frame);
  };
  // Each of these copies differs from the accepted frame in one property, so each check is tested
  // alone: a subframe of the same origin, then a main frame of a foreign one.
  FrameInfo sub = views.last->mainFrame();
  sub.isMainFrame = false;
  FrameInfo foreign = views.last->mainFrame();
  foreign.securityOrigin = originOf("https://example.invalid/");
  ice(sub);
  ice(foreign);
  EXPECT_TRUE(events.empty());
  ice(views.last->mainFrame());
  // The state text is cut to its first 20 characters.
  EXPECT_EQ(events, std::vector<ScreenMediaEvent>{ScreenMediaEvent::ice(kSid, "connected-and-then-s")});

  int stats = 0;
  share->onStats = [&](const Json&) { ++stats; };
  // Only this message is complete. The ones after it lack the state text or have a kind that is
  // not a string, and both are ignored.
  page({{"k", "stats"}, {"fps", 30}});
  page({{"k", "ice"}});
  page({{"k", 3}});
  EXPECT_EQ(stats, 1);
  EXPECT_EQ(events.size(), 1u);

  // After the first load every navigation is refused.
  NavigationAction away;
  away.url = "https://example.invalid/";
  away.targetFrame = views.last->mainFrame();
  EXPECT_EQ(views.last->navigate(away), NavigationPolicy::cancel);
}

TEST_F(Host, SleepLockAndSwitchEndTheSessionAndRefuseInput) {
  EXPECT_EQ(share->preflight(), (ScreenPreflight{true, true, true}));
  // Each event that takes the screen away is paired with the one that gives it back. Sleep in
  // either form reports "asleep"; a lock or a switch to another user reports "locked".
  struct Case {
    SystemEvent on, off;
    const char* reason;
  } cases[] = {{SystemEvent::screensDidSleep, SystemEvent::screensDidWake, "asleep"},
               {SystemEvent::willSleep, SystemEvent::didWake, "asleep"},
               {SystemEvent::screenLocked, SystemEvent::screenUnlocked, "locked"},
               {SystemEvent::sessionDidResignActive, SystemEvent::sessionDidBecomeActive, "locked"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(startNow(request()));
    // Button 1 is the right one, so the release expected below is a right mouse up.
    phoneInput(R"({"t":"down","x":0.5,"y":0.5,"b":1})");
    posted();
    events.clear();
    // The results are checked without running the main queue, so the report and the release must
    // happen within the event itself.
    platform.systemEvents.post(c.on);
    EXPECT_EQ(events, std::vector<ScreenMediaEvent>{ScreenMediaEvent::systemEnded(c.reason)}) << c.reason;
    // Control is gone at once: the held button is released and input is refused.
    EXPECT_EQ(posted(), std::vector<ScreenSynth>{ScreenSynth::mouse(ScreenEventType::rightMouseUp, Point{720, 450},
                                                                    ScreenMouseButton::right, 1)});
    phoneInput(R"({"t":"move","x":0.1,"y":0.1})");
    // Granting control again does not bring input back while the screen is asleep or locked.
    share->setControl(kSid, true);
    main.runUntilIdle();
    phoneInput(R"({"t":"move","x":0.2,"y":0.1})");
    EXPECT_TRUE(posted().empty()) << c.reason;
    EXPECT_FALSE(share->preflight().awake);
    share->stop(kSid);  // what the link does with the event
    main.runUntilIdle();
    platform.systemEvents.post(c.off);
    EXPECT_TRUE(share->preflight().awake);
  }
  // With no session the report still goes out.
  events.clear();
  platform.systemEvents.post(SystemEvent::screenLocked);
  EXPECT_EQ(events, std::vector<ScreenMediaEvent>{ScreenMediaEvent::systemEnded("locked")});
  platform.systemEvents.post(SystemEvent::screenUnlocked);

  // No event is posted here: preflight must look at the console session itself to see that this
  // user does not have the screen.
  ConsoleSession console;
  console.onConsole = false;
  platform.systemEvents.setConsoleSession(console);
  EXPECT_FALSE(share->preflight().awake);
}

TEST_F(Host, QuitCaptureEndScreenChangesAndStop) {
  ASSERT_TRUE(startNow(request()));
  // The capture's end is reported as "error", but the pills stay: tearing down is left to the
  // link's stop. The steps below work on that same session.
  platform.displayStreams->endAll();
  main.runUntilIdle();
  EXPECT_EQ(events, std::vector<ScreenMediaEvent>{ScreenMediaEvent::systemEnded("error")});

  // A second screen arrives and the shared display moves: pills follow, input lands anew.
  platform.screens.setScreens({HeadlessScreens::plainDisplay(2, Rect(0, 0, 1920, 1080)),
                               HeadlessScreens::plainDisplay(1, Rect(1920, 0, 1440, 900))});
  platform.systemEvents.post(SystemEvent::screenParametersChanged);
  EXPECT_EQ(ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).size(), 2u);
  // Display 2 is now the main one and 1080 high. The shared display's top is at 900, so counted
  // downwards its y is 1080 - 900 = 180.
  EXPECT_EQ(ScreenShareTestAccess::planner(*share).bounds, Rect(1920, 180, 1440, 900));

  bool stopped = false;
  share->setOnEvent([&](const ScreenMediaEvent& e) { stopped = e == ScreenMediaEvent::stopPressed(); });
  // The second pill is pressed, to show that the button works on a screen other than the first.
  ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).at(1).button->mouseUp({});
  EXPECT_TRUE(stopped);

  // Posted so that the quit arrives inside a task of the main queue.
  main.post([&] { platform.systemEvents.post(SystemEvent::willTerminate); });
  main.runUntilIdle();
  EXPECT_FALSE(ScreenShareTestAccess::sessionId(*share));
  EXPECT_TRUE(ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).empty());
  EXPECT_EQ(platform.displayStreams->openCount(), 0u);
}

TEST(ScreenShareNames, CleansThePhoneName) {
  // Runs of blanks become one space and outer ones go. A name with nothing visible gives "Your
  // phone". A zero-width space vanishes without leaving a gap, while a line separator counts as a
  // blank. The cut to 40 characters comes last: 39 x's and " y" keep the space as their 40th
  // character, since nothing is trimmed after it.
  struct Case {
    std::string in, out;
  } cases[] = {{"  Ana\t \nPhone  ", "Ana Phone"},
               {"\x01\x02 \t", "Your phone"},
               {"Ana\u200bPhone", "AnaPhone"},
               {std::string(50, 'x'), std::string(40, 'x')},
               {std::string(39, 'x') + " y", std::string(39, 'x') + " "},
               {"Ana\u2028Phone", "Ana Phone"}};
  for (const auto& c : cases) EXPECT_EQ(ScreenShare::cleanName(c.in), c.out) << c.in;
}

TEST_F(Host, PillsAndLayoutMap) {
  ASSERT_TRUE(startNow(request()));
  const auto& pill = ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share)).at(0);
  Rect f = pill.panel->frame();
  EXPECT_DOUBLE_EQ(f.midX(), 720);
  // Window frames grow upwards, so maxY is the pill's top edge: 868, just below the top of the
  // 900-high display.
  EXPECT_DOUBLE_EQ(f.maxY(), 900 - 24 - 8);
  EXPECT_EQ(pill.panel->level(), 27);
  EXPECT_TRUE(pill.panel->isExcludedFromCapture());
  // The count is taken before the updates. Setting the text it already shows must not order the
  // pill front again, so the number stays the same.
  int before = HeadlessWindowSystem::frontOrderings(*pill.panel);
  ASSERT_GT(before, 0) << "a new pill is ordered front";
  ScreenShareTestAccess::pills(*share).update(pillText());
  EXPECT_EQ(HeadlessWindowSystem::frontOrderings(*pill.panel), before);
  // Far wider than a pill may be, so the label must stop at its maximum width.
  ScreenShareTestAccess::pills(*share).update(std::string(200, 'w'));
  EXPECT_DOUBLE_EQ(pill.label->frame().width(), ScreenPills::maxLabelWidth);

  auto map = share->layoutMap();
  ASSERT_TRUE(map);
  // "a" and "A" are the same key, code 0, and differ only in the flag that says whether the
  // character needs the shifted key.
  EXPECT_EQ(map->at("a"), (ScreenKeyEntry{0, false}));
  EXPECT_EQ(map->at("A"), (ScreenKeyEntry{0, true}));
  EXPECT_EQ(map->at("*"), (ScreenKeyEntry{28, true}));
  EXPECT_EQ(map->at(" "), (ScreenKeyEntry{49, false}));
}

}  // namespace
}  // namespace qv::share
