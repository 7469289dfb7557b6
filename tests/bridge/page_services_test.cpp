// The bar page's services through the page intake: files and downloads against a loopback
// backend, screen region capture with text recognition, the overlay slot, speech output.

#include "native/bridge/services/page_services.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "native/base/codec.h"
#include "native/base/file.h"
#include "native/base/text.h"
#include "native/bridge/services/screen_focus_view.h"
#include "native/bridge/services/screen_guidance_view.h"
#include "native/bridge/services/screen_region.h"
#include "native/platform/canvas.h"
#include "native/platform/espeak_speech_synthesizer.h"
#include "native/platform/jpeg.h"
#include "tests/bridge/page_rig.h"
#include "tests/support/app_delegate_test_access.h"
#include "tests/support/espeak_speech_synthesizer_test_access.h"
#include "tests/support/http_test_server.h"
#include "tests/support/page_services_test_access.h"
#include "tests/support/recorded_operations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_failures.h"

namespace qv {
namespace {

using test::HttpReply;
using test::PageRig;
using Calls = std::vector<std::pair<std::string, std::string>>;

// The requests the page services made (the readiness poll left out).
std::vector<test::RecordedRequest> serviceRequests(const test::HttpTestServer& backend) {
  // The poll comes at times of its own, so counting it would make the request counts below depend
  // on timing.
  std::vector<test::RecordedRequest> out;
  for (auto& r : backend.requests())
    if (!r.target.starts_with("/api/state")) out.push_back(r);
  return out;
}

TEST(PageFiles, ChecksOfIdsPathsAndLocations) {
  size_t n = 0;
  // 22 ASCII digits and one fullwidth letter of three bytes give 23, so n counts characters and
  // not the 25 bytes.
  EXPECT_TRUE(PageServices::allHexDigits("0123456789abcdefABCDEF\xef\xbc\xa6", n));  // ends in fullwidth F
  EXPECT_EQ(n, 23u);
  EXPECT_FALSE(PageServices::allHexDigits("12g4", n));
  // An empty string passes with nothing to object to, so a caller that needs a certain length has
  // to look at n as well.
  EXPECT_TRUE(PageServices::allHexDigits("", n));
  // The path is judged with its escapes in mind: %2E%2e is a parent step, %2f a slash and %0A a
  // control character, and all three are refused. A cut or malformed escape is refused, as is %ff,
  // which is not UTF-8. An escaped percent sign or é is an ordinary character of a name and
  // passes.
  for (auto [path, ok] :
       std::vector<std::pair<std::string, bool>>{{"/download/r.txt", true},     {"/download/a/b%20c.pdf", true},
                                                 {"/downloads/r", false},       {"/download/../api/state", false},
                                                 {"/download/a/./b", false},    {"/download/%2E%2e/x", false},
                                                 {"/download/r?x=1", false},    {"/download/r#x", false},
                                                 {"/download/a\\..\\b", false}, {"/download/..%2Fapi%2Fstate", false},
                                                 {"/download/..%5capi", false}, {"/download/a%2fb", false},
                                                 {"/download/a%3Fb", false},    {"/download/a%23b", false},
                                                 {"/download/a%0Ab", false},    {"/download/a%7F", false},
                                                 {"/download/a%2", false},      {"/download/a%zz", false},
                                                 {"/download/%ff", false},      {"/download/caf%C3%A9.txt", true},
                                                 {"/download/100%25.txt", true}})
    EXPECT_EQ(PageServices::validDownloadPath(path), ok) << path;
  test::TempDir dir;
  const auto files = dir / "files";
  std::filesystem::create_directories(files / "c1" / "notes");
  std::filesystem::create_directories(files / "c2");
  ASSERT_TRUE(atomicWrite(files / "c1" / "notes" / "a.txt", "a").ok());
  ASSERT_TRUE(atomicWrite(files / "c2" / "b.txt", "b").ok());
  ASSERT_TRUE(atomicWrite(files / "top.txt", "t").ok());
  // The links cover the ways out of a collection: to a folder elsewhere, to a target that does not
  // exist, to a neighbouring collection, to a device, and a collection that is itself a link. The
  // one named inside stays within c1 and must keep working.
  std::filesystem::create_symlink("/etc", files / "c1" / "out");
  std::filesystem::create_symlink(files / "c1" / "later.txt", files / "c1" / "dangling");
  std::filesystem::create_symlink("notes/a.txt", files / "c1" / "inside");
  std::filesystem::create_symlink("../c2/b.txt", files / "c1" / "next-door");
  std::filesystem::create_symlink("/etc", files / "elsewhere");
  std::filesystem::create_symlink("/dev/null", files / "c1" / "device");
  // Canonical, because the temporary folder may itself be reached through a link, and the location
  // is compared with links resolved.
  const auto a = std::filesystem::canonical(files / "c1" / "notes" / "a.txt");
  // An empty location means the pair must be refused. A leading slash does not make the path
  // absolute, so /notes/a.txt is found inside c1, and a folder such as notes is accepted as well
  // as a file. The collection root itself is not, whether it is written as an empty path, a dot or
  // notes/.. .
  struct Case {
    std::string collection, path;
    std::optional<std::filesystem::path> location;
  } cases[] = {
      {"c1", "notes/a.txt", a},
      {"c1", "/notes/a.txt", a},
      {"c1", "inside", a},
      {"c1", "notes", a.parent_path()},
      {"..", "a", std::nullopt},
      {"c1/..", "a", std::nullopt},
      {"", "a", std::nullopt},
      {".", "top.txt", std::nullopt},
      {"c1", "../a", std::nullopt},
      {"c1", "a..b.txt", std::nullopt},
      {"c1", "out/passwd", std::nullopt},
      {"c1", "", std::nullopt},
      {"c1", ".", std::nullopt},
      {"c1", "notes/..", std::nullopt},
      {"c1", "dangling", std::nullopt},
      {"c1", "missing.txt", std::nullopt},
      {"c1", "next-door", std::nullopt},
      {"c1", "device", std::nullopt},
      {"elsewhere", "passwd", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PageServices::storedFileLocation(dir.path(), c.collection, c.path), c.location)
        << c.collection << " " << c.path;
}

// Runs the three actions over real HTTP to a loopback server, so results are awaited with
// pumpUntil in real time and not by advancing the manual clock.
TEST(PageFiles, FolderFileAndDownloadAgainstTheBackend) {
  test::HttpTestServer backend;
  PageRig rig(backend.port());
  // 24 hex digits. The first two posts below send 23 and 25 digits, so both sides of the accepted
  // length are tried.
  const std::string project = "0123456789abcdef01234567";
  backend.setReply("/api/project-action", HttpReply{200, {}, R"({"path":"/home/u/proj"})"});
  backend.setReply("/api/file/ab12", HttpReply{200, {}, R"({"collection_id":"c1","path":"notes/a.txt"})"});
  // The body is well formed, so this one is refused for its status alone.
  backend.setReply("/api/file/dd", HttpReply{404, {}, R"({"collection_id":"c1","path":"b.txt"})"});
  // The status is fine here but the collection steps upwards, so a location named by the backend
  // goes through the same checks as any other.
  backend.setReply("/api/file/ee", HttpReply{200, {}, R"({"collection_id":"..","path":"b.txt"})"});
  backend.setReply("/download/r.txt", HttpReply{200, {}, "result bytes"});

  // Refused ids make no request.
  rig.post({{"action", "openFolderInApp"}, {"id", project.substr(1)}});
  rig.post({{"action", "openFolderInApp"}, {"id", project + "0"}});
  rig.post({{"action", "openFile"}, {"id", "xyz"}});
  rig.post({{"action", "download"}, {"url", "/api/state"}});
  rig.run();
  EXPECT_TRUE(serviceRequests(backend).empty());

  // Scripted before the post, because the panel asks which application should open the folder and
  // needs its answer ready.
  rig.platform->dialogs.scriptPanels({{true, {"/Applications/Editor.app"}}});
  rig.post({{"action", "openFolderInApp"}, {"id", project}});
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.platform->workspace.openedWith().empty(); }));
  auto request = serviceRequests(backend).at(0);
  EXPECT_EQ(request.method, "POST");
  // The project action carries the delegate's token, while the download further down must go out
  // without it.
  EXPECT_EQ(request.header("X-QV-Token"), AppDelegateTestAccess::token(*rig.delegate));
  EXPECT_EQ(parseJson(request.body), (Json{{"id", project}, {"action", "folder-location"}}));
  EXPECT_EQ(rig.platform->workspace.openedWith()[0].files, std::vector<std::filesystem::path>{"/home/u/proj"});
  EXPECT_EQ(rig.platform->workspace.openedWith()[0].application, "/Applications/Editor.app");
  EXPECT_EQ(rig.platform->dialogs.openPanels().at(0).prompt, "Open folder");

