/*
 * Carries out the page actions for files, downloads, screen capture, guidance overlays and speech,
 * and offers some of them to the rest of the app as operations. attach must come first, since it
 * stores the host that the others work through. A capture runs as a chain of callbacks:
 * captureScreen puts a selection overlay on every screen, captureFocus checks the permission and
 * waits, capturedContent picks the display, and captured produces the picture and a record in
 * captures_. showGuidance later needs that record's id. Guidance and desktop highlights share one
 * panel, so showing either replaces the other.
 */
#include "native/bridge/services/page_services.h"

#include <algorithm>
#include <cstring>

#include "native/base/codec.h"
#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/text.h"
#include "native/base/uri_components.h"
#include "native/base/uuid.h"
#include "native/bridge/local_service.h"
#include "native/bridge/page_actions.h"
#include "native/bridge/page_calls.h"
#include "native/bridge/page_messages.h"
#include "native/bridge/services/screen_focus_view.h"
#include "native/bridge/services/screen_guidance_view.h"
#include "native/bridge/services/screen_region.h"
#include "native/net/http_client.h"
#include "native/platform/dialogs.h"
#include "native/platform/jpeg.h"
#include "native/platform/permissions.h"
#include "native/platform/speech_synthesis.h"
#include "native/platform/workspace.h"
#include "native/recognition/text_recognition.h"

