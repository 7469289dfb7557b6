#pragma once
// Disk images that tests script: attaching copies a prepared folder (the image's content)
// into the mount point; detaching empties it. Every call is recorded in order.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/platform/disk_images.h"

namespace qv {

class ScriptedDiskImages final : public DiskImages {
 public:
  // What attaching any image shows; none makes every attach fail.
  void setContent(std::optional<std::filesystem::path> folder);
  void failCopies(bool fail);

  bool attach(const std::filesystem::path& image, const std::filesystem::path& mountPoint) override;
  void detach(const std::filesystem::path& mountPoint) override;
  bool copyBundle(const std::filesystem::path& from, const std::filesystem::path& to) override;

  // "attach <image> <mount point>", "detach <mount point>", "copy <from> <to>".
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> content_;
  bool failCopies_ = false;
  std::vector<std::string> calls_;
};

}  // namespace qv
