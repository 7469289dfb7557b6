/*
 * Decides which folder holds the app's data and brings an older folder along when it can. An
 * environment override wins; otherwise the target lies in the user's Application Support folder,
 * and an existing target is kept unless it is an empty folder that a usable old one can replace.
 * Moving tries a rename first and then a copy through a staging folder. The result carries the
 * folder, how it was arrived at and, where making it failed, the reason.
 */
#include "native/shell/data_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "native/base/log.h"
#include "native/base/uuid.h"
#include "native/platform/user_folders.h"

namespace qv::QVDataLocation {

namespace fs = std::filesystem;

std::string Outcome::text() const {
  switch (kind) {
    case Case::skipped:
      return "skipped(\"" + reason + "\")";
    case Case::environment:
      return "environment";
    case Case::existing:
      return "existing";
    case Case::fresh:
      return "fresh";
    case Case::moved:
      return "moved";
    case Case::copied:
      return "copied";
  }
  return "";
}

namespace {

bool copyTreeKeepingLinks(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Links are copied as links, so the copy does not pull in what they point to. A failure can
  // leave a partial tree, which the caller discards.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec;
}

struct Legacy {
  enum class Kind { usable, skipped, none } kind = Kind::none;
  std::string reason;
};

// Uses lstat, so a symbolic link to a folder is skipped as "not a plain folder". A path that
// cannot be examined counts as no old folder at all.
Legacy candidate(const std::optional<fs::path>& legacy, uid_t uid) {
  struct stat st {};
  if (!legacy || ::lstat(legacy->c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return {Legacy::Kind::skipped, "not a plain folder"};
  if (st.st_uid != uid) return {Legacy::Kind::skipped, "belongs to another account"};
  return {Legacy::Kind::usable, {}};
}

// Missing folders get 0700. Why the folder could not be made, or empty.
std::string create(const fs::path& target) {
  // mkdir makes just the last folder of a path, so the path is built up part by part. Folders
  // already there keep their mode.
  fs::path p;
  for (const auto& part : target) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  }
  return {};
}

void fix(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) return;
  mode_t required;
  if (S_ISDIR(st.st_mode))
    required = 0700;
  else if (S_ISREG(st.st_mode))
    required = 0600;
  else
    return;
  // Only adds owner permissions: a 0555 folder becomes 0755 and a 0444 file 0644. Links were left
  // out above because chmod would change their target.
  if ((st.st_mode & required) != required) ::chmod(path.c_str(), (st.st_mode & 07777) | required);
}

void makeWritable(const fs::path& url) {
  fix(url);
  std::error_code ec;
  // Fix each folder before descending so an unreadable one can still be walked.
  for (auto it = fs::recursive_directory_iterator(url, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fix(it->path());
  }
}

void discard(const fs::path& url) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and is
  // removed.
  if (!fs::exists(fs::symlink_status(url, ec))) return;
  // Removing entries needs write permission on their folders, which a copied read-only tree may
  // lack.
  makeWritable(url);
  fs::remove_all(url, ec);
}

// Expects `target` to be absent. When a copy is needed, the old folder stays where it is.
Resolved migrate(const fs::path& legacy, const fs::path& target, const FileOps& ops) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ops.rename(legacy, target) == 0) {
    makeWritable(target);
    return {target, Outcome::of(Outcome::Case::moved), {}};
  }
  // Staging sits beside the target so that the final rename stays within one folder, and the
  // target never appears half copied. The random part keeps attempts from colliding.
  fs::path staging = target.parent_path() / (std::string(".") + folderName + " " + Uuid::random().upper());
  if (!ops.copyTree(legacy, staging)) {
    discard(staging);
    return {target, Outcome::skipped("could not be read"), create(target)};
  }
  makeWritable(staging);
  if (ops.rename(staging, target) == 0) return {target, Outcome::of(Outcome::Case::copied), {}};
  discard(staging);
  return {target, Outcome::of(Outcome::Case::existing), create(target)};
}

}  // namespace

FileOps FileOps::system() {
  // Returns the error number rather than -1; zero means success to the callers.
  return {[](const fs::path& a, const fs::path& b) { return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno; },
          copyTreeKeepingLinks, passwordDatabaseHome};
}

Resolved resolve(const Environment& environment, const std::optional<fs::path>& legacy, uid_t uid, const FileOps& ops) {
  // A variable that is set but empty counts as unset. The named folder is neither checked nor
  // created here.
  if (auto it = environment.find("QV_DATA_DIR"); it != environment.end() && !it->second.empty())
    return {fs::path(it->second), Outcome::of(Outcome::Case::environment), {}};

  auto home = homeFolder(environment, ops.systemHome);
  if (!home) return {fs::path(), Outcome::of(Outcome::Case::fresh), home.error()};
  fs::path target = *home / "Library" / "Application Support" / folderName;
  Legacy cand = candidate(legacy, uid);

  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    // The order of the tests matters: rmdir runs only when a usable old folder is waiting and the
    // target is a real folder. It succeeds only on an empty one, so a target with contents is
    // kept.
    bool replaceable = cand.kind == Legacy::Kind::usable && S_ISDIR(st.st_mode) && ::rmdir(target.c_str()) == 0;
    if (!replaceable) return {target, Outcome::of(Outcome::Case::existing), {}};
  }
  switch (cand.kind) {
    case Legacy::Kind::usable:
      return migrate(*legacy, target, ops);
    case Legacy::Kind::skipped:
      return {target, Outcome::skipped(cand.reason), create(target)};
    case Legacy::Kind::none:
      break;
  }
  return {target, Outcome::of(Outcome::Case::fresh), create(target)};
}

Resolved forApp(const fs::path& bundle, const Environment& environment) {
  fs::path standardized = bundle.lexically_normal();
  if (!standardized.has_filename()) standardized = standardized.parent_path();  // trailing slash
  // The old folder lies beside the bundle: both "/Apps/Q.app" and "/Apps/Q.app/" give
  // "/Apps/.data".
  fs::path legacy = standardized.parent_path() / ".data";
  Resolved r = resolve(environment, legacy, ::getuid());
  using C = Outcome::Case;
  // Logs just the outcomes that concern an old folder; ordinary launches stay quiet.
  if (r.outcome.kind == C::moved || r.outcome.kind == C::copied || r.outcome.kind == C::skipped)
    logLine("Quorvel data: " + r.url.string() + " (" + r.outcome.text() + ")");
  return r;
}

}  // namespace qv::QVDataLocation