namespace qv {

namespace {

constexpr double kLocalTimeout = 60;
constexpr size_t kMaxDownloadBytes = 512u << 20;

// The platform's generic description of an error value of a domain and code.
std::string errorDescription(const std::string& domain, int code) {
  return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

// The fullwidth digits and letters count as hexadecimal digits too.
bool isHexCodePoint(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= 0xFF10 && c <= 0xFF19) ||
         (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}

CollectionBehavior overlayBehavior() {
  CollectionBehavior b;
  b.canJoinAllSpaces = true;
  b.fullScreenAuxiliary = true;
  return b;
}

// Turns a panel into a transparent layer at screen-saver level. The last two settings keep it up
// when another app becomes active and let it appear in every space.
void makeOverlay(Panel& panel) {
  panel.setLevel(WindowLevel::screenSaver);
  panel.setOpaque(false);
  panel.setClearBackground(true);
  panel.setHasShadow(false);
  panel.setHidesOnDeactivate(false);
  panel.setCollectionBehavior(overlayBehavior());
}

}  // namespace

PageServices::PageServices() = default;
PageServices::~PageServices() = default;

void PageServices::attach(AppHost& host, AppLifecycle&, PageActions& actions) {
  host_ = &host;
  installActions(actions);
  AppOperations& ops = host.operations();
  ops.offer<op::HideGuidance>(anchor_.bind([this](const op::HideGuidance&) { hideGuidance(); }));
  ops.offer<op::EndSelection>(anchor_.bind([this](const op::EndSelection&) { endSelection(); }));
  ops.offer<op::GuidanceOverlay>(
      [this](const op::GuidanceOverlay&) { return guidancePanel_ ? guidanceOverlay_ : int64_t{0}; });
  ops.offer<op::ShowDesktopHighlight>(
      anchor_.bind([this](const op::ShowDesktopHighlight& a) { showDesktopHighlight(a.frame, a.label); }));
}

void PageServices::installActions(PageActions& actions) {
  actions.setBody("openFolderInApp", [this](const Json& b) {
    auto id = jsonString(b, "id");
    size_t count = 0;
    // allHexDigits fills count before it is compared, which the && guarantees; the id must have
    // exactly 24 code points, however many bytes they take.
    if (id && allHexDigits(*id, count) && count == 24) openFolderInApp(*id);
  });
  actions.setBody("openFile", [this](const Json& b) {
    auto id = jsonString(b, "id");
    size_t count = 0;
    if (id && allHexDigits(*id, count)) openFile(*id);
  });
  actions.setBody("download", [this](const Json& b) {
    auto url = jsonString(b, "url");
    if (url && validDownloadPath(*url)) download(*url, jsonString(b, "name").value_or("Result"));
  });
  actions.setBody("captureScreen", [this](const Json&) { captureScreen(); });
  actions.setBody("showGuidance", [this](const Json& b) { showGuidance(b); });
  actions.setBody("hideGuidance", [this](const Json&) { hideGuidance(); });
  actions.setBody("speak", [this](const Json& b) { speak(jsonString(b, "text").value_or("")); });
  actions.setBody("stopSpeaking", [this](const Json&) { stopSpeaking(); });
}

// ---- Checks ----

bool PageServices::allHexDigits(const std::string& text, size_t& count) {
  // Invalid UTF-8 is refused before decoding and leaves count as the caller set it.
  if (!isValidUtf8(text)) return false;
  auto cps = codePoints(text);
  count = cps.size();
  return std::all_of(cps.begin(), cps.end(), isHexCodePoint);
}

// Accepts only a path under /download/ whose decoded segments hold no separators or control bytes.
// "/download/a/b.txt" passes; "/download/%2e%2e/x" fails because its first segment decodes to
// "..", and "/download/a%2Fb" fails on the decoded slash.
bool PageServices::validDownloadPath(const std::string& path) {
  static constexpr std::string_view prefix = "/download/";
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  if (rest.find_first_of("?#\\") != std::string_view::npos) return false;
  // Judged as the backend will read it: each segment decoded once, so an escaped dot, slash or
  // backslash is seen for what it is.
  size_t start = 0;
  // The bound is inclusive so that a trailing slash yields one last, empty segment. For "a/b", of
  // size 3, the segments start at 0 and 2, and the next start of 4 ends the loop.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    auto segment = percentDecode(rest.substr(start, end - start));
    if (!segment || *segment == "." || *segment == "..") return false;
    for (unsigned char c : *segment)
      if (c == '/' || c == '\\' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::filesystem::path> PageServices::storedFileLocation(const std::filesystem::path& dataRoot,
                                                                      const std::string& collection,
                                                                      const std::string& path) {
  if (path.find("..") != std::string::npos) return std::nullopt;
  // The explicit length 3 keeps the NUL byte in the search set; a view made from the plain literal
  // would end before it.
  if (collection.empty() || collection == "." || collection == ".." ||
      collection.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path files = dataRoot / "files";
  // Every link resolved, each step must exist and lie strictly inside the one before: the
  // collection inside "files", the item inside its collection. A dangling link fails here
  // rather than following a target made later.
  std::error_code ec;
  auto base = std::filesystem::canonical(files, ec);
  if (ec) return std::nullopt;
  auto folder = std::filesystem::canonical(files / collection, ec);
  if (ec) return std::nullopt;
  // relative_path strips a leading slash; without that, joining an absolute path would discard
  // everything to its left.
  auto real = std::filesystem::canonical(files / collection / std::filesystem::path(path).relative_path(), ec);
  if (ec) return std::nullopt;
  // Comparing text is enough because both sides are canonical. Seen from /d/files/c, the item
  // /d/files/c/x gives "x" and passes, while the folder itself gives "." and /d/files/e gives
  // "../e", which both fail.
  auto strictlyInside = [](const std::filesystem::path& item, const std::filesystem::path& parent) {
    auto rel = item.lexically_relative(parent);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
  };
  if (!strictlyInside(folder, base) || !strictlyInside(real, folder)) return std::nullopt;
  auto type = std::filesystem::status(real, ec).type();
  if (ec || (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory))
    return std::nullopt;
  return real;
}

// ---- Files, folders and downloads ----

void PageServices::openFolderInApp(const std::string& projectID) {
  host_->localService().localRequest(
      "/api/project-action", Json{{"id", projectID}, {"action", "folder-location"}}, kLocalTimeout,
      anchor_.bind([this](LocalReply reply) {
        if (!reply || !*reply) return;
        auto folder = jsonString(**reply, "path");
        if (!folder) return;
        OpenPanel panel;
        panel.canChooseDirectories = false;
        panel.canChooseFiles = true;
        panel.allowsMultipleSelection = false;
        panel.allowedContentTypes = {kApplicationBundleType};
        panel.directoryURL = "/Applications";
        panel.prompt = "Open folder";
        panel.message =
            "Choose the app to open this folder. Quorvel will not change that app's saved paths or settings.";
        PanelResult result;
        host_->belowModal([&] { result = host_->platform().dialogs->runModal(panel); });
        if (!result.ok || !result.url() || result.url()->extension() != ".app") return;
        // The completion captures the host pointer and not this, so it does not touch PageServices
        // however late it runs; the host itself must still exist then.
        host_->platform().workspace->openFiles({std::filesystem::path(*folder)}, *result.url(),
                                               [host = host_](Result<void, std::string> opened) {
                                                 if (!opened) host->sendJS("nativeError", opened.error());
                                               });
      }));
}

void PageServices::openFile(const std::string& fileID) {
  host_->localService().localRequest("/api/file/" + fileID, std::nullopt, kLocalTimeout,
                                     anchor_.bind([this](LocalReply reply) {
                                       if (!reply || !*reply) return;
                                       auto collection = jsonString(**reply, "collection_id");
                                       auto path = jsonString(**reply, "path");
                                       if (!collection || !path) return;
                                       // The reply gives only a collection and a path inside it;
                                       // storedFileLocation decides where that leads, and nothing
                                       // is opened when it finds no file or folder.
                                       auto location = storedFileLocation(host_->dataRoot(), *collection, *path);
                                       if (!location) return;
                                       host_->platform().workspace->openFile(*location);
                                     }));
}

void PageServices::download(const std::string& path, const std::string& name) {
  SavePanel panel;
  panel.nameFieldStringValue = name;
  PanelResult result;
  host_->belowModal([&] { result = host_->platform().dialogs->runModal(panel); });
  if (!result.ok || !result.url()) return;
  std::filesystem::path destination = *result.url();
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(host_->localService().port()) + path;
  if (!parseURL(request.url)) return;  // not a URL: nothing is asked
  // A redirect comes back with its own status and so falls under the not-200 case below instead of
  // leading to another address.
  request.followRedirects = false;
  request.maxResponseBytes = kMaxDownloadBytes;
  host_->http().send(std::move(request), host_->mainQueue(), anchor_.bind([this, destination](HttpResult r) {
    if (!r || r->status != 200) {
      host_->sendJS("nativeError", kDownloadFailed);
      return;
    }
    if (auto written = atomicWrite(destination, r->body); !written) {
      host_->sendJS("nativeError", written.error().message());
      return;
    }
    host_->platform().workspace->revealInFileViewer({destination});
  }));
}

// ---- Screen region capture ----

void PageServices::captureScreen() {
  // Panels still present mean that a selection is under way, so a second request changes nothing.
  if (!selectionPanels_.empty()) return;
  hideGuidance();
  host_->orderBarOut();
  const Platform& p = host_->platform();
  auto screens = p.screens->screens();
  for (const ScreenInfo& screen : screens) {
    auto panel = p.windows->makePanel(screen.frame, PanelStyle{true, false, false});
    makeOverlay(*panel);
    // View coordinates start at the panel's own corner, wherever the screen lies on the desktop;
    // captured later pairs the points with the frame's size alone.
    auto view = std::make_shared<ScreenFocusView>(Rect(0, 0, screen.frame.width(), screen.frame.height()));
    view->cancel = anchor_.bind([this] {
      endSelection();
      host_->showBar();
    });
    // The screen is copied into the callback, because the list it comes from is gone by the time
    // the user finishes.
    view->finish = anchor_.bind([this, screen](std::vector<Point> points) {
      endSelection();
      captureFocus(screen, points);
    });
    panel->setContentView(view);
    selectionPanels_.push_back(panel);
    panel->makeKeyAndOrderFront();
  }
  // Escape goes to the overlay under the pointer.
  Point pointer = p.screens->pointerLocation();
  // selectionPanels_ was empty at the start, so index i means the same screen in both lists.
  for (size_t i = 0; i < screens.size() && i < selectionPanels_.size(); ++i)
    if (screens[i].frame.contains(pointer)) {
      selectionPanels_[i]->makeKeyAndOrderFront();
      break;
    }
}

void PageServices::endSelection() {
  // The list is moved out before any panel closes, so a call back into endSelection during a close
  // finds it empty.
  auto panels = std::move(selectionPanels_);
  selectionPanels_.clear();
  for (auto& panel : panels) panel->close();
}

void PageServices::captureFocus(const ScreenInfo& screen, const std::vector<Point>& points) {
  if (points.empty()) {
    host_->showBar();
    return;
  }
  PermissionSources* permissions = host_->platform().permissions;
  if (!permissions->screenCapturePreflight()) {
    permissions->screenCaptureRequest();
    host_->showBar();
    host_->sendJS("nativeError", kNoScreenRecording);
    return;
  }
  // By then the overlays are off the screen; the bar stays hidden.
  host_->mainQueue().postAfter(kSelectionPause, anchor_.bind([this, screen, points] {
    ScreenCapture* capture = host_->platform().screenCapture;
    if (!capture) return captureFailed(errorDescription("Display unavailable", 1));
    capture->shareableContent(anchor_.bindPost(host_->mainQueue(), [this, screen, points](ShareableContentResult c) {
      capturedContent(screen, points, std::move(c));
    }));
  }));
}

void PageServices::capturedContent(ScreenInfo screen, std::vector<Point> points, ShareableContentResult content) {
  if (!content) return captureFailed(content.error());
  const ShareableDisplay* display = nullptr;
  // A screen without a displayID matches no display and ends in the same failure as one that has
  // since been disconnected.
  if (screen.displayID)
    for (const auto& d : content->displays)
      if (d.displayID == *screen.displayID) {
        display = &d;
        break;
      }
  if (!display) return captureFailed(errorDescription("Display unavailable", 1));
  DisplayID id = display->displayID;
  host_->platform().screenCapture->captureDisplay(
      id, display->width, display->height, false,
      // Taken by reference: GCC 12 at -O2 misreads a by-value Result moved in here as read
      // before it was set.
      anchor_.bindPost(host_->mainQueue(), [this, screen, points, id](CaptureResult&& r) {
        if (!r) return captureFailed(r.error());
        if (!r->valid()) return captureFailed(errorDescription("Image encoding", 2));
        captured(screen, points, id, std::move(*r));
      }));
}

std::string PageServices::recognise(const RgbaImage& image) {
  // The recogniser is opened on first use and only once; after a failed open, later captures carry
  // on with empty text instead of trying again.
  if (!recognitionTried_) {
    recognitionTried_ = true;
    recognition_ = TextRecognition::open();
  }
  if (!recognition_) return "";
  auto lines = recognition_->lines(image.pixels.data(), image.width, image.height, 4, image.width * 4);
  if (!lines) return "";
  std::string text;
  for (size_t i = 0; i < lines->size(); ++i) text += (i ? "\n" : "") + (*lines)[i];
  return text;
}

void PageServices::captured(ScreenInfo screen, std::vector<Point> points, DisplayID display, RgbaImage image) {
  Size size = screen.frame.size;
  // Two units meet here: the points and the region are in frame units, the image is in pixels. A
  // frame 1440 wide may come as an image of 2880 pixels, which is why cropRect gets both sizes.
  Rect region = ScreenRegion::region(points, size);
  // Stays empty when crop yields nothing; the picture is still delivered.
  std::string text;
  if (auto part = ScreenRegion::crop(image, ScreenRegion::cropRect(region, size, image.width, image.height)))
    text = recognise(*part);
  auto [w, h] = ScreenRegion::outputSize(image.width, image.height);
  auto marked = ScreenRegion::markedImage(image, points, size, w, h);
  if (!marked) return captureFailed(errorDescription("Image encoding", 2));
  auto jpeg = encodeJpeg(*marked, kJpegQuality);
  if (!jpeg) return captureFailed(errorDescription("Image encoding", 3));

  std::string id = Uuid::random().upper();
  double now = host_->clock().uptime();
  // Records as old as kCaptureLifetime are removed whenever a new one is about to be added, so old
  // captures do not pile up. erase returns the next valid iterator, which is why the loop header
  // does not advance.
  for (auto it = captures_.begin(); it != captures_.end();)
    it = now - it->second.capturedAt >= kCaptureLifetime ? captures_.erase(it) : std::next(it);
  // The screen's frame as it is now, which guidance compares with later.
  Rect frame = screen.frame;
  if (auto current = host_->platform().screens->screenWithID(display)) frame = current->frame;
  captures_[id] = CaptureRecord{display, frame, now};

  Json payload{{"captureID", id},
               {"image", "data:image/jpeg;base64," + base64Encode(*jpeg)},
               {"text", text},
               {"width", w},
               {"height", h}};
  auto json = PageCalls::encode(payload);
  if (!json) return captureFailed("The recognised text could not be written as JSON.");
  host_->sendJS("nativeScreen", *json);
  host_->mainQueue().post(anchor_.bind([this] { host_->showBar(); }));
}

// The common end of failures after the permission check: the page gets the reason, and the bar,
// hidden since captureScreen, comes back.
void PageServices::captureFailed(const std::string& description) {
  host_->sendJS("nativeError", "Screen capture failed: " + description);
  host_->mainQueue().post(anchor_.bind([this] { host_->showBar(); }));
}

// ---- The overlay slot ----

void PageServices::showOverlay(Rect frame, std::vector<Json> highlights) {
  auto panel = host_->platform().windows->makePanel(frame, PanelStyle{true, true, false});
  makeOverlay(*panel);
  panel->setIgnoresMouseEvents(true);
  auto view = std::make_shared<ScreenGuidanceView>(Rect(0, 0, frame.width(), frame.height()));
  view->highlights = std::move(highlights);
  panel->setContentView(view);
  // The slot is overwritten without closing an earlier panel, so both callers run hideGuidance
  // first. The counter rises with each overlay, which gives op::GuidanceOverlay a new number to
  // report.
  guidancePanel_ = panel;
  ++guidanceOverlay_;
  panel->orderFrontRegardless();
}

void PageServices::showGuidance(const Json& body) {
  hideGuidance();
  auto fail = [this] { host_->sendJS("nativeError", kExpired); };
  auto id = jsonString(body, "captureID");
  if (!id) return fail();
  auto record = captures_.find(*id);
  if (record == captures_.end()) return fail();
  // The age is tested here as well, because expired records are removed only when another capture
  // is stored.
  if (host_->clock().uptime() - record->second.capturedAt >= kCaptureLifetime) return fail();
  // The display must still be there with the very frame it had: after a change of resolution or
  // arrangement the highlights would no longer lie where the picture showed them.
  bool sameScreen = false;
  for (const auto& s : host_->platform().screens->screens())
    if (s.displayID == record->second.displayID && s.frame == record->second.frame) sameScreen = true;
  if (!sameScreen) return fail();
  const Json* list = jsonArray(body, "highlights");
  if (!list) return fail();
  std::vector<Json> highlights;
  // Entries are checked even after the limit is reached, so one that is not an object refuses the
  // whole list wherever it stands; valid entries beyond kMaxHighlights are dropped.
  for (const Json& h : *list) {
    if (!h.is_object()) return fail();
    if (highlights.size() < kMaxHighlights) highlights.push_back(h);
  }
  showOverlay(record->second.frame, std::move(highlights));
  guidanceTimer_ = host_->mainQueue().postAfter(kGuidanceLifetime, anchor_.bind([this] { hideGuidance(); }));
  host_->sendJS("nativeError", kGuidanceNotice);
}

void PageServices::hideGuidance() {
  // Cancelled even when no panel is up, since a timer left running would close whichever overlay
  // came later.
  guidanceTimer_.cancel();
  if (auto panel = std::exchange(guidancePanel_, nullptr)) {
    panel->orderOut();
    panel->close();
  }
}

void PageServices::showDesktopHighlight(Rect rect, const std::string& label) {
  hideGuidance();
  auto screens = host_->platform().screens->screens();
  // The incoming rect counts y downward from the top of the first screen, while frames count
  // upward, so y is subtracted from that screen's maxY. With maxY 1000, a rect from y 200 to 250
  // gets minY 750 and maxY 800.
  double flip = screens.empty() ? 0 : screens.front().frame.maxY();
  Rect converted(rect.minX(), flip - rect.maxY(), rect.width(), rect.height());
  // The first screen that overlaps gets the highlight, even where the rect reaches onto another
  // one; with no overlap nothing is shown.
  for (const auto& s : screens) {
    if (!s.frame.intersects(converted)) continue;
    // Positions are fractions of the screen, with y taken from its top: on a frame 1000 high that
    // starts at 0, a converted maxY of 800 gives 0.2.
    Json entry{{"x", (converted.minX() - s.frame.minX()) / s.frame.width()},
               {"y", (s.frame.maxY() - converted.maxY()) / s.frame.height()},
               {"width", rect.width() / s.frame.width()},
               {"height", rect.height() / s.frame.height()},
               {"label", label}};
    showOverlay(s.frame, {entry});
    return;
  }
}

// ---- Speech output ----

void PageServices::speak(const std::string& text) {
  SpeechSynthesizer* speech = host_->platform().speech;
  if (!speech) return;
  // New text replaces speech still under way instead of waiting behind it.
  speech->stopSpeaking();
  // The cut falls between graphemes, so the limit does not split a visible character made of
  // several code points.
  speech->speak(graphemePrefix(text, kSpeechCharacters));
}

void PageServices::stopSpeaking() {
  if (SpeechSynthesizer* speech = host_->platform().speech) speech->stopSpeaking();
}

}  // namespace qv