  // The file has to exist before openFile is posted, since a location that is missing on disk is
  // refused.
  std::filesystem::create_directories(rig.dataRoot() / "files" / "c1" / "notes");
  ASSERT_TRUE(atomicWrite(rig.dataRoot() / "files" / "c1" / "notes" / "a.txt", "a").ok());
  // The two that must open nothing are posted ahead of the good one.
  for (const char* id : {"dd", "ee", "ab12"}) rig.post({{"action", "openFile"}, {"id", id}});
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.platform->workspace.openedFiles().empty(); }));
  // One folder request and three file requests make four, so the backend has seen the refused ids
  // as well.
  ASSERT_TRUE(rig.pumpUntil([&] { return serviceRequests(backend).size() == 4; }));
  // The condition never holds, so this just pumps for 0.3 s. It gives a late reply for dd or ee
  // time to open a file wrongly before the list is compared.
  rig.pumpUntil([] { return false; }, 0.3);
  EXPECT_EQ(
      rig.platform->workspace.openedFiles(),
      std::vector<std::filesystem::path>{std::filesystem::canonical(rig.dataRoot() / "files" / "c1" / "notes/a.txt")});

  // Download: cancelled panel, success, and a missing result.
  auto dest = rig.dir / "saved.txt";
  // An existing file at the destination shows that the download replaces its contents.
  std::ofstream(dest) << "old";
  // Each download below takes the next answer in order: cancelled, saved to dest, and saved to
  // missing.txt.
  rig.platform->dialogs.scriptPanels({{false, {}}, {true, {dest}}, {true, {rig.dir / "missing.txt"}}});
  rig.post({{"action", "download"}, {"url", "/download/r.txt"}});
  // Posted without a name, so the panel offers the fallback.
  EXPECT_EQ(rig.platform->dialogs.savePanels().back().nameFieldStringValue, "Result");
  // Counted after the cancelled download. Had that one sent a request late, the total below would
  // exceed before + 1.
  size_t before = serviceRequests(backend).size();
  rig.post({{"action", "download"}, {"url", "/download/r.txt"}, {"name", "r.txt"}});
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.platform->workspace.revealed().empty(); }));
  EXPECT_EQ(serviceRequests(backend).size(), before + 1);
  EXPECT_FALSE(serviceRequests(backend).back().header("X-QV-Token"));
  EXPECT_EQ(readFile(dest), "result bytes");
  EXPECT_EQ(rig.platform->workspace.revealed()[0], std::vector<std::filesystem::path>{dest});
  // No reply was set for this path. The page must get one error, and no file may be left at the
  // chosen place.
  rig.post({{"action", "download"}, {"url", "/download/none"}});
  ASSERT_TRUE(rig.pumpUntil([&] { return !rig.barCalls().empty(); }));
  EXPECT_EQ(rig.barCalls(), (Calls{{"nativeError", "Could not download this result."}}));
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "missing.txt"));
}

