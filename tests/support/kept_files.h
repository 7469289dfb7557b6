#pragma once
// The copies kept of stored files the program could not read, for the tests of the stores.

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qv::test {

// The files in `folder` named `<name>.unreadable-...`, in name order.
inline std::vector<std::filesystem::path> keptCopies(const std::filesystem::path& folder, const std::string& name) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::test
