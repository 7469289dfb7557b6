// pagelift against the reference tools, whole process against whole process: a 100-page
// PDF and a one-page PDF against pdftotext, a picture of text against tesseract. The
// one-page case is mostly start-up: loading and relocating libraries, setting them up. Runs alternate between the
// two so a busy machine slows both alike; vs_reference is the reference's median time over
// ours (our rate over its rate; above 1 means faster).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/pagelift/fixtures.h"

namespace {

namespace fs = std::filesystem;
using qv::test::ProcessResult;

struct Fixtures {
  fs::path dir;
  fs::path pdf;
  fs::path onePage;
  fs::path image;

  Fixtures() {
    std::string pattern = (fs::temp_directory_path() / "pagelift-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    pdf = dir / "hundred.pdf";
    std::vector<qv::test::PdfPage> pages;
    for (int p = 1; p <= 100; ++p) {
      std::vector<std::string> lines;
      for (int l = 1; l <= 50; ++l) {
        lines.push_back("Page " + std::to_string(p) + ", line " + std::to_string(l) +
                        ": the quick brown fox jumps over the lazy dog, caf\u00e9 cr\u00e8me.");
      }
      pages.push_back(qv::test::linesPage(lines, 10));
    }
    qv::test::writePdf(pdf, pages);
    onePage = dir / "one.pdf";
    qv::test::writePdf(onePage, {pages.front()});
    image = dir / "notice.png";
    qv::test::writeTextImage(image,
                             {"Seven lanterns glow over the harbour", "Invoice number 4182 is due on Friday",
                              "Meeting moved to Thursday at noon"},
                             qv::test::ImageFormat::png, 32);
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

double seconds(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool& ok) {
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = qv::test::runProcess(argv, env, {}, /*discardOutput=*/true);
  auto end = std::chrono::steady_clock::now();
  ok = ok && r.status == 0;
  return std::chrono::duration<double>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(benchmark::State& state, const std::vector<std::string>& ours, const std::vector<std::string>& reference,
             const std::vector<std::string>& referenceEnv) {
  if (reference.front().empty()) {
    state.SkipWithError("reference tool not found");
    return;
  }
  std::vector<double> oursTimes;
  std::vector<double> referenceTimes;
  bool ok = true;
  bool oursFirst = true;
  for (auto _ : state) {
    double o = 0;
    double r = 0;
    if (oursFirst) {
      o = seconds(ours, {}, ok);
      r = seconds(reference, referenceEnv, ok);
    } else {
      r = seconds(reference, referenceEnv, ok);
      o = seconds(ours, {}, ok);
    }
    oursFirst = !oursFirst;
    oursTimes.push_back(o);
    referenceTimes.push_back(r);
    state.SetIterationTime(o);
  }
  if (!ok) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["vs_reference"] = median(referenceTimes) / median(oursTimes);
}

void BM_PdfTextVsPdftotext(benchmark::State& state) {
  const auto& f = fixtures();
  compare(state, {QV_PAGELIFT_PATH, f.pdf.string()}, {qv::test::findTool("pdftotext").string(), f.pdf.string(), "-"},
          {});
}

void BM_OnePagePdfVsPdftotext(benchmark::State& state) {
  const auto& f = fixtures();
  compare(state, {QV_PAGELIFT_PATH, f.onePage.string()},
          {qv::test::findTool("pdftotext").string(), f.onePage.string(), "-"}, {});
}

void BM_ImageTextVsTesseract(benchmark::State& state) {
  const auto& f = fixtures();
  // pagelift recognises on one thread; the reference is held to one thread too, so both do
  // the same work.
  compare(state, {QV_PAGELIFT_PATH, f.image.string()},
          {qv::test::findTool("tesseract").string(), f.image.string(), "stdout"}, {"OMP_THREAD_LIMIT=1"});
}

}  // namespace

BENCHMARK(BM_PdfTextVsPdftotext)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePagePdfVsPdftotext)->UseManualTime()->Iterations(41)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageTextVsTesseract)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