// A white screen image with two lines of black text in its upper left part.
RgbaImage screenImage(int width, int height) {
  // Canvas points count upwards from the bottom, so height - 80 puts the first line near the top
  // of the screen.
  Canvas canvas(Size{double(width), double(height)});
  canvas.clear(Color::white());
  canvas.drawText("Quarterly report", Point{40, height - 80.0}, 36, true, Color::black());
  canvas.drawText("Send it on Friday", Point{40, height - 130.0}, 36, true, Color::black());
  return canvas.image();
}

// Reads an image with the tesseract command and returns its non-empty lines, as a reference for
// the text the app recognises. It returns an empty string when the pipe cannot be made or the
// command cannot be started.
std::string tesseractReads(const RgbaImage& image, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  // Binary PPM has three bytes for a pixel and the image four, so the loop steps by 4 and writes
  // 3, leaving alpha out.
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  for (size_t i = 0; i < image.pixels.size(); i += 4) out.write(reinterpret_cast<const char*>(&image.pixels[i]), 3);
  // Closed before the fork so that the buffered pixels are on disk when the command opens the
  // file.
  out.close();
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t pid = ::fork();
  // The child sends its standard output into the pipe. If the command cannot be run it leaves
  // through _exit, which skips the exit handlers and buffers inherited from the test process.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execlp("tesseract", "tesseract", file.c_str(), "stdout", "--psm", "3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Ends when read returns 0, which needs every copy of the write end closed; that is why the
  // parent closes its own before reading. An error returns -1 and ends the loop too.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  // Waiting reaps the child. The status is not looked at, since a failed run shows up as missing
  // text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Empty lines are dropped and the rest joined with single breaks, so a, an empty line and b
  // become two lines.
  std::string lines, line;
  std::istringstream in(text);
  while (std::getline(in, line))
    if (!line.empty()) lines += (lines.empty() ? "" : "\n") + line;
  return lines;
}

// What the bar page received in nativeScreen; the id is what showGuidance later refers to.
struct Capture {
  std::string id;
  Json payload;
};

