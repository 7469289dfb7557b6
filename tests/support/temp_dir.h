#pragma once
// A fresh folder under the system temporary folder, removed with its content at the end.

#include <filesystem>
#include <string>

namespace qv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Folders the test run was given: the source tree, the build tree and the shared folder
// beside the repository (which may be absent).
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();
std::filesystem::path sharedDir();

}  // namespace qv::test
