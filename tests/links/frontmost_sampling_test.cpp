/*
 * Samples the application in front from a headless workspace and accessibility tree: bundle
 * identifier, name, window title and, for browsers, the host and path of the page. The fixture
 * puts an application in front and builds its window and elements, then calls the monitor's static
 * sample function, which reads them back. Further tests pin the limits of the search for the page,
 * the time spent on an application that answers slowly, and the making of icons.
 */
#include <gtest/gtest.h>

#include "native/base/codec.h"
#include "native/links/integration_suggestion_monitor.h"
#include "native/platform/headless/headless_accessibility.h"
#include "native/platform/headless/headless_workspace.h"

namespace qv {
namespace {

using SuggestionMonitor = IntegrationSuggestionMonitor;
// Passed to the sampler as the process to ignore.
constexpr int kOwnPid = 100;
constexpr int kFrontPid = 200;
const char* kBrowser = "com.google.Chrome";

class Sampling : public ::testing::Test {
 protected:
  void front(std::optional<std::string> bundle, std::optional<std::string> name = "App", int pid = kFrontPid) {
    RunningApplication app;
    app.pid = pid;
    app.bundleIdentifier = std::move(bundle);
    app.localizedName = std::move(name);
    ws.setFrontmost(app);
  }
  // Each call makes a new window the focused one, so a test can go on with a fresh tree. Elements
  // belong to kFrontPid, whatever process number was given to front.
  AXElement window(const std::string& title) {
    AXElement w = ax.makeElement(kFrontPid, AXRoleValue::window, title);
    ax.put(ax.applicationElement(kFrontPid), AXAttribute::focusedWindow, AXValue(w));
    return w;
  }
  // Without a value the URL attribute is left unset, which differs from an attribute holding
  // something unusable.
  AXElement webArea(std::optional<AXValue> url) {
    AXElement e = ax.makeElement(kFrontPid, AXRoleValue::webArea);
    if (url) ax.put(e, AXAttribute::url, *url);
    return e;
  }
  // A chain of groups below `top`, `depth` levels deep; returns the deepest.
  AXElement chain(AXElement top, int depth) {
    AXElement cur = top;
    for (int i = 0; i < depth; ++i) {
      AXElement next = ax.makeElement(kFrontPid, "AXGroup");
      ax.setChildren(cur, {next});
      cur = next;
    }
    return cur;
  }
  std::optional<IntegrationSuggestionSample> sample() { return SuggestionMonitor::sample(ax, ws, kOwnPid); }

  HeadlessAccessibility ax;
  HeadlessWorkspace ws;
};

TEST_F(Sampling, NothingWithoutAnotherApplicationInFront) {
  EXPECT_FALSE(sample());
  front("com.quorvel.app", "Quorvel", kOwnPid);
  EXPECT_FALSE(sample());
}

// Names are cut to 80 characters and titles to 300. A missing bundle identifier becomes an empty
// string and does not stop the sample.
TEST_F(Sampling, NameTitleAndCuts) {
  front(std::nullopt, std::string(100, 'n'));
  EXPECT_EQ(sample(), IntegrationSuggestionSample("", std::string(80, 'n')));
  window(std::string(400, 't'));
  EXPECT_EQ(sample()->title, std::string(300, 't'));
  ax.setTrusted(false);  // every read fails: bundle id and name only
  EXPECT_EQ(sample(), IntegrationSuggestionSample("", std::string(80, 'n')));
}

TEST_F(Sampling, PageHostAndPathInBrowsersOnly) {
  struct Case {
    AXValue url;
    std::string host, path;
  };
  // The host is put in lower case, while the path keeps its case, has its percent escapes decoded
  // and loses the query. Braces, bars and square brackets are accepted unescaped. A file URL, a
  // missing host, plain text or a value of another type gives an empty host and path, but the
  // title is still sampled.
  const Case cases[] = {
      {AXValue(AXURL{"HTTPS://Docs.Example.COM/Team/R%C3%A9sum%C3%A9?q=1"}), "docs.example.com", "/Team/Résumé"},
      {AXValue(std::string("http://a.org")), "a.org", ""},
      {AXValue(AXURL{"https://Jira.Example.com/browse/{KEY}|x[1]?q=[a]"}), "jira.example.com", "/browse/{KEY}|x[1]"},
      {AXValue(std::string("https://Wiki.example.org/a|b")), "wiki.example.org", "/a|b"},
      {AXValue(AXURL{"file:///Users/me/page.html"}), "", ""},
      {AXValue(AXURL{"https:///nohost"}), "", ""},
      {AXValue(std::string("not a url")), "", ""},
      {AXValue(true), "", ""},
  };
  front(kBrowser, "Browser");
  for (const auto& c : cases) {
    AXElement w = window("Page");
    ax.setChildren(w, {webArea(c.url)});
    auto s = sample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "Page");
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->path, c.path);
  }
  // The same tree in an application that is not a browser gives no page.
  front("com.example.editor");
  EXPECT_EQ(sample()->host, "");
}

