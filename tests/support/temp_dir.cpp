#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {
constexpr const char* kShortParent = "/tmp";
constexpr const char* kTemplate = "qvtest-XXXXXX";
}  // namespace

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string templ = (parent / kTemplate).string();
  if (!mkdtemp(templ.data()))
    throw std::runtime_error("cannot make a folder in " + parent.string() + ": " + std::strerror(errno));
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ShortTempDir::ShortTempDir() : TempDir(kShortParent) {}

size_t ShortTempDir::length() { return (std::filesystem::path(kShortParent) / kTemplate).native().size(); }

FolderOfLength::FolderOfLength(size_t length) {
  if (length < shortest())
    throw std::invalid_argument("no folder of " + std::to_string(length) + " bytes fits in one of " +
                                std::to_string(ShortTempDir::length()));
  std::string path = base_.path().string();
  while (path.size() < length) {
    // Each level is "/" and a name; one that would leave a single byte takes it too.
    size_t left = length - path.size();
    size_t name = std::min<size_t>(left - 1, 10);
    if (left - 1 - name == 1) --name;
    path += '/';
    path.append(name, 'd');
  }
  std::filesystem::create_directories(path);
  path_ = path;
}

TmpdirScope::TmpdirScope(const std::filesystem::path& folder) {
  if (const char* v = std::getenv("TMPDIR")) saved_ = v;
  ::setenv("TMPDIR", folder.c_str(), 1);
}

TmpdirScope::~TmpdirScope() { saved_ ? ::setenv("TMPDIR", saved_->c_str(), 1) : ::unsetenv("TMPDIR"); }

namespace {
// The test runner's variable when set, else the folder this build was configured with, so a
// test program run by hand from any folder finds the same files.
std::filesystem::path envPath(const char* name, const char* configured) {
  const char* v = std::getenv(name);
  return v && *v ? std::filesystem::path(v) : std::filesystem::path(configured);
}
}  // namespace

std::filesystem::path sourceDir() { return envPath("QV_SOURCE_DIR", QV_TEST_SOURCE_DIR); }
std::filesystem::path binaryDir() { return envPath("QV_BINARY_DIR", QV_TEST_BINARY_DIR); }
std::filesystem::path sharedDir() { return envPath("QV_SHARED_DIR", QV_TEST_SOURCE_DIR "/../shared"); }

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qv::test