// Drives a capture of the first screen with a stroke through the points.
std::optional<Capture> capture(PageRig& rig, const std::vector<Point>& stroke) {
  rig.post({{"action", "captureScreen"}});
  // Selection covers each screen with a panel. Any other count means it did not start as expected,
  // and there is no view to draw on.
  if (PageServicesTestAccess::selectionPanels(*rig.services).size() != rig.platform->screens.screens().size())
    return std::nullopt;
  auto* view = static_cast<View*>(PageServicesTestAccess::selectionPanels(*rig.services)[0]->contentView());
  view->mouseDown({stroke.front()});
  // The first point is the press and the last the release, so five points make three drags and a
  // two-point click makes none.
  for (size_t i = 1; i + 1 < stroke.size(); ++i) view->mouseDragged({stroke[i]});
  view->mouseUp({stroke.back()});
  rig.run();
  // The manual clock does not move by itself, so the pause after the release is stepped over here.
  // Queued work runs before it and again after it.
  rig.main.advance(PageServices::kSelectionPause);
  rig.run();
  // The first match since the last clear is returned, so a test that captures twice has to clear
  // in between or it gets the old payload.
  for (const auto& [name, text] : rig.barCalls())
    if (name == "nativeScreen") {
      auto payload = parseJson(text);
      if (!payload) return std::nullopt;
      return Capture{(*payload)["captureID"], *payload};
    }
  return std::nullopt;
}

