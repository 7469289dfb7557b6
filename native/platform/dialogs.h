#pragma once
// Modal alerts and the open and save panels.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct AlertButton {
  std::string title;
  std::string keyEquivalent;  // "\r" for Return, "\x1b" for Escape, empty for none
};

struct Alert {
  enum class Style { informational, warning, critical };
  Style style = Style::warning;
  std::string messageText;
  std::string informativeText;
  std::vector<AlertButton> buttons;  // empty means one "OK" button
  bool excludedFromCapture = false;
};

// Content type of an application bundle, for `OpenPanel::allowedContentTypes`.
inline constexpr const char* kApplicationBundleType = "com.apple.application-bundle";

struct OpenPanel {
  bool canChooseDirectories = false;
  bool canChooseFiles = true;
  bool allowsMultipleSelection = false;
  bool treatsFilePackagesAsDirectories = false;
  std::vector<std::string> allowedContentTypes;  // empty: any
  std::optional<std::filesystem::path> directoryURL;
  std::string prompt;
  std::string message;
};

struct SavePanel {
  std::string nameFieldStringValue;
};

// How a panel ended: OK (with the chosen items, possibly none) or cancelled.
struct PanelResult {
  bool ok = false;
  std::vector<std::filesystem::path> urls;
  std::optional<std::filesystem::path> url() const {
    return urls.empty() ? std::nullopt : std::optional<std::filesystem::path>(urls.front());
  }
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Runs the alert modally; returns the index of the button chosen.
  virtual int runModal(const Alert& alert) = 0;
  // Run modally; they return when the user closes them.
  virtual PanelResult runModal(const OpenPanel& panel) = 0;
  virtual PanelResult runModal(const SavePanel& panel) = 0;
};

}  // namespace qv
