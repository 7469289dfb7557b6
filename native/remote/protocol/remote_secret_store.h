#pragma once
// Named byte blobs of the phone link: the trust store document ("trust") and the Mac's key
// records ("mac-keys-..."). Shared objects; every operation is synchronous and answers
// a Result with the store's failure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/codec.h"
#include "native/base/result.h"

namespace qv {

class SecretStore;

// A failure of the system secret store: domain "Quorvel.Remote", the store's status as the
// code, and the keychain sentence as the description.
class RemoteStoreError {
 public:
  explicit RemoteStoreError(int status) : code_(status) {}
  static constexpr std::string_view domain = "Quorvel.Remote";
  int code() const { return code_; }
  const std::string& message() const;
  friend bool operator==(const RemoteStoreError&, const RemoteStoreError&) = default;

 private:
  int code_;
};

class RemoteSecretStore {
 public:
  template <class T>
  using Answer = Result<T, RemoteStoreError>;

  virtual ~RemoteSecretStore() = default;
  // nullopt when there is no blob of this name.
  virtual Answer<std::optional<Bytes>> read(std::string_view account) = 0;
  // Replaces the blob, or creates it.
  virtual Answer<void> write(std::string_view account, std::span<const uint8_t> bytes) = 0;
  // A missing name is no error.
  virtual Answer<void> remove(std::string_view account) = 0;
  virtual Answer<std::vector<std::string>> accounts() = 0;

  // For a blob its reader could not read and would otherwise write over: keeps it under
  // `unreadableName(account)`, which no later write takes, removes it from `account` and logs
  // one line (never the bytes). The name it is kept under.
  Answer<std::string> keepUnreadable(std::string_view account, std::string_view reason);
};

// Over the system secret store, service "com.quorvel.remote".
class RemoteKeychainStore final : public RemoteSecretStore {
 public:
  static constexpr std::string_view service = "com.quorvel.remote";
  explicit RemoteKeychainStore(SecretStore& store) : store_(store) {}

  Answer<std::optional<Bytes>> read(std::string_view account) override;
  Answer<void> write(std::string_view account, std::span<const uint8_t> bytes) override;
  Answer<void> remove(std::string_view account) override;
  Answer<std::vector<std::string>> accounts() override;

 private:
  SecretStore& store_;
};

}  // namespace qv