TEST(ScreenCapture, MarkedRegionIsReadAndDrawn) {
  PageRig rig;
  // The display is 640 x 400 points and its image 640 x 400 pixels, so view and image coordinates
  // differ only in the direction of y.
  rig.platform->screens.setScreens({HeadlessScreens::plainDisplay(7, Rect(0, 0, 640, 400))});
  RgbaImage image = screenImage(640, 400);
  rig.platform->screenCapture.setImage(7, image);
  rig.platform->permissions.screenGranted = true;

  // The stroke circles the two lines (view coordinates, y up).
  std::vector<Point> stroke = {{30, 370}, {420, 370}, {420, 250}, {30, 250}, {30, 365}};
  auto c = capture(rig, stroke);
  ASSERT_TRUE(c);
  // Once the capture is done the selection panels are gone and the bar has the keyboard again.
  EXPECT_TRUE(PageServicesTestAccess::selectionPanels(*rig.services).empty());
  EXPECT_TRUE(rig.delegate->barPanel()->isKeyWindow());
  EXPECT_EQ(c->id.size(), 36u);
  EXPECT_EQ(c->id, toUpper(c->id));
  EXPECT_EQ(c->payload["width"], 640);
  EXPECT_EQ(c->payload["height"], 400);

  // The expected text comes from the same region and crop, read by the command. Equal text shows
  // that recognition was given the marked part of the screen.
  Rect region = ScreenRegion::region(stroke, Size{640, 400});
  auto crop = ScreenRegion::crop(image, ScreenRegion::cropRect(region, Size{640, 400}, 640, 400));
  ASSERT_TRUE(crop);
  std::string reference = tesseractReads(*crop, rig.dir / "crop.ppm");
  EXPECT_EQ(c->payload["text"], reference);
  // Without this check, two empty readings would count as equal and the test would prove nothing.
  EXPECT_NE(reference.find("report"), std::string::npos) << reference;

  std::string url = c->payload["image"];
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  // The prefix checked above is 23 characters long.
  auto bytes = base64Decode(url.substr(23));
  ASSERT_TRUE(bytes);
  auto jpeg = decodeJpeg(*bytes);
  ASSERT_TRUE(jpeg);
  // The picture keeps the full width of the screen: the crop is used for reading, while the page
  // gets the whole image with the stroke drawn on it.
  ASSERT_EQ(jpeg->width, 640);
  // Takes y upwards as the stroke does, while image rows run downwards: y 370 is row 400 - 1 - 370
  // = 29.
  auto at = [&](int x, int yUp) {
    const uint8_t* p = &jpeg->pixels[(static_cast<size_t>(400 - 1 - yUp) * 640 + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // The bounds are loose because JPEG shifts colours slightly; low red with high blue is enough to
  // tell the stroke from white paper and black text.
  auto px = at(200, 370);  // on the stroke's top edge
  EXPECT_LT(px[0], 90);
  EXPECT_GT(px[2], 180);
  px = at(600, 40);  // far from it: still white
  EXPECT_GT(px[0], 230);
  EXPECT_GT(px[2], 230);
}

// The stroke ends round, past its last point by half its width; the hint chip sits centred.
TEST(ScreenCapture, FocusViewDrawsARoundEndedStrokeAndItsHint) {
  // Rendered directly, without a rig, so that single pixels of the overlay can be checked before
  // any JPEG loss.
  ScreenFocusView view(Rect(0, 0, 400, 300));
  view.points = {{100, 200}, {200, 200}};
  Canvas canvas = view.render();
  Pixel line = canvas.pixelAt({150, 200});
  Pixel cap = canvas.pixelAt({200.5, 200});  // inside the round end only
  EXPECT_GT(line.blue, 200);
  EXPECT_GT(cap.blue, 200);
  EXPECT_GT(cap.alpha, 200);
  EXPECT_LT(canvas.pixelAt({203.5, 200}).alpha, 40);  // past it: the dim fill
  // The chip is centred at x 200 in a view 400 wide. The sample is dark and far more opaque than
  // the dim fill.
  Pixel chip = canvas.pixelAt({200, 42});
  EXPECT_GT(chip.alpha, 150);
  EXPECT_LT(chip.red, 30);
  // A small canvas is enough here, as it is used just to measure the hint in the font size and
  // weight the chip is expected to have.
  Canvas measure(Size{10, 10});
  const double width = measure.textWidth(ScreenFocusView::kHint, 14, FontWeight::medium);
  // The point lies 19 beyond half the text width from the centre. It must look like the bare dim
  // fill in the far corner, so a chip that is too wide or off centre fails.
  EXPECT_EQ(canvas.pixelAt({200 - width / 2 - 19, 59}).alpha, canvas.pixelAt({390, 290}).alpha) << "chip edge";
}

TEST(ScreenCapture, GeometryOfClicksScribblesAndLargeScreens) {
  // A click at (700, 450) on 1440 x 900: 160 x 120 around it, grown by 16.
  EXPECT_EQ(ScreenRegion::region({{700, 450}, {700, 450}}, Size{1440, 900}), Rect(604, 374, 192, 152));
  // A 12 x 5 scribble is no click, and is drawn as an ellipse.
  std::vector<Point> scribble = {{100, 100}, {106, 105}, {112, 100}};
  // The points span 100 to 112 and 100 to 105. Growing by 16 on each side gives an origin of 84,
  // 84 and a size of 12 + 32 by 5 + 32.
  EXPECT_EQ(ScreenRegion::region(scribble, Size{1440, 900}), Rect(84, 84, 44, 37));
  EXPECT_FALSE(ScreenRegion::drawsStroke(scribble));
  // The grown box runs from -66 to 116 and from -6 to 96. Cutting it to the screen leaves 116 x 96
  // at the origin.
  EXPECT_EQ(ScreenRegion::region({{-50, 10}, {100, 10}, {100, 80}}, Size{1440, 900}), Rect(0, 0, 116, 96));
  // The longer side is brought down to 1800, and 1440 * 1800 / 2560 = 1012.5 becomes 1012. The
  // next size is already below the limit and stays as it is.
  EXPECT_EQ(ScreenRegion::outputSize(2560, 1440), (std::pair<int, int>{1800, 1012}));
  EXPECT_EQ(ScreenRegion::outputSize(1512, 982), (std::pair<int, int>{1512, 982}));
  // The image has two pixels to a point and its rows run downwards. The region's top is 50 - 30 =
  // 20 points below the view's top, hence row 40, and x 10.5 becomes 21.
  EXPECT_EQ(ScreenRegion::cropRect(Rect(10.5, 10, 20, 20), Size{100, 50}, 200, 100), Rect(21, 40, 40, 40));
}

// Goes through the ways a capture ends without a picture, one after another on the same rig. In
// each case the bar must come back and no capture may be recorded.
TEST(ScreenCapture, RefusalsAndFailures) {
  PageRig rig;
  rig.post({{"action", "captureScreen"}});
  size_t panels = PageServicesTestAccess::selectionPanels(*rig.services).size();
  rig.post({{"action", "captureScreen"}});  // a second one is ignored
  EXPECT_EQ(PageServicesTestAccess::selectionPanels(*rig.services).size(), panels);
  // The bar is hidden while selecting, so that it does not cover what is to be marked.
  EXPECT_FALSE(rig.delegate->barPanel()->isVisible());
  // Key 53 cancels the selection. The page hears nothing about it, since cancelling is no error.
  static_cast<View*>(PageServicesTestAccess::selectionPanels(*rig.services)[0]->contentView())->keyDown(53);
  EXPECT_TRUE(PageServicesTestAccess::selectionPanels(*rig.services).empty());
  EXPECT_TRUE(rig.delegate->barPanel()->isVisible());
  EXPECT_TRUE(rig.barCalls().empty());

  // Without Screen Recording: asked for, and the page is told.
  EXPECT_FALSE(capture(rig, {{10, 10}, {10, 10}}));
  // One request in all, though a selection was started and cancelled earlier: starting one does
  // not ask for the permission.
  EXPECT_EQ(rig.platform->permissions.screenRequests, 1);
  EXPECT_EQ(rig.barCalls().back().second,
            "Allow Screen Recording for Quorvel in System Settings, then quit and reopen the app.");

  rig.platform->permissions.screenGranted = true;
  rig.clear();
  // The system's own wording is passed on to the page behind a fixed beginning.
  rig.platform->screenCapture.failContent("The user declined TCCs for application, window, display capture");
  EXPECT_FALSE(capture(rig, {{10, 10}, {10, 10}}));
  EXPECT_EQ(rig.barCalls().back().second,
            "Screen capture failed: The user declined TCCs for application, window, display capture");
  rig.platform->screenCapture.failContent("");
  rig.clear();
  ScreenInfo noID = HeadlessScreens::plainDisplay(1, Rect(0, 0, 400, 300));
  // A screen without a display id can still be selected on, but there is no display to capture, so
  // the failure comes after the stroke.
  noID.displayID.reset();
  rig.platform->screens.setScreens({noID});
  EXPECT_FALSE(capture(rig, {{10, 10}, {10, 10}}));
  EXPECT_EQ(rig.barCalls().back().second,
            "Screen capture failed: The operation couldn\u2019t be completed. (Display unavailable error 1.)");
  EXPECT_TRUE(rig.services->captures().empty());
  EXPECT_TRUE(rig.delegate->barPanel()->isVisible());
}

// Follows one capture reference through its life: drawing on it, the overlay's own timeout, the
// age limit, and a display that changed.
TEST(Guidance, DrawsBoxesAndHonoursItsLimits) {
  PageRig rig;
  rig.platform->screens.setScreens({HeadlessScreens::plainDisplay(3, Rect(0, 0, 400, 300))});
  rig.platform->permissions.screenGranted = true;
  auto c = capture(rig, {{100, 100}, {100, 100}});
  ASSERT_TRUE(c);
  rig.clear();
  // Fractions of the captured screen, with y counted from the top. Seven are posted in all, and
  // five reach the view.
  Json highlights = Json::array();
  highlights.push_back({{"x", 0.25}, {"y", 0.5}, {"width", 0.5}, {"height", 0.25}, {"label", "Send"}});
  highlights.push_back({{"x", 0.9}, {"y", 0.1}, {"width", 0.2}, {"height", 0.1}});  // past the edge
  for (int i = 0; i < 5; ++i) highlights.push_back({{"x", 0}, {"y", 0}, {"width", 0.01}, {"height", 0.01}});
  Json show{{"action", "showGuidance"}, {"captureID", c->id}, {"highlights", highlights}};
  rig.post(show);
  auto panel = PageServicesTestAccess::guidancePanel(*rig.services);
  ASSERT_TRUE(panel);
  // Clicks go through to whatever lies beneath, so the overlay can point at a button without
  // blocking it.
  EXPECT_TRUE(panel->ignoresMouseEvents());
  EXPECT_EQ(panel->level(), WindowLevel::screenSaver);
  EXPECT_EQ(panel->frame(), Rect(0, 0, 400, 300));
  auto& view = static_cast<ScreenGuidanceView&>(*panel->contentView());
  EXPECT_EQ(view.highlights.size(), 5u);
  EXPECT_EQ(rig.barCalls(), (Calls{{"nativeError", PageServices::kGuidanceNotice}}));
  // The box: x 100...300, from 150 to 225 points below the top, i.e. y 75...150 upwards.
  Canvas canvas = view.render();
  // Half a point above the box's lower edge at 75, so the sample falls on the border and not
  // beside it.
  Pixel edge = canvas.pixelAt({200, 75.5});
  EXPECT_EQ(edge.blue, 255);
  EXPECT_GT(edge.alpha, 200);
  // The fill is a light tint, about 12% of 255, so what it marks stays readable.
  Pixel inside = canvas.pixelAt({200, 110});
  EXPECT_NEAR(inside.alpha, 31, 2);
  EXPECT_EQ(canvas.pixelAt({350, 280}).alpha, 0);  // the skipped highlight drew nothing
  Pixel pill = canvas.pixelAt({103, 165});         // the label's pill above the box
  EXPECT_EQ(pill.blue, 255);
  EXPECT_EQ(pill.alpha, 255);

  // 12 s life.
  rig.main.advance(11.9);
  EXPECT_TRUE(PageServicesTestAccess::guidancePanel(*rig.services));
  rig.main.advance(0.2);
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.services));

  // A reference still shows at 299 s, not at 300 s, and not after the frame changes.
  rig.clear();
  // 12.1 s have already passed since the capture, so this brings its age to 299 s.
  rig.main.advance(299 - 12.1);
  rig.post(show);
  EXPECT_TRUE(PageServicesTestAccess::guidancePanel(*rig.services));
  // Taken down by hand, so that a panel left from this show cannot be mistaken for one from the
  // expired reference.
  rig.post({{"action", "hideGuidance"}});
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.services));
  // 299 + 1.5 = 300.5 s, past the limit; the same message now gets the expiry error and no panel.
  rig.main.advance(1.5);
  rig.clear();
  rig.post(show);
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.services));
  EXPECT_EQ(rig.barCalls(), (Calls{{"nativeError", PageServices::kExpired}}));

  auto fresh = capture(rig, {{50, 50}, {50, 50}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(rig.services->captures().size(), 1u);  // the old record was dropped on this store
  // One point more in height is enough. Fractions taken from the old picture would no longer land
  // on the same places, so even a fresh reference counts as expired.
  rig.platform->screens.setScreens({HeadlessScreens::plainDisplay(3, Rect(0, 0, 400, 301))});
  rig.clear();
  rig.post({{"action", "showGuidance"}, {"captureID", fresh->id}, {"highlights", Json::array()}});
  EXPECT_EQ(rig.barCalls(), (Calls{{"nativeError", PageServices::kExpired}}));
}

// Highlights asked for by operation use the same single panel as page guidance, but come as a
// frame in points measured from the primary display's top left corner.
TEST(Guidance, DesktopHighlightSharesTheSlot) {
  PageRig rig;
  rig.platform->screens.setScreens({HeadlessScreens::plainDisplay(1, Rect(0, 0, 800, 600)),
                                    HeadlessScreens::plainDisplay(2, Rect(800, 200, 400, 300))});
  auto& ops = rig.delegate->operations();
  test::perform(ops, op::ShowDesktopHighlight{.frame = Rect(100, 50, 200, 40), .label = "Click here"});
  auto panel = PageServicesTestAccess::guidancePanel(*rig.services);
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->frame(), Rect(0, 0, 800, 600));
  auto& view = static_cast<ScreenGuidanceView&>(*panel->contentView());
  ASSERT_EQ(view.highlights.size(), 1u);
  // The frame is turned into the same fractions the page sends: 100 / 800 = 0.125 across and 50 /
  // 600 down.
  EXPECT_DOUBLE_EQ(view.highlights[0]["x"].get<double>(), 0.125);
  EXPECT_DOUBLE_EQ(view.highlights[0]["y"].get<double>(), 50.0 / 600);
  auto box = view.boxFor(view.highlights[0]);
  ASSERT_TRUE(box);
  // Back in upward coordinates the lower edge is 600 - 50 - 40 = 510.
  EXPECT_NEAR(box->minY(), 510, 1e-9);
  EXPECT_NEAR(box->minX(), 100, 1e-9);
  EXPECT_EQ(view.render().pixelAt({200, 550.5}).blue, 255);  // the top edge, 50 points down
  // Unlike guidance from the page, this one has no 12 s timer.
  EXPECT_FALSE(PageServicesTestAccess::guidanceTimerActive(*rig.services));
  // The answer identifies the overlay now shown and is 0 when there is none. The fallback makes an
  // unanswered question fail the next check too.
  int64_t first = test::ask(ops, op::GuidanceOverlay{}).value_or(0);
  EXPECT_NE(first, 0);

  // On the secondary display, converted with the primary's height; a second highlight
  // replaces the first; one outside every display shows nothing.
  test::perform(ops, op::ShowDesktopHighlight{.frame = Rect(900, 100, 50, 50), .label = ""});
  EXPECT_NE(PageServicesTestAccess::guidancePanel(*rig.services), panel);
  // The old panel is still held by this test, which is why its closing can be checked after the
  // slot has moved on.
  EXPECT_TRUE(panel->isClosed());
  // From the primary's height, y is 600 - 100 - 50 = 450 upwards. With x 900 that lies within the
  // second display, which spans 200 to 500.
  EXPECT_EQ(PageServicesTestAccess::guidancePanel(*rig.services)->frame(), Rect(800, 200, 400, 300));
  EXPECT_NE(test::ask(ops, op::GuidanceOverlay{}), first);  // a new highlight tells itself apart
  // A frame that lies on no display also takes down the highlight that was showing; it does not
  // leave the old one in place.
  test::perform(ops, op::ShowDesktopHighlight{.frame = Rect(5000, 5000, 5, 5), .label = ""});
  EXPECT_FALSE(PageServicesTestAccess::guidancePanel(*rig.services));
  EXPECT_EQ(test::ask(ops, op::GuidanceOverlay{}), 0);
}

