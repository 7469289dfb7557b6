#pragma once
// What the tests that run the program with its pages in Chromium share.

#include <filesystem>

namespace qv::test {

// The pages run in Chromium only beside the development backend, a Python program.
inline bool browserAvailable() {
  return std::filesystem::exists("/usr/bin/python3") && std::filesystem::exists("/usr/bin/chromium");
}

}  // namespace qv::test
