// A desktop session end to end: a paired phone (tests/phone/relay_phone.py, aiortc under
// Debian's Python) sends the sealed desktop-sharing commands over the loopback relay to the
// phone link, whose media host is the sharing host with its page in a real headless
// Chromium. The phone answers the offer, decodes the video, sends input on the "input"
// channel and stops; a second session ends with the pill's Stop button; a third loses its
// browser mid-session, a fourth runs on a new one, a fifth loses its page's renderers and a
// sixth its browser just after the phone's answer.

#include <signal.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "native/base/file.h"
#include "native/platform/chromium/chromium_browser.h"
#include "native/platform/headless/headless_platform.h"
#include "native/remote/share/screen_host.h"
#include "native/remote/share/screen_pills.h"
#include "native/remote/share/screen_share.h"
#include "tests/remote/link/relay_fixture.h"
#include "tests/remote/share/screen_share_test_access.h"
#include "tests/support/chromium_browser_test_access.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace qv::share {
namespace {

using namespace relaytest;

bool phoneAvailable() { return ::system("/usr/bin/python3 -c 'import aiortc, numpy' >/dev/null 2>&1") == 0; }

bool browserRunsWith(const std::filesystem::path& profile) { return !test::browserProcesses(profile).empty(); }

// The link on its queue as in the relay tests, ticked all along; the sharing host, the
// painted display and the browser on a main queue of their own.
class SharingThroughTheLink : public RelayFixture {
 protected:
  ~SharingThroughTheLink() override { shutDown(); }

  template <class F>
  auto onMain(F f) {
    return test::runOn(main_.executor(), std::move(f));
  }

