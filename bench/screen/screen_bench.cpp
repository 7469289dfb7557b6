// 1920x1080 BGRA desktop pictures to JPEG at quality 72 through the sharing capture's
// encoder, against raw TurboJPEG compressing the same frames with the same settings into
// a buffer allocated once, measured in the same run. vs_reference = our rate / raw rate;
// fps is our frames per second on the one core the benchmark runs on.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <vector>

#include "native/platform/headless/headless_display_streams.h"
#include "native/remote/share/screen_capture.h"

namespace qv::share {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;

// A desktop-like picture: a gradient background, window-like panels with rows of
// "text" strokes, and the moving marker.
std::vector<uint8_t> desktop(int k) {
  std::vector<uint8_t> px(size_t(kWidth) * kHeight * 4);
  auto marker = HeadlessDisplayStreams::movingMarker();
  marker(1, k / 30.0, kWidth, kHeight, px.data());
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &px[(size_t(y) * kWidth + x) * 4];
      bool panel = (x / 480 + y / 360) % 2 == 0 && x % 480 > 20 && y % 360 > 30;
      bool stroke = panel && (y % 18) < 11 && ((x * 7 + y * 3 + k) % 23) < 14;
      if (p[0] == 255) continue;  // the marker
      p[0] = uint8_t(panel ? (stroke ? 30 : 245) : 60 + y * 80 / kHeight);
      p[1] = uint8_t(panel ? (stroke ? 30 : 245) : 90 + x * 60 / kWidth);
      p[2] = uint8_t(panel ? (stroke ? 40 : 240) : 140);
      p[3] = 255;
    }
  return px;
}

void BM_CaptureJpeg1080p(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> frames;
  for (int k = 0; k < 4; ++k) frames.push_back(desktop(k * 7));
  ScreenJpegEncoder ours;
  tjhandle raw = tjInitCompress();
  unsigned long capacity = tjBufSize(kWidth, kHeight, TJSAMP_420);
  unsigned char* buffer = tjAlloc(int(capacity));
  double oursTime = 0, rawTime = 0;
  size_t n = 0, bytes = 0;
  for (auto _ : state) {
    const auto& f = frames[n++ % frames.size()];
    auto t0 = Clock::now();
    auto jpeg = ours.encode({kWidth, kHeight, kWidth * 4, f.data()});
    auto t1 = Clock::now();
    unsigned long size = capacity;
    int rc = tjCompress2(raw, f.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRA, &buffer, &size, TJSAMP_420,
                         ScreenJpegEncoder::quality, TJFLAG_FASTDCT | TJFLAG_NOREALLOC);
    auto t2 = Clock::now();
    if (!jpeg || rc != 0) {
      state.SkipWithError("encoding failed");
      break;
    }
    bytes += jpeg->size();
    benchmark::DoNotOptimize(buffer);
    oursTime += std::chrono::duration<double>(t1 - t0).count();
    rawTime += std::chrono::duration<double>(t2 - t1).count();
  }
  tjFree(buffer);
  tjDestroy(raw);
  state.counters["vs_reference"] = oursTime > 0 ? rawTime / oursTime : 0;
  state.counters["fps"] = oursTime > 0 ? double(n) / oursTime : 0;
  state.counters["jpeg_kib"] = n ? double(bytes) / double(n) / 1024 : 0;
}
BENCHMARK(BM_CaptureJpeg1080p)->MinTime(2.0);

}  // namespace
}  // namespace qv::share
BENCHMARK_MAIN();
