// What the phone sees of a desktop session: the sharing host with its page in a headless
// Chromium streams a painted display to an aiortc phone on loopback (bench/sharing/phone.py),
// once at 1280x720 and once at 1920x1080. Prints one "name=value" a line: frames decoded per
// second, the frame gap p95, input (a "move" sent on the "input" channel) to synthetic event
// p50 and p95, the time from the start request to the first decoded frame, the longest stall
// after it, and the sender's own statistics. A measurement, not a test: it fails only when a run breaks.
//
// usage: bench_sharing [--seconds S] [--phone PATH]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/base/asio_executor.h"
#include "native/base/json.h"
#include "native/platform/headless/headless_platform.h"
#include "native/remote/share/screen_host.h"
#include "native/remote/share/screen_share.h"

// Bench owns a helper process, a headless platform and the share under test, and main drives it
// through two sessions on the same instances. Each session swaps the offer and answer between the
// share and the phone, has the phone count decoded frames and send moves, then reads the sender's
// statistics while the share is still running. Desktop paints the frames on the main queue, and
// TimedInput stamps the events that come back out. Latencies subtract the phone's times from times
// taken here, so both processes must read the same monotonic clock. A step that breaks throws
// Broken, which ends the run.
extern char** environ;

namespace qv::share {
namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The phone, spoken to in JSON lines over its standard input and output.
class Phone {
 public:
  explicit Phone(const std::string& script) {
    // Two one-way pipes: in carries requests to the child's standard input, out carries its
    // replies back. Close-on-exec keeps the original descriptors out of the child; the dup2 copies
    // at 0 and 1 do not inherit that flag and stay open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw Broken("no pipes for the phone");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string python = "/usr/bin/python3";
    std::vector<char*> argv{python.data(), const_cast<char*>(script.c_str()), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copies of the child's ends. While it held out[1], read() could not see
    // end of file after the phone exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw Broken("the phone did not start");
  }
  ~Phone() {
    // Closing the phone's input gives it end of file, its cue to leave. It then has about two
    // seconds, 100 polls of 20 ms, before it is killed.
    close(in_);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Zero means the child is still running. If the loop above already reaped it, this call
    // returns -1 and the kill is skipped, so no signal goes to a pid that is no longer ours.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(out_);
  }
  Json read(double seconds) {
    double deadline = now() + seconds;
    for (;;) {
      // The buffer is searched before the pipe is polled, because one chunk can hold several lines
      // or part of one. What follows the newline stays for the next call.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        auto value = parseJson(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!value) throw Broken("the phone wrote something that is not JSON");
        return *value;
      }
      double left = deadline - now();
      if (left <= 0) throw Broken("the phone did not answer in time");
      pollfd p{out_, POLLIN, 0};
      // The added millisecond rounds the wait up, so the last fraction before the deadline does
      // not turn into a busy loop of zero timeouts. A timeout or an interrupted poll goes round
      // again, and the deadline check above decides whether to give up.
      if (poll(&p, 1, int(left * 1000) + 1) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw Broken("the phone ended");
      buffer_.append(chunk, size_t(n));
    }
  }
  // Requests and replies pair up by order alone, with no id to match them. Each request must have
  // its one reply read before the next is sent, or later answers would be taken for the wrong
  // question.
  Json ask(const Json& request, double seconds) {
    std::string line = request.dump() + "\n";
    if (write(in_, line.data(), line.size()) != ssize_t(line.size())) throw Broken("the phone is gone");
    return read(seconds);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// Synthetic events are recorded with the moment they were posted.
class TimedInput final : public SyntheticInput {
 public:
  // The target process is ignored, so both routes land in the same list.
  bool postToProcess(pid_t, const SyntheticEvent& event) override { return postToSystem(event); }
  bool postToSystem(const SyntheticEvent& event) override {
    // Events are posted from another thread than the one calling take(). Reading the clock under
    // the lock also keeps the list in time order.
    std::lock_guard lock(mutex_);
    posted_.push_back({now(), event});
    return true;
  }
  std::vector<std::pair<double, SyntheticEvent>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(posted_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<double, SyntheticEvent>> posted_;
};

// A desktop: flat windows with lines of text-like words on a plain background, a square
// that crosses the screen every four seconds and a text window whose lines scroll by two
// pixels a frame.
class Desktop {
 public:
  void paint(double t, int w, int h, uint8_t* bgra) {
    // The still part is rebuilt only when the size changes; other frames copy it whole. The target
    // must therefore hold w * h * 4 bytes with no padding between rows.
    if (w != w_ || h != h_) still(w, h);
    std::copy(background_.begin(), background_.end(), bgra);
    // 60 pixels a second, which is two a frame at 30 frames a second. The offset goes into text()
    // as part of y, so the same glyphs move up instead of new ones being drawn.
    int scroll = int(std::lround(t * 60));
    int x0 = w / 16, y0 = h / 12, x1 = x0 + w / 3, y1 = y0 + h / 2;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        uint8_t v = text(x - x0, y - y0 + scroll) ? 30 : 252;
        // Three bytes set blue, green and red; the alpha of 255 copied from the background stays.
        std::fill_n(bgra + (size_t(y) * w + x) * 4, 3, v);
      }
    // The square grows with the height: 48 pixels at 720 lines, 72 at 1080. The loops below clip
    // it to the frame, so a position partly off the edge writes nothing outside the buffer.
    int side = std::max(32, h / 15);
    int mx = HeadlessDisplayStreams::markerX(t, w - side), my = h * 3 / 4;
    for (int y = my; y < std::min(h, my + side); ++y)
      for (int x = std::max(0, mx); x < std::min(w, mx + side); ++x) {
        uint8_t* p = bgra + (size_t(y) * w + x) * 4;
        p[0] = 40, p[1] = 200, p[2] = 255;
      }
  }

 private:
  // Rows 18 pixels apart with glyphs 7 pixels wide, in words of two to nine letters.
  static bool text(int x, int y) {
    // Both coordinates must be zero or more, since division and remainder of negatives would break
    // the grid. Example: x = 45, y = 20 gives row 1, gy 2, cell 6, gx 3, which is blank because gy
    // is below 3.
    int row = y / 18, gy = y % 18, cell = x / 7, gx = x % 7;
    if (gy < 3 || gy > 13 || gx > 4) return false;
    // Hashes of row and word, not random numbers, so a given spot looks the same in every frame.
    // The unsigned products are meant to wrap.
    unsigned hash = unsigned(row) * 2654435761u ^ unsigned(cell / 6) * 40503u;
    // Words start every 6 cells and fill the first 3 to 6 of them: hash % 4 == 1 draws cells 0 to
    // 3 and leaves 4 and 5 blank.
    if (cell % 6 >= 2 + int(hash % 4) * 1 + 1) return false;
    // A glyph is a left stem, one bar at the top, middle or bottom (gy 3, 8 or 13), and a right
    // and a middle stem that depend on two hash bits.
    unsigned glyph = (unsigned(cell) * 2246822519u ^ unsigned(row) * 3266489917u) >> 7;
    return gx == 0 || gy == 3 + int(glyph % 3) * 5 || (gx == 4 && (glyph & 8)) || (gx == 2 && (glyph & 16));
  }
  void still(int w, int h) {
    w_ = w, h_ = h;
    background_.assign(size_t(w) * h * 4, 255);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &background_[(size_t(y) * w + x) * 4];
        bool panel = x > w / 2 && x < w - 40 && y > 60 && y < h - 80;
        bool title = panel && y < 90;
        // The title test comes first, so text() sees y - 90 only when it is zero or more.
        uint8_t v = title ? 225 : panel ? (text(x, y - 90) && y > 100 ? 40 : 248) : 0;
        p[0] = panel ? v : 150, p[1] = panel ? v : 110, p[2] = panel ? v : 70;
      }
  }
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> background_;
};

// Nearest rank on a sorted copy: for 21 values and p = 95, ceil(19.95) - 1 = 19, the second
// largest. An empty list gives NaN, which fixed() prints as "nan".
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::ceil(p / 100 * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::string fixed(double v, int digits) {
  if (std::isnan(v)) return "nan";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

class Bench {
 private:
  template <class F>
  auto onMain(F f) {
    // The task lives on this stack and is posted by reference, which holds because get() blocks
    // until it has run. An exception in f is rethrown here. Calling this from the main queue
    // itself would deadlock, as the queue would wait for its own next task.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto future = task.get_future();
    main_.executor().post([&task] { task(); });
    return future.get();
  }

  void print(const std::string& name, const std::string& value) {
    std::printf("%s=%s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
  }

 public:
  Bench(const std::string& phoneScript, double seconds) : phone_(phoneScript), seconds_(seconds) {
    // The phone speaks first, unasked: its opening line carries the port. It has to be read here,
    // or it would be taken for the reply to the first request.
    stunPort_ = jsonInt(phone_.read(30), "port").value_or(0);
    if (!stunPort_) throw Broken("the phone has no STUN port");
    auto error = onMain([&]() -> std::optional<std::string> {
      platform_ = std::make_unique<HeadlessPlatform>(HeadlessPlatform::Options{});
      platform_->permissions.screenGranted = true;
      // Painted where the application paints them.
      platform_->paintDisplays(main_.executor(), [this](DisplayID, double t, int w, int h, uint8_t* bgra) {
        desktop_.paint(t, w, h, bgra);
      });
      ChromiumOptions options;
      // Peer connections on loopback alone: plain addresses, the loopback interface allowed.
      options.extraArguments = {"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns"};
      if (auto e = platform_->useChromium(main_.executor(), options)) return e;
      Platform platform = platform_->platform();
      // The share gets a plain pointer to the recorder in place of the platform's own input, so
      // input_ must outlive share_.
      platform.input = &input_;
      share_ = std::make_shared<ScreenShare>(platform, main_.executor(), clock_);
      return std::nullopt;
    });
    if (error) throw Broken("Chromium did not start: " + *error);
  }
  ~Bench() {
    // Both are released on the main queue, where they were made, and the share goes before the
    // platform it was built on.
    onMain([&] {
      share_.reset();
      platform_.reset();
    });
  }

  void session(int width, int height, const std::string& sid) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    onMain([&] { platform_->screens.setScreens({HeadlessScreens::plainDisplay(1, Rect(0, 0, width, height))}); });
    ScreenMediaStart start;
    start.sessionId = sid;
    start.maxWidth = 1920;
    start.control = true;
    start.phoneName = "Bench Phone";
    // What the relay hands out: its STUN, and its TURN, which refuses to relay.
    const std::string server = "127.0.0.1:" + std::to_string(stunPort_);
    start.iceServers = {Json{{"urls", Json::array({"stun:" + server})}},
                        Json{{"urls", Json::array({"turn:" + server + "?transport=udp"})},
                             {"username", "bench"},
                             {"credential", "bench"}}};

    const double started = now();
    // The promises outlive a wait that gives up.
    auto offered = std::make_shared<std::promise<ScreenMediaResult>>();
    share_->start(start, [offered](ScreenMediaResult r) { offered->set_value(std::move(r)); });
    auto offerFuture = offered->get_future();
    if (offerFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw Broken(size + ": no offer within 30 s");
    auto result = offerFuture.get();
    if (!result) throw Broken(size + ": the start failed: " + result.error().code);
    const double offerAt = now();
    const ScreenOffer& offer = *result;

    Json answer = phone_.ask({{"op", "answer"}, {"sdp", offer.sdp}}, 60);
    auto sdp = jsonString(answer, "answer");
    if (!sdp) throw Broken(size + ": the phone did not answer");
    auto applied = std::make_shared<std::promise<Result<void, ScreenMediaError>>>();
    share_->answer(sid, *sdp, [applied](Result<void, ScreenMediaError> r) { applied->set_value(std::move(r)); });
    auto appliedFuture = applied->get_future();
    if (appliedFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw Broken(size + ": the page did not apply the answer within 30 s");
    if (auto done = appliedFuture.get(); !done) throw Broken(size + ": the answer failed: " + done.error().code);
    const double answeredAt = now();

    // No frame at all is a figure too (a starved sender), not a broken run.
    Json first = phone_.ask({{"op", "first"}, {"timeout", 20}}, 60);
    // A missing time becomes NaN, carries through the subtractions below and prints as "nan".
    const double firstAt = first["at"].is_number() ? first["at"].get<double>() : NAN;
    // These names carry no size, so they are printed for one session only. Changing the 1280 in
    // main without changing the tests here would drop them.
    if (width == 1280) {
      print("offer_s", fixed(offerAt - started, 3));
      print("first_frame_s", fixed(firstAt - started, 3));
      print("first_frame_after_answer_s", fixed(firstAt - answeredAt, 3));
    }

    // Let the sender settle, then count. The stall after the first frame falls before the
    // counted window; it is a figure of its own.
    phone_.ask({{"op", "measure"}, {"seconds", std::min(1.0, seconds_)}}, 60);
    if (width == 1280) {
      Json gap = phone_.ask({{"op", "first_gap"}}, 60);
      print("first_gap_s", fixed(gap["gap"].is_number() ? gap["gap"].get<double>() : NAN, 3));
    }
    // Events from before the counted window are thrown away, because their positions could be
    // matched to moves of this one.
    input_.take();
    Json m = phone_.ask({{"op", "measure"}, {"seconds", seconds_}, {"input_every", 0.1}}, seconds_ + 90);
    // The last moves may still be on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto posted = input_.take();

    // Divided by the time the phone reports having measured, not the time it was asked for.
    double fps = double(jsonInt(m, "frames").value_or(0)) / m["seconds"].get<double>();
    print("fps_" + size, fixed(fps, 1));
    print("decoded_size_" + size,
          std::to_string(jsonInt(m, "w").value_or(0)) + "x" + std::to_string(jsonInt(m, "h").value_or(0)));
    if (width == 1280) {
      std::vector<double> gaps = m["gaps_ms"].get<std::vector<double>>();
      print("gap_p95_ms", fixed(percentile(gaps, 95), 1));
      // The n-th move lands at x = (0.1 + n / 2000) * width.
      std::vector<double> sent = m["sent"].get<std::vector<double>>();
      std::vector<double> latency;
      for (const auto& [at, event] : posted) {
        auto* mouse = std::get_if<SyntheticEvent::Mouse>(&event.value);
        if (!mouse) continue;
        // The position itself says which move it was: at width 1280, x = 160 gives (0.125 - 0.1) *
        // 2000 = 50. Neighbouring moves are 0.64 pixels apart, so a position cut to whole pixels
        // could match the wrong one. Results outside the sent list are dropped.
        long n = std::lround((mouse->position.x / width - 0.1) * 2000);
        if (n >= 0 && size_t(n) < sent.size()) latency.push_back((at - sent[size_t(n)]) * 1000);
      }
      print("input_p50_ms", fixed(percentile(latency, 50), 1));
      print("input_p95_ms", fixed(percentile(latency, 95), 1));
      print("input_delivered", std::to_string(latency.size()) + "/" + std::to_string(sent.size()));
    } else {
      std::vector<double> gaps = m["gaps_ms"].get<std::vector<double>>();
      print("gap_p95_ms_" + size, fixed(percentile(gaps, 95), 1));
    }
    // Read before the stop below, while the sender still exists in the page.
    senderStats(size);

    share_->stop(sid);
    phone_.ask({{"op", "close"}}, 30);
  }

 private:
  // The sender's outbound video statistics, read in the page.
  void senderStats(const std::string& size) {
    auto got = std::make_shared<std::promise<ScriptResult>>();
    onMain([&] {
      ScreenHost* host = share_->host();
      // Settling the promise here makes the wait below fail at once with a reason instead of
      // running its 10 seconds.
      if (!host) return got->set_value(Failure{std::string("no page")});
      // The codec's name is looked up after the loop, since its entry may come later in the report
      // than the stream that refers to it.
      host->call(R"JS(
        const out = {}, codecs = {};
        let codec = "";
        (await sender.getStats()).forEach((s) => {
          if (s.type === "codec") codecs[s.id] = s.mimeType;
          if (s.type === "outbound-rtp" && s.kind === "video") codec = s.codecId;
          if (s.type === "outbound-rtp" && s.kind === "video") Object.assign(out, {
            frames_encoded: s.framesEncoded, frames_sent: s.framesSent,
            quality_limitation: s.qualityLimitationReason, encoder: s.encoderImplementation || "unreported",
            target_bitrate: s.targetBitrate, encode_ms_per_frame: s.framesEncoded ?
              Math.round(s.totalEncodeTime * 1000 / s.framesEncoded * 10) / 10 : 0,
            encoded_size: (s.frameWidth || 0) + "x" + (s.frameHeight || 0),
            scalability_mode: s.scalabilityMode || "unreported"});
          if (s.type === "media-source" && s.kind === "video") out.source_frames = s.frames;
        });
        out.codec = codecs[codec] || "unreported";
        return out;)JS",
                 Json::object(), [got](const ScriptResult& r) { got->set_value(r); });
    });
    auto future = got->get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw Broken("no sender statistics");
    auto r = future.get();
    if (!r) throw Broken("no sender statistics: " + r.error());
    if (!*r || !(*r)->is_object()) throw Broken("no sender statistics: ");
    for (const auto& [key, value] : (*r)->items())
      print("sender_" + key + "_" + size, value.is_string() ? value.get<std::string>() : value.dump());
  }

  Phone phone_;
  double seconds_;
  int64_t stunPort_ = 0;
  // Declared before the platform and the share, so the queue, clock, painter and recorder are
  // destroyed after them.
  SerialQueue main_{"main"};
  SystemClock clock_;
  Desktop desktop_;
  TimedInput input_;
  std::unique_ptr<HeadlessPlatform> platform_;
  std::shared_ptr<ScreenShare> share_;
};

}  // namespace
}  // namespace qv::share

int main(int argc, char** argv) {
  double seconds = 5;
  std::string phone = "bench/sharing/phone.py";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--seconds")
      seconds = std::max(0.5, std::atof(argv[i + 1]));
    else if (arg == "--phone")
      phone = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: bench_sharing [--seconds S] [--phone PATH]\n");
      return 2;
    }
  }
  try {
    // One Bench serves both sizes, so the second session meets a phone and a browser that are
    // already running.
    qv::share::Bench bench(phone, seconds);
    bench.session(1280, 720, "0f8e2d4c-6b1a-4c3d-9e5f-7a8b9c0d1e2f");
    bench.session(1920, 1080, "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sharing: %s\n", e.what());
    return 1;
  }
  return 0;
}
