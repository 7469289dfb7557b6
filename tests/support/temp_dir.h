#pragma once
// A fresh folder under the system temporary folder, removed with its content at the end.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 protected:
  explicit TempDir(const std::filesystem::path& parent);

 private:
  std::filesystem::path path_;
};

// A fresh folder directly in /tmp whatever TMPDIR names (a developer's may be as long as a
// path can be), for a test whose paths must stay short: a local socket's path takes at most
// 107 bytes, the program's hand-off socket lies below the home folders a run is given there,
// and the browser takes a temporary folder of at most 62 bytes. Private (0700), as mkdtemp
// makes it.
class ShortTempDir : public TempDir {
 public:
  ShortTempDir();
  // The length of its path.
  static size_t length();
};

// A folder whose path is exactly `length` bytes long (at least `shortest()`), made of nested
// folders of at most ten bytes each in a ShortTempDir of its own, so that no two share one.
class FolderOfLength {
 public:
  explicit FolderOfLength(size_t length);
  const std::filesystem::path& path() const { return path_; }
  static size_t shortest() { return ShortTempDir::length() + 2; }

 private:
  ShortTempDir base_;
  std::filesystem::path path_;
};

// TMPDIR names `folder` until the end of the scope, for code under test in this process that
// takes its temporary folder from there.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::filesystem::path& folder);
  ~TmpdirScope();
  TmpdirScope(const TmpdirScope&) = delete;
  TmpdirScope& operator=(const TmpdirScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

// TMPDIR names a ShortTempDir until the end of the scope, for code under test that needs a
// short one (the browser's).
class ShortTmpdirScope {
 private:
  ShortTempDir folder_;
  TmpdirScope scope_{folder_.path()};
};

// The names of what lies in `folder`, sorted; throws when it cannot be read, so that a folder
// that should be empty and is gone does not pass for empty.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

// Folders the test run was given: the source tree, the build tree and the shared folder
// beside the repository (which may be absent).
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();
std::filesystem::path sharedDir();

}  // namespace qv::test
