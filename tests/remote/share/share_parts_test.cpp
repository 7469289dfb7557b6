// The pieces of the sharing host on their own: the frame store's held requests and the
// capture's JPEG frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "native/base/json.h"
#include "native/platform/headless/headless_display_streams.h"
#include "native/platform/headless/headless_web_view.h"
#include "native/platform/jpeg.h"
#include "native/remote/share/screen_capture.h"
#include "native/remote/share/screen_frame_store.h"
#include "tests/support/manual_executor.h"
#include "tests/support/thread_failures.h"

namespace qv::share {
namespace {

// ---- frame store ----

struct RecordingTask final : URLSchemeTask {
  explicit RecordingTask(std::string url) : url(std::move(url)) {}
  const std::string& requestURL() const override { return url; }
  // The status stays 0 until a response arrives, so a request still held can be told from one
  // answered with any HTTP status.
  void didReceiveResponse(int s, std::map<std::string, std::string> h) override {
    status = s;
    headers = std::move(h);
  }
  void didReceiveData(std::string d) override { body += d; }
  // Counted rather than flagged, so that a request answered twice, say by a new frame and again by
  // its timeout, shows up as 2.
  void didFinish() override { ++finishes; }
  std::string url;
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  int finishes = 0;
};

// Members are built in this order and destroyed in reverse: the executor needs the clock, and the
// store and the view need the executor. Work posted to main waits until a test calls runUntilIdle
// or advance.
struct StoreFixture {
  ManualClock clock;
  ManualExecutor main{clock};
  std::shared_ptr<ScreenFrameStore> store = std::make_shared<ScreenFrameStore>(main);
  HeadlessWebView view{WebViewConfiguration{}, main, nullptr};

  // Hands back the very task the store was given, so the test can read a reply that comes later or
  // cancel the request with the same object.
  std::shared_ptr<RecordingTask> ask(const std::string& url) {
    auto task = std::make_shared<RecordingTask>(url);
    store->startURLSchemeTask(view, task);
    return task;
  }
};

TEST(ScreenFrameStoreTest, AnswersAtOnceOrHoldsUntilANewerFrameOrOneSecond) {
  StoreFixture f;
  f.store->reset(true);
  f.main.runUntilIdle();
  auto first = f.ask("qvscreen://frame?after=0");  // before any frame: held
  EXPECT_EQ(first->finishes, 0);
  // The held request is answered from main, so the reply is there only after the executor has run.
  // The first frame after a reset has number 1.
  f.store->put("A");
  f.main.runUntilIdle();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->headers["X-Frame"], "1");
  EXPECT_EQ(first->headers["Content-Type"], "image/jpeg");
  EXPECT_EQ(first->headers["Cache-Control"], "no-store");
  EXPECT_EQ(first->body, "A");

  // The numbers read here are 0, 0 and -4, all below the current frame 1, so each reply is
  // complete before main runs. The last URL also shows that a path after the host does not matter.
  for (const char* url : {"qvscreen://frame", "qvscreen://frame?after=x", "qvscreen://frame/longer?after=-4"}) {
    auto t = f.ask(url);
    EXPECT_EQ(t->status, 200) << url;
    EXPECT_EQ(t->body, "A") << url;
  }

  // Both ask for something newer than frame 1, which is still current, so both wait, and a single
  // put has to release them together.
  auto a = f.ask("qvscreen://frame?after=1"), b = f.ask("qvscreen://frame?x=2&after=1");
  EXPECT_EQ(a->finishes + b->finishes, 0);
  f.store->put("B");
  f.main.runUntilIdle();
  for (auto& t : {a, b}) {
    EXPECT_EQ(t->headers["X-Frame"], "2");
    EXPECT_EQ(t->body, "B");
    EXPECT_EQ(t->finishes, 1);
  }

  // Frame 2 is not newer than 2, so the request is held. The clock stops at 0.9 s, inside the
  // one-second hold, and then at 1.1 s, just past it.
  auto still = f.ask("qvscreen://frame?after=2");
  f.main.advance(0.9);
  EXPECT_EQ(still->finishes, 0);
  f.main.advance(0.2);
  EXPECT_EQ(still->status, 200);  // the same frame again
  EXPECT_EQ(still->headers["X-Frame"], "2");
  EXPECT_EQ(still->finishes, 1);

  // No frame 9 exists, so only the timeout could answer this one. Advancing 2 s goes well past it
  // and shows that a cancelled task is never touched again.
  auto stopped = f.ask("qvscreen://frame?after=9");
  f.store->stopURLSchemeTask(f.view, stopped);
  f.main.advance(2);
  EXPECT_EQ(stopped->finishes, 0);

  // An unknown host is refused at once instead of being held, even though its number 0 is below
  // the current frame.
  auto other = f.ask("qvscreen://other?after=0");
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->headers["X-Frame"], "0");
  EXPECT_TRUE(other->body.empty());
}

