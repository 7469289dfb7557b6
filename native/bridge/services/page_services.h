#pragma once
// The bar page's services: open a project folder in an application, open a backend file,
// save a download, capture a marked screen region with its text, the overlay slot shared by
// guidance and the desktop highlight, and speech output.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/bridge/app_host.h"
#include "native/platform/screen_capture.h"
#include "native/platform/screens.h"
#include "native/platform/windows.h"

namespace qv {

class TextRecognition;

class PageServices final : public AppSubsystem {
 public:
  static constexpr double kGuidanceLifetime = 12;
  static constexpr double kCaptureLifetime = 300;
  static constexpr double kSelectionPause = 0.25;
  static constexpr size_t kMaxHighlights = 5;
  static constexpr size_t kSpeechCharacters = 6000;
  static constexpr int kJpegQuality = 82;
  static constexpr const char* kExpired = "This screen reference has expired. Capture it again for fresh guidance.";
  static constexpr const char* kGuidanceNotice =
      "Highlights refer to the captured layout. They disappear after 12 seconds.";
  static constexpr const char* kNoScreenRecording =
      "Allow Screen Recording for Quorvel in System Settings, then quit and reopen the app.";
  static constexpr const char* kDownloadFailed = "Could not download this result.";

  struct CaptureRecord {
    DisplayID displayID = 0;
    Rect frame;
    double capturedAt = 0;  // uptime
  };

  PageServices();
  ~PageServices() override;
  void attach(AppHost& host, AppLifecycle& lifecycle, PageActions& actions) override;

  // Files, folders and downloads.
  void openFolderInApp(const std::string& projectID);
  void openFile(const std::string& fileID);
  void download(const std::string& path, const std::string& name);

  // Screen region capture.
  void captureScreen();
  void endSelection();
  void captureFocus(const ScreenInfo& screen, const std::vector<Point>& points);

  // The overlay slot.
  void showGuidance(const Json& body);
  void hideGuidance();
  // `rect` in global points, origin at the top-left of the primary display, y down.
  void showDesktopHighlight(Rect rect, const std::string& label);

  void speak(const std::string& text);
  void stopSpeaking();

  const std::map<std::string, CaptureRecord>& captures() const { return captures_; }

  // Whether a backend download path may be fetched: it begins with "/download/", and what
  // follows has no "?", "#" or backslash and its segments, each percent-decoded once, all
  // decode and hold no dot segment, "/", "\\", "?", "#" or control character.
  static bool validDownloadPath(const std::string& path);
  // Whether every character is a hexadecimal digit, the fullwidth forms included.
  static bool allHexDigits(const std::string& text, size_t& count);
  // Where a backend file lies: <data>/files/<collection>/<path> with every link resolved;
  // nothing when the collection is not one plain name, the path holds "..", or the resolved
  // item is not an existing file or folder strictly inside its collection.
  static std::optional<std::filesystem::path> storedFileLocation(const std::filesystem::path& dataRoot,
                                                                 const std::string& collection,
                                                                 const std::string& path);

 private:
  friend struct PageServicesTestAccess;
  void installActions(PageActions& actions);
  void capturedContent(ScreenInfo screen, std::vector<Point> points, ShareableContentResult content);
  void captured(ScreenInfo screen, std::vector<Point> points, DisplayID display, RgbaImage image);
  void captureFailed(const std::string& description);
  std::string recognise(const RgbaImage& image);
  void showOverlay(Rect frame, std::vector<Json> highlights);

  AppHost* host_ = nullptr;
  std::vector<std::shared_ptr<Panel>> selectionPanels_;
  std::map<std::string, CaptureRecord> captures_;
  std::shared_ptr<Panel> guidancePanel_;
  int64_t guidanceOverlay_ = 0;  // counts the highlights shown, so a new one tells apart from the last
  ScopedTask guidanceTimer_;
  std::unique_ptr<TextRecognition> recognition_;
  bool recognitionTried_ = false;
  WeakAnchor anchor_;
};

}  // namespace qv
