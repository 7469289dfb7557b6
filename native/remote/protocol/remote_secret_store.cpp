#include "native/remote/protocol/remote_secret_store.h"

#include "native/base/stored_file.h"
#include "native/platform/secret_store.h"
#include "native/remote/protocol/remote_link_error.h"

namespace qv {

const std::string& RemoteStoreError::message() const { return RemoteLinkError::keychain.message(); }

RemoteSecretStore::Answer<std::string> RemoteSecretStore::keepUnreadable(std::string_view account,
                                                                         std::string_view reason) {
  auto bytes = read(account);
  if (!bytes) return Failure{bytes.error()};
  if (!*bytes) return Failure{RemoteStoreError(SecretStatus::itemNotFound)};
  std::string kept = unreadableName(account);
  // The random part makes a taken name unlikely; retrying makes it harmless.
  for (int attempt = 0;; ++attempt) {
    auto taken = read(kept);
    if (!taken) return Failure{taken.error()};
    if (!*taken) break;
    if (attempt == 8) return Failure{RemoteStoreError(SecretStatus::duplicateItem)};
    kept = unreadableName(account);
  }
  if (auto written = write(kept, **bytes); !written) return Failure{written.error()};
  std::string what = "the phone link's secret item ";
  what.append(account);
  logKeptUnreadable(what, reason, kept);
  if (auto removed = remove(account); !removed) return Failure{removed.error()};
  return kept;
}

RemoteSecretStore::Answer<std::optional<Bytes>> RemoteKeychainStore::read(std::string_view account) {
  Bytes out;
  int status = store_.read(service, account, out);
  if (status == SecretStatus::itemNotFound) return std::optional<Bytes>();
  if (status != SecretStatus::success) return Failure{RemoteStoreError(status)};
  return std::optional<Bytes>(std::move(out));
}

RemoteSecretStore::Answer<void> RemoteKeychainStore::write(std::string_view account, std::span<const uint8_t> bytes) {
  int status = store_.update(service, account, bytes);
  if (status == SecretStatus::success) return {};
  if (status != SecretStatus::itemNotFound) return Failure{RemoteStoreError(status)};
  status = store_.add(service, account, bytes);
  if (status != SecretStatus::success) return Failure{RemoteStoreError(status)};
  return {};
}

RemoteSecretStore::Answer<void> RemoteKeychainStore::remove(std::string_view account) {
  int status = store_.remove(service, account);
  if (status != SecretStatus::success && status != SecretStatus::itemNotFound) return Failure{RemoteStoreError(status)};
  return {};
}

RemoteSecretStore::Answer<std::vector<std::string>> RemoteKeychainStore::accounts() {
  std::vector<std::string> out;
  int status = store_.accounts(service, out);
  if (status == SecretStatus::itemNotFound) return std::vector<std::string>();
  if (status != SecretStatus::success) return Failure{RemoteStoreError(status)};
  return out;
}

}  // namespace qv