TEST(ScreenFrameStoreTest, ClosedStoreDiscardsFramesAndResetRenumbers) {
  StoreFixture f;
  f.store->put("ignored");  // closed from the start
  // With no frame to send, the hold runs out into an empty 204, which carries no content type.
  auto held = f.ask("qvscreen://frame?after=0");
  f.main.advance(1.1);
  EXPECT_EQ(held->status, 204);
  EXPECT_EQ(held->headers["X-Frame"], "0");
  EXPECT_EQ(held->headers.count("Content-Type"), 0u);

  f.store->reset(true);
  f.main.runUntilIdle();
  f.store->put("1");
  f.store->put("2");
  f.main.runUntilIdle();
  auto dropped = f.ask("qvscreen://frame?after=2");
  f.store->reset(false);  // drops the held request unanswered
  // Twice the hold time, so a timeout left over from before the reset would have fired by now.
  f.main.advance(2);
  EXPECT_EQ(dropped->finishes, 0);

  f.store->reset(true);
  f.main.runUntilIdle();
  f.store->put("again");
  f.main.runUntilIdle();
  // 50 is above the only frame, so the request waits out its second and then gets frame 1. The
  // number shows that counting began again, since the store had reached 2 before the resets.
  auto late = f.ask("qvscreen://frame?after=50");  // an old page's number
  f.main.advance(1.1);
  EXPECT_EQ(late->headers["X-Frame"], "1");
  EXPECT_EQ(late->body, "again");
}

TEST(ScreenFrameStoreTest, ItsPostedWorkDoesNotKeepItAlive) {
  StoreFixture f;
  f.store->reset(true);
  f.store->put("frame");  // posts its wake-up to main
  std::weak_ptr<ScreenFrameStore> weak = f.store;
  // This drops the fixture's pointer and is not the store's own reset. Main has not run since the
  // put, so a strong reference in the queued work would keep the weak pointer alive.
  f.store.reset();
  EXPECT_TRUE(weak.expired());
  // The queued work now runs with its store gone and has to cope with that.
  f.main.runUntilIdle();
}

// One leading sign is accepted, while a space, a second sign or trailing text makes the value 0.
// The first "after" wins, and whatever follows a "#" is not part of the query.
TEST(ScreenFrameStoreTest, ReadsTheAfterItem) {
  struct Case {
    const char* url;
    int64_t after;
  } cases[] = {{"qvscreen://frame?after=12", 12},       {"qvscreen://frame?after=-3", -3},
               {"qvscreen://frame?after=+7", 7},        {"qvscreen://frame?after= 7", 0},
               {"qvscreen://frame?after=7x", 0},        {"qvscreen://frame?after", 0},
               {"qvscreen://frame?after=+-2", 0},       {"qvscreen://frame", 0},
               {"qvscreen://frame?b=1&after=4", 4},     {"qvscreen://frame?after=1&after=2", 1},
               {"qvscreen://frame?after=1#after=2", 1}, {"qvscreen://frame#?after=5", 0}};
  for (const auto& c : cases) EXPECT_EQ(ScreenFrameStore::afterOf(c.url), c.after) << c.url;
  struct HostCase {
    const char* url;
    // Empty when the URL has no "//", or when its authority is blank or holds a user, a port or a
    // backslash.
    std::optional<std::string> host;
  } hosts[] = {{"qvscreen://frame/x?after=1", "frame"}, {"qvscreen://frame", "frame"},
               {"qvscreen:frame", std::nullopt},        {"qvscreen:///frame", std::nullopt},
               {"qvscreen://a@frame", std::nullopt},    {"qvscreen://frame:1", std::nullopt},
               {"qvscreen://fr\\ame", std::nullopt}};
  for (const auto& c : hosts) EXPECT_EQ(ScreenFrameStore::hostOf(c.url), c.host) << c.url;
}

// ---- capture ----