TEST(Speech, SpeakCutsTextAndStops) {
  PageRig rig;
  auto* recorder = rig.platform->speechRecorder();
  ASSERT_TRUE(recorder);
  std::string text;
  for (int i = 0; i < 7000; ++i) text += i % 2 ? "e\u0301" : "a";  // 7,000 characters, some of two code points
  rig.post({{"action", "speak"}, {"text", text}});
  ASSERT_EQ(recorder->spoken().size(), 1u);
  // The limit counts characters as a reader sees them. The 6,000 kept here hold 9,000 code points,
  // so cutting by code points would leave fewer and might split an accent from its letter.
  EXPECT_EQ(graphemeCount(recorder->spoken()[0]), 6000u);
  // Speaking stops whatever was being said first, so the count rises even when nothing was.
  EXPECT_EQ(recorder->stopCount(), 1);
  rig.post({{"action", "speak"}});
  // A message without text is spoken as an empty string and still stops the earlier speech. With
  // the explicit stop that makes three.
  EXPECT_EQ(recorder->spoken().back(), "");
  rig.post({{"action", "stopSpeaking"}});
  EXPECT_EQ(recorder->stopCount(), 3);
  EXPECT_FALSE(recorder->isSpeaking());
}

TEST(Speech, EspeakRendersAndStops) {
  // The other checks mean nothing without a running engine, so the test ends here if there is
  // none.
  ASSERT_GT(EspeakSpeechSynthesizerTestAccess::sampleRate(), 0) << "espeak-ng could not start";
  HeadlessAudioOutput output;
  EspeakSpeechSynthesizer speech(output);
  {
    // Without a thread to render it an utterance is not heard; the next one is.
    test::FailingThreads failing;
    // The failure lasts for this block only. It must leave the synthesizer idle and usable, not
    // stuck as speaking.
    speech.speak("Not heard.");
    EXPECT_FALSE(speech.isSpeaking());
  }
  speech.speak("The quick brown fox jumps over the lazy dog.");
  // Rendering happens on another thread, so the samples are complete only after this wait.
  EspeakSpeechSynthesizerTestAccess::waitUntilDone(speech);
  auto samples = output.queued();
  EXPECT_EQ(output.sampleRate(), EspeakSpeechSynthesizerTestAccess::sampleRate());
  ASSERT_GT(samples.size(), static_cast<size_t>(output.sampleRate()) / 2);  // over half a second
  // A loudness check: a buffer of the right length but filled with silence would pass the size
  // test above.
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_GT(peak, 1000);

  // Long enough that the stop below arrives while the engine is still rendering.
  std::string longText;
  for (int i = 0; i < 200; ++i) longText += "This sentence keeps the engine busy for a while. ";
  speech.speak(longText);
  speech.stopSpeaking();
  EXPECT_FALSE(speech.isSpeaking());
  EXPECT_TRUE(output.queued().empty());
  // Noted after the stop and compared after 0.2 s of real time, so a render thread that went on
  // delivering samples would be caught.
  size_t played = output.playedCount();
  ::usleep(200000);
  EXPECT_EQ(output.playedCount(), played);
}

