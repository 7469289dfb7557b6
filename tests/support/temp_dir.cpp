#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace qv::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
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

}  // namespace qv::test
