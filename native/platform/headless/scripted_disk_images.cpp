/*
 * Imitates disk images with ordinary folder copies. One mutex covers the settings, the call log
 * and the file work itself, so calls run one at a time. Each operation is logged before its
 * checks, so refused attempts show up in calls too.
 */
#include "native/platform/headless/scripted_disk_images.h"

namespace qv {

namespace fs = std::filesystem;

void ScriptedDiskImages::setContent(std::optional<fs::path> folder) {
  std::lock_guard lock(mutex_);
  content_ = std::move(folder);
}

void ScriptedDiskImages::failCopies(bool fail) {
  std::lock_guard lock(mutex_);
  failCopies_ = fail;
}

bool ScriptedDiskImages::attach(const fs::path& image, const fs::path& mountPoint) {
  std::lock_guard lock(mutex_);
  calls_.push_back("attach " + image.string() + " " + mountPoint.string());
  std::error_code ec;
  if (!content_ || !fs::is_regular_file(image, ec) || !fs::is_directory(mountPoint, ec)) return false;
  // Copies the folder's contents, not the folder itself, into the mount point. No overwrite option
  // is given, so a file already there under the same name makes the attach fail.
  fs::copy(*content_, mountPoint, fs::copy_options::recursive, ec);
  return !ec;
}

void ScriptedDiskImages::detach(const fs::path& mountPoint) {
  std::lock_guard lock(mutex_);
  calls_.push_back("detach " + mountPoint.string());
  std::error_code ec;
  // Removes the entries but keeps the mount point folder, so it can be attached to again.
  for (const auto& entry : fs::directory_iterator(mountPoint, ec)) fs::remove_all(entry.path(), ec);
}

bool ScriptedDiskImages::copyBundle(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(mutex_);
  calls_.push_back("copy " + from.string() + " " + to.string());
  if (failCopies_) return false;
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive, ec);
  return !ec;
}

std::vector<std::string> ScriptedDiskImages::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace qv