// The search ends at the first web area, even if that has no URL. Going on could report the
// address of some other, nested page.
TEST_F(Sampling, FirstWebAreaWinsEvenWithoutURL) {
  front(kBrowser);
  AXElement w = window("W");
  AXElement group = ax.makeElement(kFrontPid, "AXGroup");
  ax.setChildren(w, {webArea(std::nullopt), group});
  ax.setChildren(group, {webArea(AXValue(AXURL{"https://later.org/"}))});
  EXPECT_EQ(sample()->host, "");
}

TEST_F(Sampling, UnreadableRoleIsStillSearchedBelow) {
  front(kBrowser);
  AXElement w = window("W");
  AXElement group = ax.makeElement(kFrontPid, "AXGroup");
  // Makes only the role unreadable. The children can still be read, so the search has to go on
  // through this element.
  ax.failAttribute(group, AXAttribute::role, AXError::cannotComplete);
  ax.setChildren(w, {group});
  ax.setChildren(group, {webArea(AXValue(AXURL{"https://found.org/"}))});
  EXPECT_EQ(sample()->host, "found.org");
}

// The window counts as depth 0. Seven groups put the web area at depth 8, which is still searched;
// eight groups put it at 9, which is not.
TEST_F(Sampling, SearchStopsAtDepthEight) {
  front(kBrowser);
  AXElement w = window("W");
  AXElement at7 = chain(w, 7);
  ax.setChildren(at7, {webArea(AXValue(AXURL{"https://depth8.org/"}))});
  EXPECT_EQ(sample()->host, "depth8.org");

  AXElement w2 = window("W2");
  AXElement at8 = chain(w2, 8);
  ax.setChildren(at8, {webArea(AXValue(AXURL{"https://depth9.org/"}))});
  EXPECT_EQ(sample()->host, "");
}

TEST_F(Sampling, SearchStopsAtFourHundredElements) {
  front(kBrowser);
  auto build = [&](int fillers) {
    AXElement w = window("W");
    std::vector<AXElement> kids;
    for (int i = 0; i < fillers; ++i) kids.push_back(ax.makeElement(kFrontPid, "AXGroup"));
    // The web area goes last, so the number of fillers alone decides whether it still fits into
    // the queue.
    kids.push_back(webArea(AXValue(AXURL{"https://edge.org/"})));
    ax.setChildren(w, kids);
  };
  build(398);  // window + 398 + web area = 400 queued
  EXPECT_EQ(sample()->host, "edge.org");
  build(399);  // the web area finds the queue full
  // The log also holds the requests of the earlier sample, so the count of role reads starts here.
  size_t before = ax.requestCount();
  EXPECT_EQ(sample()->host, "");
  size_t roleReads = 0;
  for (size_t i = before; i < ax.requestCount(); ++i) roleReads += ax.requests()[i].what == AXAttribute::role;
  EXPECT_EQ(roleReads, 400u);  // the window and 399 groups
}

