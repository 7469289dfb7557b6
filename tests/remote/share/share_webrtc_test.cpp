// A desktop session end to end: the sharing page runs in a real headless Chromium and an
// independent phone, aiortc under Debian's Python, answers its offer on loopback, decodes
// the video and sends input on the "input" channel. The test plays the phone link's part
// through the media interface.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "native/base/asio_executor.h"
#include "native/platform/chromium/chromium_browser.h"
#include "native/platform/headless/headless_platform.h"
#include "native/remote/share/screen_host.h"
#include "native/remote/share/screen_pills.h"
#include "native/remote/share/screen_share.h"
#include "tests/support/line_child.h"

extern char** environ;

namespace qv::share {
namespace {

// The phone speaks JSON lines on its standard input and output.
using Phone = qv::test::LineChild;

bool phoneAvailable() { return ::system("/usr/bin/python3 -c 'import aiortc, numpy' >/dev/null 2>&1") == 0; }

TEST(ScreenShareWebRTC, APhoneWatchesControlsAndIsStopped) {
  if (ChromiumBrowser::installedExecutable().empty()) GTEST_SKIP() << "Chromium is not installed";
  if (!phoneAvailable()) GTEST_SKIP() << "aiortc is not installed for /usr/bin/python3";

  EventLoop loop;
  SystemClock clock;
  auto runUntil = [&](const std::function<bool()>& done, double seconds) {
    if (done()) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool met = false;
    auto check = loop.executor().repeat(0.01, [&] {
      if (done()) met = true;
      if (met || std::chrono::steady_clock::now() >= deadline) loop.stop();
    });
    loop.run();
    check.cancel();
    return met;
  };

  HeadlessPlatform platform{HeadlessPlatform::Options{}};
  platform.screens.setScreens({HeadlessScreens::plainDisplay(1, Rect(0, 0, 1280, 720))});
  platform.permissions.screenGranted = true;
  std::atomic<int> markerX{200};
  constexpr int side = 48;
  platform.paintDisplays(loop.executor(), [&](DisplayID, double, int w, int h, uint8_t* bgra) {
    std::fill_n(bgra, size_t(w) * h * 4, uint8_t(30));
    int x0 = markerX.load(), y0 = h / 2 - side / 2;
    for (int y = y0; y < y0 + side; ++y)
      for (int x = x0; x < x0 + side && x < w; ++x) std::fill_n(bgra + (size_t(y) * w + x) * 4, 3, uint8_t(255));
  });
  ChromiumOptions options;
  // Peer connections on loopback alone: plain addresses, the loopback interface allowed.
  options.extraArguments = {"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"};
  auto browserError = platform.useChromium(loop.executor(), options);
  ASSERT_FALSE(browserError) << *browserError;

  auto share = std::make_unique<ScreenShare>(platform.platform(), loop.executor(), clock);
  std::vector<ScreenMediaEvent> events;
  share->setOnEvent([&](const ScreenMediaEvent& e) { events.push_back(e); });
  EXPECT_EQ(share->preflight(), (ScreenPreflight{true, true, true}));

  const std::string sid = "0f8e2d4c-6b1a-4c3d-9e5f-7a8b9c0d1e2f";
  std::optional<ScreenMediaResult> started;
  share->start({sid, std::nullopt, 1920, true, {}, "Test Phone"}, [&](ScreenMediaResult r) { started = r; });
  ASSERT_TRUE(runUntil([&] { return started.has_value(); }, 40));
  ASSERT_TRUE(std::holds_alternative<ScreenOffer>(*started)) << std::get<ScreenMediaError>(*started).code;
  const ScreenOffer& offer = std::get<ScreenOffer>(*started);
  EXPECT_EQ(offer.sdp.rfind("v=0", 0), 0u);
  EXPECT_NE(offer.sdp.find("m=application"), std::string::npos);

  Phone phone({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/remote/share/screen_phone.py"});
  std::vector<Json> seen;
  std::set<std::string> channels;
  auto waitFor = [&](const std::function<bool(const Json&)>& match, double seconds) {
    return runUntil(
        [&] {
          for (auto& line : phone.lines()) {
            if (line.contains("channel")) channels.insert(line.value("channel", ""));
            seen.push_back(line);
          }
          for (const auto& line : seen)
            if (match(line)) return true;
          return false;
        },
        seconds);
  };
  phone.send({{"offer", offer.sdp}});
  ASSERT_TRUE(waitFor([](const Json& l) { return l.contains("answer"); }, 20));
  std::string answer;
  for (const auto& l : seen)
    if (l.contains("answer")) answer = l["answer"];
  std::optional<bool> applied;
  share->answer(sid, answer, [&](bool ok) { applied = ok; });
  ASSERT_TRUE(runUntil([&] { return applied.has_value(); }, 10));
  ASSERT_TRUE(*applied);

  // The picture the phone decodes shows the marker where it was painted, and follows it.
  auto markerAt = [&](int x) {
    seen.clear();
    markerX = x;
    double want = (x + side / 2.0) / 1280;
    return waitFor(
        [&](const Json& l) {
          if (!l.contains("frame")) return false;
          const Json& f = l["frame"];
          double w = f["w"], h = f["h"], fx = f["x"], fy = f["y"];
          return fx >= 0 && std::abs(fx / w - want) < 0.02 && std::abs(fy / h - 0.5) < 0.03;
        },
        30);
  };
  EXPECT_TRUE(markerAt(200)) << "no decoded frame showed the marker at 200";
  EXPECT_TRUE(markerAt(900)) << "no decoded frame showed the marker at 900";
  bool connected = false;
  for (const auto& e : events)
    connected =
        connected || e == ScreenMediaEvent::ice(sid, "connected") || e == ScreenMediaEvent::ice(sid, "completed");
  EXPECT_TRUE(connected);

  // Input on the "input" channel arrives as the exact synthetic events.
  ASSERT_TRUE(waitFor([&](const Json&) { return channels.count("input") && channels.count("meta"); }, 10));
  platform.input.take();
  phone.send({{"send", R"({"t":"click","x":0.5,"y":0.25,"b":0,"n":1})"}});
  phone.send({{"send", R"({"t":"key","k":"a","m":["cmd"]})"}});
  phone.send({{"send", R"({"t":"text","s":"hé"})"}});
  std::vector<ScreenSynth> got;
  ASSERT_TRUE(runUntil(
      [&] {
        for (auto& p : platform.input.take()) got.push_back(p.event);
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
  EXPECT_NE(std::find(events.begin(), events.end(), ScreenMediaEvent::activity(sid)), events.end());

  // The pill shows the phone in control; its Stop ends the session through the link.
  ASSERT_EQ(share->pills().pills().size(), 1u);
  EXPECT_EQ(share->pills().pills()[0].label->text(), "Test Phone is controlling this Mac");
  share->setOnEvent([&](const ScreenMediaEvent& e) {
    if (e == ScreenMediaEvent::stopPressed()) share->stop(sid);
  });
  share->pills().pills()[0].button->mouseUp({});
  ASSERT_TRUE(runUntil([&] { return !share->sessionId(); }, 5));
  EXPECT_TRUE(share->pills().pills().empty());
  EXPECT_EQ(platform.displayStreams->openCount(), 0u);

  phone.send({{"quit", true}});
  share.reset();
  // Nothing of the browser outlives the session's platform.
  std::filesystem::path profile = platform.browser->profileFolder();
  platform.chromiumWebViews.reset();
  platform.browser.reset();
  EXPECT_FALSE(std::filesystem::exists(profile));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline.find(profile.string()), std::string::npos) << "a browser process survived";
  }
}

}  // namespace
}  // namespace qv::share
