#pragma once
// A scripted workspace: tests list the running applications, install applications with
// icons, and read back what was opened, revealed and activated. Nothing leaves the process.

#include <map>
#include <string>
#include <vector>

#include "native/platform/workspace.h"

namespace qv {

class HeadlessWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> frontmostApplication() override;
  std::vector<RunningApplication> runningApplications() override { return running_; }
  std::optional<RunningApplication> runningApplication(int pid) override;
  bool activate(int pid) override;
  bool openURL(const std::string& url) override;
  bool openFile(const std::filesystem::path& file) override;
  void openFiles(const std::vector<std::filesystem::path>& files, const std::filesystem::path& application,
                 OpenCompletion completion) override;
  void revealInFileViewer(const std::vector<std::filesystem::path>& files) override;
  std::optional<std::filesystem::path> applicationLocation(const std::string& bundleIdentifier) override;
  std::optional<RgbaImage> icon(const std::filesystem::path& file) override;

  // --- Scripting ---
  void setRunningApplications(std::vector<RunningApplication> apps) { running_ = std::move(apps); }
  // Adds or replaces (by pid) a running application.
  void addRunningApplication(RunningApplication app);
  // The frontmost application, by pid among the running ones; 0 for none.
  void setFrontmost(int pid) { frontmost_ = pid; }
  // Adds the application to the running ones and puts it in front.
  void setFrontmost(RunningApplication app);
  void installApplication(const std::string& bundleIdentifier, std::filesystem::path location,
                          std::optional<RgbaImage> icon = std::nullopt);
  void setIcon(const std::filesystem::path& file, std::optional<RgbaImage> icon);
  // What openURL and openFile answer; true by default.
  void setOpenSucceeds(bool succeeds) { openSucceeds_ = succeeds; }
  // The error openFiles reports; none by default.
  void setOpenFilesError(std::optional<std::string> error) { openFilesError_ = std::move(error); }

  // A test icon: a square of the given size with a diagonal colour ramp and a clear corner.
  static RgbaImage testIcon(int size = 128);

  // --- Inspection ---
  const std::vector<std::string>& openedURLs() const { return urls_; }
  const std::vector<std::filesystem::path>& openedFiles() const { return files_; }
  struct OpenWith {
    std::vector<std::filesystem::path> files;
    std::filesystem::path application;
  };
  const std::vector<OpenWith>& openedWith() const { return openedWith_; }
  const std::vector<std::vector<std::filesystem::path>>& revealed() const { return revealed_; }
  const std::vector<int>& activations() const { return activations_; }

 private:
  std::vector<RunningApplication> running_;
  int frontmost_ = 0;
  std::map<std::string, std::filesystem::path> installed_;
  std::map<std::filesystem::path, RgbaImage> icons_;
  bool openSucceeds_ = true;
  std::optional<std::string> openFilesError_;
  std::vector<std::string> urls_;
  std::vector<std::filesystem::path> files_;
  std::vector<OpenWith> openedWith_;
  std::vector<std::vector<std::filesystem::path>> revealed_;
  std::vector<int> activations_;
};

}  // namespace qv
