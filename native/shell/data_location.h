#pragma once
// The per-user data folder, decided once per launch, and the move of the older ".data"
// folder that lay beside the application bundle.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "native/platform/application.h"
#include "native/platform/user_folders.h"

namespace qv::QVDataLocation {

inline constexpr const char* folderName = "Quorvel";

struct Outcome {
  enum class Case { skipped, environment, existing, fresh, moved, copied };
  Case kind = Case::fresh;
  std::string reason;  // for `skipped` only

  static Outcome skipped(std::string r) { return {Case::skipped, std::move(r)}; }
  static Outcome of(Case c) { return {c, {}}; }
  // The case name; skipped("reason") for `skipped`.
  std::string text() const;
  friend bool operator==(const Outcome& a, const Outcome& b) {
    return a.kind == b.kind && (a.kind != Case::skipped || a.reason == b.reason);
  }
};

struct Resolved {
  // Empty when there is no home folder to put it in; `unmade` says why.
  std::filesystem::path url;
  Outcome outcome;
  // Why the folder could not be made, in the system's words; empty when it was made or found.
  std::string unmade;
};

// The file operations resolve uses; tests replace rename to stand for another volume.
struct FileOps {
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;  // 0 or errno
  // Copies a tree, keeping symbolic links as links; false when anything fails.
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> copyTree;
  // The user's home folder as the password database gives it, used when HOME is unusable.
  PasswordHome systemHome;
  static FileOps system();
};

// The data folder for this application; may create, move or copy folders and writes one
// log line for moved, copied and skipped outcomes.
Resolved forApp(const std::filesystem::path& bundle, const Environment& environment);

Resolved resolve(const Environment& environment, const std::optional<std::filesystem::path>& legacy, uid_t uid,
                 const FileOps& ops = FileOps::system());

}  // namespace qv::QVDataLocation
