#pragma once
// Stored files the program reads and later rewrites whole. One it cannot read is never
// written over: it is kept under a name of its own first, with one log line naming it, and
// the program starts empty. A missing file is not unreadable. Stores of other kinds (values
// in the defaults, secret items) keep theirs through `keepUnderFreshName`, with the same line.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "native/base/json_fwd.h"
#include "native/base/result.h"

namespace qv {

// The content; nothing when the file is missing; or why it could not be read (too large, or
// the system's error).
[[nodiscard]] Result<std::optional<std::string>, std::string> readStoredFile(const std::filesystem::path& path,
                                                                             size_t maxBytes);

// Parses stored JSON text, with a reason that never quotes it: "empty", "truncated JSON",
// "not JSON" or the nesting limit.
[[nodiscard]] Result<Json, std::string> parseStoredJson(std::string_view text);

// `<name>.unreadable-<UTC time>-<random>`: a name beside `name` that no write of the program
// takes, for keeping what was stored under `name`.
[[nodiscard]] std::string unreadableName(std::string_view name);
// What every `unreadableName(name)` starts with.
[[nodiscard]] std::string unreadablePrefix(std::string_view name);

// The one line telling that `what` ("the settings file <path>") could not be read and is kept
// as `keptAs`. `reason` must not quote the content, which may hold secrets.
void logKeptUnreadable(std::string_view what, std::string_view reason, std::string_view keptAs);

// The one line telling that `what` could not be read and that no copy of it could be made
// either, for `why`.
void logNotKept(std::string_view what, std::string_view reason, std::string_view why);

// How many fresh names keeping a copy tries. The random part makes a taken name unlikely; the
// bound turns a store that answers every name as taken into a failure instead of a hang.
inline constexpr int kKeepAttempts = 8;

// Keeps a copy of what is stored under `name` under a fresh `unreadableName(name)`, never over
// an earlier copy. `exists(kept)` answers Result<bool, E>: whether a copy has that name.
// `take(kept)` answers Result<void, E>: stores the copy under a name `exists` denied, or fails,
// with `clash` when the name was taken meanwhile. Tries at most kKeepAttempts names and then
// fails with `clash`; any other failure ends it at once. On success logs the one line
// (`logKeptUnreadable`) and answers the name; a failure is the caller's to report. Removing
// the original is the caller's too, after this succeeded.
template <class E, class Exists, class Take>
[[nodiscard]] Result<std::string, E> keepUnderFreshName(std::string_view name, std::string_view what,
                                                        std::string_view reason, const E& clash, Exists&& exists,
                                                        Take&& take) {
  for (int attempt = 0; attempt < kKeepAttempts; ++attempt) {
    std::string kept = unreadableName(name);
    Result<bool, E> taken = exists(kept);
    if (!taken) return Failure{taken.error()};
    if (*taken) continue;
    Result<void, E> done = take(kept);
    if (done) {
      logKeptUnreadable(what, reason, kept);
      return kept;
    }
    if (!(done.error() == clash)) return Failure{done.error()};
  }
  return Failure{clash};
}

// Renames `path` to `unreadableName` beside it, never over another file, and logs the line.
// The new path, or the system's error (logged too) when the file could not be renamed.
Result<std::filesystem::path, std::error_code> keepUnreadableFile(const std::filesystem::path& path,
                                                                  std::string_view reason);

// Reads a stored file and parses it with `parse` (text -> Result<T, std::string>, with a
// reason that quotes nothing). Nothing when the file is missing; a file that cannot be read
// or that `parse` refuses is kept by `keepUnreadableFile` and gives nothing.
template <class T, class Parse>
[[nodiscard]] std::optional<T> loadStoredFile(const std::filesystem::path& path, size_t maxBytes, Parse&& parse) {
  auto text = readStoredFile(path, maxBytes);
  if (text && !*text) return std::nullopt;
  std::string reason;
  if (text) {
    Result<T, std::string> parsed = parse(std::string_view(**text));
    if (parsed) return std::optional<T>(*std::move(parsed));
    reason = parsed.error();
  } else {
    reason = text.error();
  }
  (void)keepUnreadableFile(path, reason);  // a failure is logged there
  return std::nullopt;
}

}  // namespace qv
