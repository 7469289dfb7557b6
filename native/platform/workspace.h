#pragma once
// The user's workspace: running applications and the frontmost one, bringing one to the
// front, opening URLs and files with their handlers, installed applications and their icons.
// Main thread only, except where a completion says otherwise.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/base/result.h"
#include "native/platform/rgba_image.h"

namespace qv {

enum class ActivationPolicy {
  regular,     // shows in the Dock and may own the menu bar
  accessory,   // may show windows but has no Dock icon
  prohibited,  // background only
};

struct RunningApplication {
  int pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  ActivationPolicy activationPolicy = ActivationPolicy::regular;
  bool terminated = false;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // In the order the system gives them.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  virtual std::optional<RunningApplication> runningApplication(int pid) = 0;
  // Brings the application's windows to the front; false when it cannot be activated.
  virtual bool activate(int pid) = 0;

  // Opens a URL with its default handler; false when no handler took it.
  virtual bool openURL(const std::string& url) = 0;
  // Opens a file with its default application; false when it could not be opened.
  virtual bool openFile(const std::filesystem::path& file) = 0;
  // Opens files with a chosen application. The completion fails with an error description,
  // and may run on any thread.
  using OpenCompletion = std::function<void(Result<void, std::string> opened)>;
  virtual void openFiles(const std::vector<std::filesystem::path>& files, const std::filesystem::path& application,
                         OpenCompletion completion) = 0;
  // Shows the files selected in the file viewer.
  virtual void revealInFileViewer(const std::vector<std::filesystem::path>& files) = 0;

  // Where the application with this bundle identifier is installed.
  virtual std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) = 0;
  // The icon the workspace shows for a file or application bundle; nothing when it has none.
  virtual std::optional<RgbaImage> icon(const std::filesystem::path& file) = 0;
};

}  // namespace qv
