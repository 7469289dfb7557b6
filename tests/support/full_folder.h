#pragma once
// Mounts for a test, each in a mount namespace of the calling thread's own, so only that
// thread and the processes it starts see them, and they go with them however the test ends:
// a folder on a small file system that is full, and a file or folder laid over another.

#include <filesystem>
#include <string>

namespace qv::test {

class FullFolder {
 public:
  explicit FullFolder(std::filesystem::path path);
  ~FullFolder();
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;

  // Why the folder could not be made (no right to mount one), or empty when it is there.
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string unavailable_;
  bool mounted_ = false;
};

// `source` laid over `target` (a file over a file, a folder over a folder), read-only when
// asked (`source` may be `target` itself), until the object goes.
class MountedOver {
 public:
  MountedOver(const std::filesystem::path& source, std::filesystem::path target, bool readOnly);
  ~MountedOver();
  MountedOver(const MountedOver&) = delete;
  MountedOver& operator=(const MountedOver&) = delete;

  // Why it could not be laid there (no right to mount), or empty when it is.
  const std::string& unavailable() const { return unavailable_; }

 private:
  std::filesystem::path target_;
  std::string unavailable_;
  bool mounted_ = false;
};

}  // namespace qv::test
