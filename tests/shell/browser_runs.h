#pragma once
// What the tests that run the program with its pages in Chromium share.

#include <filesystem>
#include <set>

#include "tests/support/temp_dir.h"

namespace qv::test {

inline constexpr const char* kInChromium = "Quorvel runs its pages in Chromium.\n";
// Only a page that runs in Chromium signs in and shows the backend's announcement, at the pages'
// first poll of the backend, seconds after the program is ready.
inline constexpr const char* kPagesRan = "Quorvel: toast shown: integration-connected\n";
inline constexpr const char* kProfilePrefix = "quorvel-chromium-";

// The pages run in Chromium only beside the development backend, a Python program.
inline bool browserAvailable() {
  return std::filesystem::exists("/usr/bin/python3") && std::filesystem::exists("/usr/bin/chromium");
}

// The browsers' profile folders in `temporary`.
inline std::set<std::filesystem::path> profileFolders(const std::filesystem::path& temporary) {
  std::set<std::filesystem::path> found;
  for (const auto& name : namesIn(temporary))
    if (name.starts_with(kProfilePrefix) && std::filesystem::is_directory(temporary / name))
      found.insert(temporary / name);
  return found;
}

}  // namespace qv::test
