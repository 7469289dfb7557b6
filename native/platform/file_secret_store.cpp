/*
 * Keeps secrets as one file per service and account pair, and answers with SecretStatus codes
 * rather than exceptions for the failures it checks. Public calls take the mutex first, then turn
 * the two names into a path through itemPath, so a check and the write that follows it form one
 * step for threads sharing the object. Both update and add end in write, differing only in whether
 * the item must already exist.
 */
#include "native/platform/file_secret_store.h"

#include <sys/stat.h>

#include "native/base/file.h"
#include "native/platform/user_folders.h"

namespace qv {

namespace fs = std::filesystem;

FileSecretStore::FileSecretStore(fs::path root) : root_(std::move(root)) {}

// XDG_DATA_HOME counts only as an absolute path: an empty or relative value fails the '/' test and
// the home folder is used instead.
Result<fs::path, std::string> FileSecretStore::defaultRoot(const Environment& environment,
                                                           const PasswordHome& passwordHome) {
  if (auto xdg = environment.find("XDG_DATA_HOME"); xdg != environment.end() && xdg->second.starts_with('/'))
    return fs::path(xdg->second) / "quorvel" / "secrets";
  // Never a shared folder in place of a missing home: whoever made it first would hold them.
  auto home = homeFolder(environment, passwordHome);
  if (!home) return Failure{home.error()};
  return *home / ".local" / "share" / "quorvel" / "secrets";
}

namespace {

// A folder or file name of the store: a kind letter, then the name in hexadecimal. Built by
// appending: GCC 12 at -O3 misreads a letter put in front of the encoded text as an
// overflowing copy.
std::string entryName(char kind, std::string_view name) {
  // For example, kind 's' and name "ab" give "s6162". The letter keeps an empty name from giving
  // an empty path component, which would make the item path point at the folder itself.
  std::string entry(1, kind);
  entry += hexEncode(asBytes(name));
  return entry;
}

}  // namespace

fs::path FileSecretStore::itemPath(std::string_view service, std::string_view account) const {
  return root_ / entryName('s', service) / entryName('a', account);
}

int FileSecretStore::read(std::string_view service, std::string_view account, Bytes& out) {
  std::lock_guard lock(mutex_);
  fs::path p = itemPath(service, account);
  std::error_code ec;
  // For a file that is simply absent, exists returns false and leaves ec clear; ec is set only
  // when the lookup itself failed. `out` stays untouched on either path.
  if (!fs::exists(p, ec)) return ec ? SecretStatus::ioError : SecretStatus::itemNotFound;
  auto data = readFile(p);
  if (!data) return SecretStatus::ioError;
  out.assign(data->begin(), data->end());
  return SecretStatus::success;
}

// The caller must hold mutex_, as update and add do: it is not recursive, so locking it again here
// would hang or worse. The folders come first because the file is created inside the service
// folder; the chmod then also narrows a root that existed with wider permissions.
int FileSecretStore::write(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
  fs::path p = itemPath(service, account);
  if (!makeOwnerOnlyFolders(p.parent_path())) return SecretStatus::ioError;
  ::chmod(root_.c_str(), 0700);
  return atomicWrite(p, toString(data), 0600) ? SecretStatus::success : SecretStatus::ioError;
}

int FileSecretStore::update(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
  // Held through the write, so that a remove on another thread cannot fall between the check and
  // the write and have its item brought back.
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(itemPath(service, account), ec)) return ec ? SecretStatus::ioError : SecretStatus::itemNotFound;
  return write(service, account, data);
}

int FileSecretStore::add(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (fs::exists(itemPath(service, account), ec)) return SecretStatus::duplicateItem;
  return write(service, account, data);
}

int FileSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // A false result with ec clear means there was nothing to delete. The service folder stays even
  // when its last account goes.
  if (!fs::remove(itemPath(service, account), ec)) return ec ? SecretStatus::ioError : SecretStatus::itemNotFound;
  return SecretStatus::success;
}

int FileSecretStore::accounts(std::string_view service, std::vector<std::string>& out) {
  std::lock_guard lock(mutex_);
  out.clear();
  fs::path dir = root_ / entryName('s', service);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return SecretStatus::itemNotFound;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() < 1 || name[0] != 'a') continue;  // temporaries start with '.'
    auto raw = hexDecode(std::string_view(name).substr(1));
    if (raw) out.push_back(toString(*raw));
  }
  if (ec) return SecretStatus::ioError;
  // A service folder left empty by removals reads the same as a service that never had one.
  return out.empty() ? SecretStatus::itemNotFound : SecretStatus::success;
}

}  // namespace qv