TEST_F(Sampling, EveryReadIsBoundedByTheShortTimeout) {
  front(kBrowser);
  AXElement w = window("W");
  chain(w, 8);
  double spent = 0;
  // Adds up the simulated seconds spent on requests; the test does not really wait.
  ax.setTimeSink([&](double s) { spent += s; });
  ax.setAnswerTime(kFrontPid, 30);  // an application that never answers in time
  auto s = sample();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, "");
  // The total is one timeout and not one for each attribute. An application that hangs therefore
  // costs a sample a single short delay.
  EXPECT_NEAR(spent, SuggestionMonitor::messagingTimeout,
              1e-9);  // the focused-window read fails, nothing more is asked

  ax.setAnswerTime(kFrontPid, 0.2);  // slow but within the bound: every read costs its answer time
  spent = 0;
  size_t before = ax.requestCount();
  sample();
  // No read may be cut off or go uncounted: ten requests, for example, would have to cost 2
  // seconds.
  EXPECT_NEAR(spent, 0.2 * static_cast<double>(ax.requestCount() - before), 1e-6);
  EXPECT_EQ(ax.messagingTimeout(ax.applicationElement(kFrontPid)), 0);  // fresh references keep the default
}

TEST_F(Sampling, IconAsSmallPngDataURL) {
  // Without an identifier, an installed application or an icon, the result is empty and not a
  // placeholder image.
  EXPECT_FALSE(SuggestionMonitor::icon(ws, ""));
  EXPECT_FALSE(SuggestionMonitor::icon(ws, "com.example.missing"));
  ws.installApplication("com.example.noicon", "/Applications/NoIcon.app");
  EXPECT_FALSE(SuggestionMonitor::icon(ws, "com.example.noicon"));
  ws.installApplication("com.example.app", "/Applications/App.app", HeadlessWorkspace::testIcon(256));
  auto url = SuggestionMonitor::icon(ws, "com.example.app");
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->starts_with("data:image/png;base64,"));
  EXPECT_LE(url->size(), 50000u);
  // The prefix checked above is 22 characters long, and the base64 text starts right after it.
  auto png = base64Decode(std::string_view(*url).substr(22));
  ASSERT_TRUE(png);
  // The height is read from bytes 20 to 23, so there must be at least 24 bytes before the reads
  // below.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  // PNG stores its numbers with the highest byte first. The width follows the 8-byte signature and
  // the length and type of the first chunk, 4 bytes each, which puts it at offset 16 and the
  // height at 20.
  auto be32 = [&](size_t at) {
    return (uint32_t((*png)[at]) << 24) | (uint32_t((*png)[at + 1]) << 16) | (uint32_t((*png)[at + 2]) << 8) |
           (*png)[at + 3];
  };
  EXPECT_EQ(be32(16), 64u);  // IHDR width
  EXPECT_EQ(be32(20), 64u);  // IHDR height

  // Even incompressible pixels stay far below the cap at 64 × 64.
  RgbaImage noise;
  noise.width = noise.height = 300;
  noise.pixels.resize(300 * 300 * 4);
  // A fixed seed gives the same noise on every run. The bytes come from bits 16 to 23, because the
  // lowest bits of such a generator repeat after a short cycle and would compress well.
  uint32_t x = 12345;
  for (auto& b : noise.pixels) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  ws.installApplication("com.example.noise", "/Applications/Noise.app", noise);
  EXPECT_TRUE(SuggestionMonitor::icon(ws, "com.example.noise"));
  // An image with no pixels gives no URL at all.
  EXPECT_FALSE(SuggestionMonitor::pngDataURL(RgbaImage{}));
}

}  // namespace
}  // namespace qv
