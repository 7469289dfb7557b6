#pragma once
// Whole-file reads and atomic writes, and a folder's entries.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "native/base/result.h"

namespace qv {

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so readers see the old or the new content, never a part. With `mode`, the file
// gets exactly those permission bits. On failure, the system's error; `path` is unchanged and
// no temporary file remains.
Result<void, std::error_code> atomicWrite(const std::filesystem::path& path, std::string_view data,
                                          std::optional<mode_t> mode = std::nullopt);

// The whole content, or nullopt when the file cannot be read or exceeds `maxBytes`.
[[nodiscard]] std::optional<std::string> readFile(const std::filesystem::path& path, size_t maxBytes = 64u << 20);

// The entries of a folder, as far as it can be read; none when it cannot be. Never throws.
[[nodiscard]] std::vector<std::filesystem::path> folderEntries(const std::filesystem::path& folder);

}  // namespace qv
