#pragma once
// A folder on a small file system of its own that is full: a file can be made there, but
// nothing written into it. The file system is mounted in a mount namespace of the calling
// thread's own, so only that thread and the processes it starts see it, and it goes with
// them however the test ends.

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

}  // namespace qv::test
