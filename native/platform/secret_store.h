#pragma once
// Generic secret items by service and account, with the status codes callers report.
// The file store keeps one owner-only file per item in an owner-only folder outside the
// data folder; values are never logged.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/codec.h"

namespace qv {

namespace SecretStatus {
inline constexpr int success = 0;
inline constexpr int param = -50;           // a bad argument
inline constexpr int ioError = -36;         // the store could not be read or written
inline constexpr int duplicateItem = -25299;
inline constexpr int itemNotFound = -25300;
}  // namespace SecretStatus

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // success with the item's data, itemNotFound when there is none, another status on failure.
  virtual int read(std::string_view service, std::string_view account, Bytes& out) = 0;
  // Replaces the data of an existing item; itemNotFound when there is none.
  virtual int update(std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
  // Creates an item; duplicateItem when it exists.
  virtual int add(std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
  // itemNotFound when there is none.
  virtual int remove(std::string_view service, std::string_view account) = 0;
  // The accounts of a service; itemNotFound when it has none.
  virtual int accounts(std::string_view service, std::vector<std::string>& out) = 0;
};

// One file per item: <root>/<hex(service)>/<hex(account)>, files 0600, folders 0700,
// written atomically. Names are hex-encoded so no service or account can reach outside root.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path root);
  // $XDG_DATA_HOME/quorvel/secrets, else ~/.local/share/quorvel/secrets.
  static std::filesystem::path defaultRoot(const std::map<std::string, std::string>& environment);

  int read(std::string_view service, std::string_view account, Bytes& out) override;
  int update(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
  int add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
  int remove(std::string_view service, std::string_view account) override;
  int accounts(std::string_view service, std::vector<std::string>& out) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path itemPath(std::string_view service, std::string_view account) const;
  int write(std::string_view service, std::string_view account, std::span<const uint8_t> data);
  std::filesystem::path root_;
  std::mutex mutex_;
};

// In memory, for tests: `failNext` makes the next calls of an operation return a status.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { read, update, add, remove, accounts };

  int read(std::string_view service, std::string_view account, Bytes& out) override;
  int update(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
  int add(std::string_view service, std::string_view account, std::span<const uint8_t> data) override;
  int remove(std::string_view service, std::string_view account) override;
  int accounts(std::string_view service, std::vector<std::string>& out) override;

  // Every call of `op` returns `status` until cleared with status 0.
  void failWith(Op op, int status);
  size_t count() const;

 private:
  int injected(Op op) const;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Bytes> items_;
  std::map<Op, int> failures_;
};

}  // namespace qv