  bool mainUntil(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      if (onMain(done)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void startTicking() {
    ticker_ = std::thread([this] {
      while (ticking_) {
        queue_.executor().post([this] {
          if (link_) link_->tick();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  // One sealed command from the phone, signed with its step-up key when `uv`.
  void command(Child& phone, const std::string& type, const Json& body, bool uv = false) {
    control({{"op", "clock"}, {"at", clock_.now()}});
    auto sent = phone.ask(
        {{"op", "send"}, {"type", type}, {"body", body}, {"now", static_cast<int64_t>(clock_.now())}, {"uv", uv}});
    EXPECT_EQ(jsonInt(sent, "status"), 200) << type;
  }

  // The first plaintext from the Mac that `match` accepts; what else arrives waits its turn.
  Json await(Child& phone, const std::function<bool(const Json&)>& match, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (true) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (match(*it)) {
          Json found = *it;
          inbox_.erase(it);
          return found;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return Json();
      auto got = phone.ask({{"op", "receive"}, {"timeout", 1}});
      if (jsonString(got, "verdict") == "none") continue;
      EXPECT_EQ(jsonString(got, "verdict"), "ok") << got.dump();
      inbox_.push_back(got["plaintext"]);
    }
  }

  // What a script body returns in the live session's page; null when it fails.
  Json pageValue(const std::string& body) {
    auto result = std::make_shared<std::promise<Json>>();
    onMain([&] {
      ScreenHost* host = share_->host();
      if (!host) return result->set_value(Json());
      host->call(body, Json::object(), [result](const ScriptResult& r) { result->set_value(r && *r ? **r : Json()); });
    });
    auto future = result->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the page did not answer " << body;
      return Json();
    }
    return future.get();
  }

  static std::function<bool(const Json&)> ackOf(const std::string& type) {
    return [type](const Json& p) { return p.value("type", "") == "ack" && p["body"].value("type", "") == type; };
  }
  static std::function<bool(const Json&)> screenEvent(const std::string& sid, const std::string& kind) {
    return [sid, kind](const Json& p) {
      return p.value("type", "") == "evt.screen" && p["body"].value("session_id", "") == sid &&
             p["body"].value("kind", "") == kind;
    };
  }

  // Everything in the order it depends on: the link lets go of the host, the host goes on
  // its main queue, then the browser with the platform.
  void shutDown() {
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
    if (link_) {
      link_->stop();
      onQueue([&] { link_.reset(); });
    }
    onMain([&] {
      share_.reset();
      platform_.reset();
    });
  }

  // The browser keeps its profile in a temporary folder short enough for its socket, whatever
  // TMPDIR the run was given.
  test::ShortTmpdirScope temporary_;
  SerialQueue main_{"main"};
  SystemClock systemClock_;
  std::unique_ptr<HeadlessPlatform> platform_;
  std::shared_ptr<ScreenShare> share_;
  std::atomic<bool> ticking_{true};
  std::thread ticker_;
  std::vector<Json> inbox_;
};

TEST_F(SharingThroughTheLink, APhoneWatchesControlsAndStopsAndThePillStopsTheNextSession) {
  if (ChromiumBrowser::installedExecutable().empty()) GTEST_SKIP() << "Chromium is not installed";
  if (!phoneAvailable()) GTEST_SKIP() << "aiortc is not installed for /usr/bin/python3";

  std::atomic<int> markerX{200};
  constexpr int side = 48;
  std::optional<std::string> browserError = onMain([&] {
    platform_ = std::make_unique<HeadlessPlatform>(HeadlessPlatform::Options{});
    platform_->screens.setScreens({HeadlessScreens::plainDisplay(1, Rect(0, 0, 1280, 720))});
    platform_->permissions.screenGranted = true;
    platform_->paintDisplays(main_.executor(), [&](DisplayID, double, int w, int h, uint8_t* bgra) {
      std::fill_n(bgra, size_t(w) * h * 4, uint8_t(30));
      int x0 = markerX.load(), y0 = h / 2 - side / 2;
      for (int y = y0; y < y0 + side; ++y)
        for (int x = x0; x < x0 + side && x < w; ++x) std::fill_n(bgra + (size_t(y) * w + x) * 4, 3, uint8_t(255));
    });
    ChromiumOptions options;
    // Peer connections on loopback alone: plain addresses, the loopback interface allowed.
    options.extraArguments = {"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"};
    auto error = platform_->useChromium(main_.executor(), options);
    if (!error) share_ = std::make_shared<ScreenShare>(platform_->platform(), main_.executor(), systemClock_);
    return error;
  });
  ASSERT_FALSE(browserError) << *browserError;

  startRelay();
  makeLink();
  link_->setScreen(share_);
  link_->setScreenEnabled(true);
  up();
  auto phone = pairPhone({"screen_view", "screen_control"});
  startTicking();

  // The phone starts a session with control; the Mac offers with the relay's TURN servers.
  const std::string sid = "0f8e2d4c-6b1a-4c3d-9e5f-7a8b9c0d1e2f";
  command(*phone, "screen.start", {{"session_id", sid}, {"control", true}}, true);
  Json ack = await(*phone, ackOf("screen.start"), 15);
  ASSERT_EQ(ack["body"]["status"], "accepted") << ack.dump();
  Json offer = await(*phone, screenEvent(sid, "offer"), 45)["body"];
  ASSERT_TRUE(offer.is_object()) << "no offer reached the phone";
  // The sharing page started the browser.
  const std::filesystem::path profile =
      onMain([&] { return ChromiumBrowserTestAccess::profileFolder(*platform_->browsers->current()); });
  EXPECT_EQ(offer["sdp"].get<std::string>().rfind("v=0", 0), 0u);
  EXPECT_EQ(offer["gen"], 0);
  EXPECT_EQ(offer["control"], true);
  EXPECT_EQ(offer["display_id"], "1");
  ASSERT_EQ(offer["displays"].size(), 1u);
  const Json& ice = offer["ice_servers"];
  ASSERT_EQ(ice.size(), 2u) << ice.dump();
  EXPECT_TRUE(ice[1]["username"].get<std::string>().ends_with(":" + kUser)) << ice.dump();

  auto answer = phone->ask({{"op", "screen_answer"}, {"sdp", offer["sdp"]}, {"ice_servers", ice}});
  ASSERT_TRUE(answer.contains("answer")) << answer.dump();
  command(*phone, "screen.answer", {{"session_id", sid}, {"gen", 0}, {"sdp", answer["answer"]}});
  EXPECT_EQ(await(*phone, ackOf("screen.answer"), 15)["body"]["status"], "accepted");

  // The picture the phone decodes shows the marker where it was painted, and follows it.
  auto markerAt = [&](int x) {
    markerX = x;
    const double want = (x + side / 2.0) / 1280;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Json m = phone->ask({{"op", "screen_state"}})["marker"];
      if (m.is_object()) {
        double w = m["w"], h = m["h"], fx = m["x"], fy = m["y"];
        if (fx >= 0 && std::abs(fx / w - want) < 0.02 && std::abs(fy / h - 0.5) < 0.03) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  EXPECT_TRUE(markerAt(200)) << "no decoded frame showed the marker at 200";
  EXPECT_TRUE(markerAt(900)) << "no decoded frame showed the marker at 900";
  // Those frames went to the encoder without a canvas: the browser has the generator, and
  // the canvas path would cost the frame rate on few cores.
  EXPECT_EQ(pageValue("return track instanceof MediaStreamTrackGenerator && writer !== null"), Json(true));
  // The answer the page applied bounds the sender's bitrate on every video codec, whether
  // the phone gave the codec parameters (H.264) or none (VP8).
  const Json applied = pageValue("return pc.remoteDescription.sdp");
  ASSERT_TRUE(applied.is_string());
  const std::string sdp = applied.get<std::string>();
  std::set<std::string> codecs;
  for (const char* codec : {"H264", "VP8"}) {
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find(std::string(" ") + codec + "/");
      if (line.rfind("a=rtpmap:", 0) != 0 || at == std::string::npos) continue;
      const std::string fmtp = "a=fmtp:" + line.substr(9, at - 9) + " ";
      auto found = sdp.find(fmtp);
      ASSERT_NE(found, std::string::npos) << line;
      std::string params = sdp.substr(found, sdp.find('\r', found) - found);
      for (const char* bound :
           {"x-google-min-bitrate=1500", "x-google-start-bitrate=4000", "x-google-max-bitrate=6000"})
        EXPECT_NE(params.find(bound), std::string::npos) << params;
      codecs.insert(codec);
    }
  }
  EXPECT_EQ(codecs, (std::set<std::string>{"H264", "VP8"})) << sdp;
  // The page's peer connection took the relay's TURN credentials.
  bool authenticated = false;
  const Json relayState = control({{"op", "state"}});
  for (const auto& a : relayState["allocations"])
    authenticated = authenticated || (a["username"] == ice[1]["username"] && a["integrity"] == true);
  EXPECT_TRUE(authenticated) << "the relay saw no TURN allocation signed with the credential it issued: "
                             << relayState["allocations"].dump();

  // Input on the "input" channel arrives as the exact synthetic events.
  auto channels = [&] { return phone->ask({{"op", "screen_state"}})["channels"]; };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channels() != Json::array({"input", "meta"}) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(channels(), Json::array({"input", "meta"}));
  onMain([&] { platform_->input.take(); });
  for (const char* text : {R"({"t":"click","x":0.5,"y":0.25,"b":0,"n":1})", R"({"t":"key","k":"a","m":["cmd"]})",
                           R"({"t":"text","s":"hé"})"})
    phone->ask({{"op", "screen_send"}, {"text", text}});
  std::vector<ScreenSynth> got;
  ASSERT_TRUE(mainUntil(
      [&] {
        for (auto& p : platform_->input.take()) got.push_back(p.event);
        return got.size() >= 8;
      },
      10));
  Point p{640, 180};
  std::vector<ScreenSynth> want = {
      ScreenSynth::mouse(ScreenEventType::mouseMoved, p, ScreenMouseButton::left, 0),
      ScreenSynth::mouse(ScreenEventType::leftMouseDown, p, ScreenMouseButton::left, 1),
      ScreenSynth::mouse(ScreenEventType::leftMouseUp, p, ScreenMouseButton::left, 1),
      ScreenSynth::key(55, true, ScreenFlag::command),
      ScreenSynth::key(0, true, ScreenFlag::command),
      ScreenSynth::key(0, false, ScreenFlag::command),
      ScreenSynth::key(55, false, 0),
      ScreenSynth::text("hé"),
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(onMain([&] {
              auto& pills = ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share_));
              return pills.size() == 1 ? pills[0].label->text() : std::string("pills: ") + std::to_string(pills.size());
            }),
            "Test Phone is controlling this Mac");

  // The phone stops: the Mac tells it so and keeps nothing of the session.
  command(*phone, "screen.stop", {{"session_id", sid}});
  EXPECT_EQ(await(*phone, ackOf("screen.stop"), 15)["body"]["status"], "accepted");
  EXPECT_EQ(await(*phone, screenEvent(sid, "ended"), 15)["body"]["reason"], "stopped_on_phone");
  EXPECT_TRUE(mainUntil(
      [&] {
        return !ScreenShareTestAccess::sessionId(*share_) &&
               ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share_)).empty() &&
               platform_->displayStreams->openCount() == 0;
      },
      10));
  phone->ask({{"op", "screen_close"}});

  // The next session ends with the pill's Stop button.
  const std::string sid2 = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
  command(*phone, "screen.start", {{"session_id", sid2}, {"control", false}}, true);
  ASSERT_EQ(await(*phone, ackOf("screen.start"), 15)["body"]["status"], "accepted");
  ASSERT_TRUE(await(*phone, screenEvent(sid2, "offer"), 45).is_object());
  ASSERT_TRUE(
      mainUntil([&] { return ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share_)).size() == 1; }, 5));
  EXPECT_EQ(
      onMain([&] { return ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share_))[0].label->text(); }),
      "Test Phone is viewing this Mac");
  onMain([&] { ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share_))[0].button->mouseUp({}); });
  EXPECT_EQ(await(*phone, screenEvent(sid2, "ended"), 15)["body"]["reason"], "stopped_on_mac");
  EXPECT_TRUE(mainUntil(
      [&] {
        return !ScreenShareTestAccess::sessionId(*share_) &&
               ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share_)).empty() &&
               platform_->displayStreams->openCount() == 0;
      },
      10));

  // A session whose answer the link acknowledged.
  auto answered = [&](const std::string& sid, bool control) {
    phone->ask({{"op", "screen_close"}});
    command(*phone, "screen.start", {{"session_id", sid}, {"control", control}}, true);
    ASSERT_EQ(await(*phone, ackOf("screen.start"), 15)["body"]["status"], "accepted");
    Json offer = await(*phone, screenEvent(sid, "offer"), 45)["body"];
    ASSERT_TRUE(offer.is_object()) << "no offer for " << sid;
    auto answer = phone->ask({{"op", "screen_answer"}, {"sdp", offer["sdp"]}, {"ice_servers", offer["ice_servers"]}});
    ASSERT_TRUE(answer.contains("answer")) << answer.dump();
    command(*phone, "screen.answer", {{"session_id", sid}, {"gen", 0}, {"sdp", answer["answer"]}});
    ASSERT_EQ(await(*phone, ackOf("screen.answer"), 15)["body"]["status"], "accepted");
  };
  auto collect = [&] {
    for (auto& p : platform_->input.take()) got.push_back(p.event);
  };
  // The phone presses the left button once both channels are open, and keeps it down.
  auto holdButton = [&] {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (channels() != Json::array({"input", "meta"}) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(channels(), Json::array({"input", "meta"}));
    onMain([&] { platform_->input.take(); });
    phone->ask({{"op", "screen_send"}, {"text", R"({"t":"down","x":0.5,"y":0.5,"b":0})"}});
    got.clear();
    ASSERT_TRUE(mainUntil(
        [&] {
          collect();
          return !got.empty() && got.back() == ScreenSynth::mouse(ScreenEventType::leftMouseDown, Point{640, 360},
                                                                  ScreenMouseButton::left, 1);
        },
        10))
        << "the button press did not arrive";
  };
  // The session ends as a lost connection, the held button is released and nothing of the
  // session stays.
  auto lostAndReleased = [&](const std::string& sid) {
    EXPECT_EQ(await(*phone, screenEvent(sid, "ended"), 15)["body"]["reason"], "connection_lost");
    got.clear();
    EXPECT_TRUE(mainUntil(
        [&] {
          collect();
          return !ScreenShareTestAccess::sessionId(*share_) &&
                 ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share_)).empty() &&
                 platform_->displayStreams->openCount() == 0 && !got.empty();
        },
        10));
    EXPECT_EQ(got, (std::vector<ScreenSynth>{
                       ScreenSynth::mouse(ScreenEventType::leftMouseUp, Point{640, 360}, ScreenMouseButton::left, 1)}));
  };

  // The browser dies mid-session while the phone holds the left button.
  const std::string sid3 = "7c6d5e4f-3a2b-4c1d-8e9f-0a1b2c3d4e5f";
  ASSERT_NO_FATAL_FAILURE(answered(sid3, true));
  ASSERT_NO_FATAL_FAILURE(holdButton());
  const int browserPid = onMain([&] { return platform_->browsers->current()->pid(); });
  ASSERT_EQ(::kill(browserPid, SIGKILL), 0);
  lostAndReleased(sid3);
  EXPECT_TRUE(onMain([&] { return platform_->application.activities().back().ended; }));

  // The next session's page starts a new browser.
  phone->ask({{"op", "screen_close"}});
  const std::string sid4 = "8d7e6f5a-4b3c-4d2e-9f0a-1b2c3d4e5f60";
  command(*phone, "screen.start", {{"session_id", sid4}, {"control", false}}, true);
  ASSERT_EQ(await(*phone, ackOf("screen.start"), 15)["body"]["status"], "accepted");
  ASSERT_TRUE(await(*phone, screenEvent(sid4, "offer"), 45).is_object()) << "no offer after the browser died";
  const std::filesystem::path profile2 =
      onMain([&] { return ChromiumBrowserTestAccess::profileFolder(*platform_->browsers->current()); });
  EXPECT_NE(onMain([&] { return platform_->browsers->current()->pid(); }), browserPid);
  command(*phone, "screen.stop", {{"session_id", sid4}});
  EXPECT_EQ(await(*phone, screenEvent(sid4, "ended"), 15)["body"]["reason"], "stopped_on_phone");

  // The page's renderers die while the browser lives, the phone holding the button: the
  // same end as the browser's death, and the browser stays.
  const std::string sid5 = "9e8f7a6b-5c4d-4e3f-8a1b-2c3d4e5f6a7b";
  ASSERT_NO_FATAL_FAILURE(answered(sid5, true));
  ASSERT_NO_FATAL_FAILURE(holdButton());
  const int browser5 = onMain([&] { return platform_->browsers->current()->pid(); });
  const std::vector<int> renderers = test::browserProcesses(profile2, "renderer");
  ASSERT_FALSE(renderers.empty());
  for (int pid : renderers) ::kill(pid, SIGKILL);
  lostAndReleased(sid5);
  EXPECT_EQ(onMain([&] { return platform_->browsers->current()->pid(); }), browser5);

  // The browser dies just after the phone's answer is acknowledged, while the page may still
  // be applying it: the session ends as a lost connection, never as an error.
  const std::string sid6 = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
  ASSERT_NO_FATAL_FAILURE(answered(sid6, false));
  ASSERT_EQ(::kill(browser5, SIGKILL), 0);
  EXPECT_EQ(await(*phone, screenEvent(sid6, "ended"), 15)["body"]["reason"], "connection_lost");
  EXPECT_TRUE(mainUntil(
      [&] {
        return !ScreenShareTestAccess::sessionId(*share_) &&
               ScreenPillsTestAccess::pills(ScreenShareTestAccess::pills(*share_)).empty() &&
               platform_->displayStreams->openCount() == 0;
      },
      10));

  // Nothing of either browser outlives the platform.
  shutDown();
  EXPECT_FALSE(std::filesystem::exists(profile2));
  EXPECT_FALSE(browserRunsWith(profile2)) << "a browser process survived";
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_FALSE(browserRunsWith(profile)) << "a browser process survived";
}

}  // namespace
}  // namespace qv::share