TEST(ScreenCaptureTest, EncodesEachPaintedFrameAsAJpegOfTheScene) {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessDisplayStreams streams(main);
  auto store = std::make_shared<ScreenFrameStore>(main);
  store->reset(true);
  // Passing main as the last argument puts the encoding on the manual executor too, so the test
  // controls when a frame is ready.
  auto capture = std::make_shared<ScreenCapture>(store, &streams, main, &main);
  // Stays empty until the callback runs, which keeps "never reported" apart from "failed".
  std::optional<bool> started;
  capture->start(7, 640, 360, [&](const ScreenCapture::Started& s) { started = s.ok(); });
  main.runUntilIdle();
  ASSERT_EQ(started, true);
  ASSERT_EQ(streams.opened().size(), 1u);
  EXPECT_EQ(streams.opened()[0].fps, 30);
  // One frame interval at 30 fps is about 33.3 ms; the extra millisecond carries the clock past it
  // despite rounding.
  main.advance(1.0 / 30 + 0.001);
  auto frame = store->current();
  ASSERT_TRUE(frame);
  auto image = decodeJpeg({reinterpret_cast<const uint8_t*>(frame->data->data()), frame->data->size()});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 640);
  EXPECT_EQ(image->height, 360);
  // Reads the first of a pixel's four bytes: (600, 180) in a 640-wide image is at (180 * 640 +
  // 600) * 4 = 463200.
  auto at = [&](int x, int y) { return image->pixels[(size_t(y) * image->width + x) * 4]; };
  int marker = HeadlessDisplayStreams::markerX(0, 640) + HeadlessDisplayStreams::markerSize / 2;
  // Loose bounds, because JPEG is lossy and the painted values do not come back exactly.
  EXPECT_GT(at(marker, 180), 200);
  EXPECT_LT(at(600, 180), 80);

  // Stopped: later frames and a later end of the stream are not seen.
  int ended = 0;
  capture->onStopped = [&] { ++ended; };
  capture->stop();
  int64_t n = store->current()->n;
  streams.paintAll();
  streams.endAll();
  EXPECT_EQ(store->current()->n, n);
  EXPECT_EQ(ended, 0);
}

TEST(ScreenCaptureTest, FramesArriveAndAreEncodedOnTheCapturesOwnQueue) {
  ManualClock clock;
  ManualExecutor main{clock};
  std::mutex lock;
  std::set<std::thread::id> painters;
  HeadlessDisplayStreams streams(main, [&](DisplayID, double, int w, int h, uint8_t* bgra) {
    std::fill_n(bgra, size_t(w) * h * 4, uint8_t(90));
    // The painter runs on another thread than the one that reads the set at the end.
    std::lock_guard guard(lock);
    painters.insert(std::this_thread::get_id());
  });
  auto store = std::make_shared<ScreenFrameStore>(main);
  store->reset(true);
  // Without the last argument the capture makes a thread of its own.
  auto capture = std::make_shared<ScreenCapture>(store, &streams, main);
  std::optional<bool> started;
  capture->start(1, 320, 180, [&](const ScreenCapture::Started& s) { started = s.ok(); });
  main.runUntilIdle();
  ASSERT_EQ(started, true);
  // Main does not run meanwhile: the frames come and are encoded without it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits on real time, as the manual clock stands still here. Three frames are needed for the
  // single painter thread below to mean anything.
  while (!(store->current() && store->current()->n >= 3) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(store->current() && store->current()->n >= 3) << "no frames within 10 s without the main queue";
  capture->stop();
  capture.reset();
  // Taken only once the capture is gone, so this thread does not hold the lock while a painter may
  // still want it.
  std::lock_guard guard(lock);
  EXPECT_EQ(painters.size(), 1u);
  // This thread is the one that runs main, so its absence shows that no frame was painted there.
  EXPECT_EQ(painters.count(std::this_thread::get_id()), 0u);
}

TEST(ScreenCaptureTest, FailsForARefusedDisplayOrAfterStop) {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessDisplayStreams streams(main);
  auto store = std::make_shared<ScreenFrameStore>(main);
  streams.refuse(9);
  // Each failure says why.
  std::vector<std::string> results;
  auto note = [&](const ScreenCapture::Started& s) { results.push_back(s ? "started" : s.error()); };
  auto refused = std::make_shared<ScreenCapture>(store, &streams, main, &main);
  refused->start(9, 640, 360, note);
  auto early = std::make_shared<ScreenCapture>(store, &streams, main, &main);
  early->stop();
  early->start(1, 640, 360, note);
  auto racing = std::make_shared<ScreenCapture>(store, &streams, main, &main);
  racing->start(1, 640, 360, note);
  // The start report needs main, which has not run yet, so the stop gets in first and the result
  // is "stopped".
  racing->stop();  // before the start report
  auto none = std::make_shared<ScreenCapture>(store, nullptr, main, &main);
  none->start(1, 640, 360, note);
  std::shared_ptr<ScreenCapture> threadless;
  {
    // Threads fail only while the capture is being constructed. The error is kept and comes out of
    // the later start, when threads can be made again.
    test::FailingThreads failing;
    threadless = std::make_shared<ScreenCapture>(store, &streams, main);
  }
  threadless->start(1, 640, 360, note);
  main.runUntilIdle();
  // Reported in no promised order.
  std::sort(results.begin(), results.end());
  // Five starts give five reports; "stopped" appears twice, for the capture stopped before its
  // start and the one stopped right after.
  EXPECT_EQ(results,
            (std::vector<std::string>{"a thread could not be made: Resource temporarily unavailable",
                                      "no display streams", "stopped", "stopped", "the display refused capture"}));
}

}  // namespace
}  // namespace qv::share
