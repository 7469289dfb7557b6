#include "native/platform/file_secret_store.h"

#include <sys/stat.h>

#include <cerrno>

#include "native/base/file.h"

namespace qv {

namespace fs = std::filesystem;

FileSecretStore::FileSecretStore(fs::path root) : root_(std::move(root)) {}

fs::path FileSecretStore::defaultRoot(const std::map<std::string, std::string>& env) {
  auto get = [&](const char* k) -> std::string {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  std::string xdg = get("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return fs::path(xdg) / "quorvel" / "secrets";
  std::string home = get("HOME");
  if (home.empty() || home[0] != '/') home = "/tmp";
  return fs::path(home) / ".local" / "share" / "quorvel" / "secrets";
}

namespace {

// A folder or file name of the store: a kind letter, then the name in hexadecimal. Built by
// appending: GCC 12 at -O3 misreads a letter put in front of the encoded text as an
// overflowing copy.
std::string entryName(char kind, std::string_view name) {
  std::string entry(1, kind);
  entry += hexEncode(asBytes(name));
  return entry;
}

// Makes each missing folder from root down owner-only.
bool ensureFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
  if (!ensureFolder(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}
}  // namespace

fs::path FileSecretStore::itemPath(std::string_view service, std::string_view account) const {
  return root_ / entryName('s', service) / entryName('a', account);
}

int FileSecretStore::read(std::string_view service, std::string_view account, Bytes& out) {
  std::lock_guard lock(mutex_);
  fs::path p = itemPath(service, account);
  std::error_code ec;
  if (!fs::exists(p, ec)) return ec ? SecretStatus::ioError : SecretStatus::itemNotFound;
  auto data = readFile(p);
  if (!data) return SecretStatus::ioError;
  out.assign(data->begin(), data->end());
  return SecretStatus::success;
}

int FileSecretStore::write(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
  fs::path p = itemPath(service, account);
  if (!ensureFolder(p.parent_path())) return SecretStatus::ioError;
  ::chmod(root_.c_str(), 0700);
  return atomicWrite(p, toString(data), 0600) ? SecretStatus::success : SecretStatus::ioError;
}

int FileSecretStore::update(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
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
  return out.empty() ? SecretStatus::itemNotFound : SecretStatus::success;
}

}  // namespace qv
