/*
 * Stands in for the desktop's application services with scripted state. Requests to open, reveal
 * or activate are recorded first and then answered from that state, so failed attempts can be read
 * back as well. The frontmost application is stored only as a pid and looked up among the running
 * ones at each query.
 */
#include "native/platform/headless/headless_workspace.h"

#include <algorithm>

namespace qv {

std::optional<RunningApplication> HeadlessWorkspace::runningApplication(int pid) {
  auto it = std::find_if(running_.begin(), running_.end(), [pid](const auto& a) { return a.pid == pid; });
  if (it == running_.end()) return std::nullopt;
  return *it;
}

std::optional<RunningApplication> HeadlessWorkspace::frontmostApplication() {
  if (frontmost_ == 0) return std::nullopt;
  auto app = runningApplication(frontmost_);
  // The stored pid may name an application that has since been replaced by a terminated entry or
  // left out of the list; neither counts as frontmost.
  if (!app || app->terminated) return std::nullopt;
  return app;
}

bool HeadlessWorkspace::activate(int pid) {
  activations_.push_back(pid);
  auto app = runningApplication(pid);
  // A refused activation leaves the previous application in front.
  if (!app || app->terminated || app->activationPolicy == ActivationPolicy::prohibited) return false;
  frontmost_ = pid;
  return true;
}

bool HeadlessWorkspace::openURL(const std::string& url) {
  urls_.push_back(url);
  return openSucceeds_;
}

bool HeadlessWorkspace::openFile(const std::filesystem::path& file) {
  files_.push_back(file);
  return openSucceeds_;
}

void HeadlessWorkspace::openFiles(const std::vector<std::filesystem::path>& files,
                                  const std::filesystem::path& application, OpenCompletion completion) {
  openedWith_.push_back({files, application});
  // The completion runs before openFiles returns, with the scripted error if one is set.
  if (!completion) return;
  if (openFilesError_)
    completion(Failure{*openFilesError_});
  else
    completion({});
}

void HeadlessWorkspace::revealInFileViewer(const std::vector<std::filesystem::path>& files) {
  revealed_.push_back(files);
}

std::optional<std::filesystem::path> HeadlessWorkspace::applicationLocation(const std::string& bundleIdentifier) {
  auto it = installed_.find(bundleIdentifier);
  if (it == installed_.end()) return std::nullopt;
  return it->second;
}

std::optional<RgbaImage> HeadlessWorkspace::icon(const std::filesystem::path& file) {
  auto it = icons_.find(file);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

void HeadlessWorkspace::addRunningApplication(RunningApplication app) {
  auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& a) { return a.pid == app.pid; });
  // Replacing in place keeps the application's position in the list and keeps pids unique among
  // those added here.
  if (it != running_.end()) {
    *it = std::move(app);
  } else {
    running_.push_back(std::move(app));
  }
}

void HeadlessWorkspace::setFrontmost(RunningApplication app) {
  // The pid must be read before app is moved from on the next line.
  frontmost_ = app.pid;
  addRunningApplication(std::move(app));
}

void HeadlessWorkspace::installApplication(const std::string& bundleIdentifier, std::filesystem::path location,
                                           std::optional<RgbaImage> icon) {
  // Must come before location is moved below. Passing no icon erases one set earlier for the same
  // path.
  setIcon(location, std::move(icon));
  installed_[bundleIdentifier] = std::move(location);
}

void HeadlessWorkspace::setIcon(const std::filesystem::path& file, std::optional<RgbaImage> icon) {
  if (icon) {
    icons_[file] = std::move(*icon);
  } else {
    icons_.erase(file);
  }
}

RgbaImage HeadlessWorkspace::testIcon(int size) {
  RgbaImage img;
  img.width = img.height = std::max(1, size);
  img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
      // At size 128 the clear corner is x and y from 0 to 31; below size 4 the division gives 0
      // and no pixel is clear.
      bool clearCorner = x < img.width / 4 && y < img.height / 4;
      // Red grows with x and green with y, from 0 to 255: at size 128, x = 127 gives 255 * 127 /
      // 127. The lower bound of 1 avoids dividing by zero for a single-pixel icon.
      p[0] = static_cast<uint8_t>(255 * x / std::max(1, img.width - 1));
      p[1] = static_cast<uint8_t>(255 * y / std::max(1, img.height - 1));
      p[2] = 160;
      p[3] = clearCorner ? 0 : 255;
    }
  }
  return img;
}

}  // namespace qv
