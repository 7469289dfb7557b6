#pragma once
// Disk images: attaching one read-only at a folder of our choosing, detaching it, and
// copying an application bundle out of it with its metadata.

#include <filesystem>

namespace qv {

class DiskImages {
 public:
  virtual ~DiskImages() = default;
  // Attaches `image` read-only at `mountPoint`, hidden from the file browser and without
  // opening it. Blocks until done; false when it could not be attached.
  virtual bool attach(const std::filesystem::path& image, const std::filesystem::path& mountPoint) = 0;
  // Forcibly detaches whatever is attached at `mountPoint`; blocks until done.
  virtual void detach(const std::filesystem::path& mountPoint) = 0;
  // Copies the bundle at `from` to the new path `to` with its metadata; blocks until done.
  virtual bool copyBundle(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

}  // namespace qv