// Speaks once with a fresh home and temporary folder, then ends with 0 when it was heard and
// both are left empty, else says what it found. The engine starts once per process, so this
// runs in a process of its own.
[[noreturn]] void speakWithFreshFolders() {
  std::string found;
  {
    // The inner block ends before the process does, so the synthesizer and both folders are
    // cleaned up; _Exit below runs no destructors.
    test::TempDir home;
    test::TempDir tmp;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Each would send what the sound server's client makes elsewhere.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "PULSE_RUNTIME_PATH"}) ::unsetenv(name);
    // Created after the environment is changed, so that the engine starts with the fresh folders.
    HeadlessAudioOutput output;
    EspeakSpeechSynthesizer speech(output);
    speech.speak("Hello.");
    EspeakSpeechSynthesizerTestAccess::waitUntilDone(speech);
    // Silence counts as a failure too; otherwise an engine that never started would pass for
    // leaving nothing behind.
    if (output.queued().empty()) found += " no samples";
    // Looked through while the synthesizer still exists, so files it would remove on its way out
    // are found as well.
    for (const auto& folder : {home.path(), tmp.path()})
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        found.append(" ").append(entry.path().string());  // appended: GCC 12 at -O3 misreads " " + a temporary
  }
  std::fprintf(stderr, "found:%s\n", found.empty() ? " nothing" : found.c_str());
  // Ends at once without exit handlers or static destructors, so the code reflects just what was
  // found.
  std::_Exit(found.empty() ? 0 : 1);
}

TEST(Speech, EspeakLeavesNothingInTheHomeOrTemporaryFolder) {
  // In this style the child runs the test program afresh, so an engine started by an earlier test
  // is not carried over into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(speakWithFreshFolders(), ::testing::ExitedWithCode(0), "found: nothing");
}

}  // namespace
}  // namespace qv

// Text drawing loads fontconfig, whose process-wide cache lives until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
