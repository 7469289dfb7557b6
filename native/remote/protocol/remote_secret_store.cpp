#include "native/remote/protocol/remote_secret_store.h"

#include "native/platform/secret_store.h"
#include "native/remote/protocol/remote_link_error.h"

namespace qv {

const std::string& RemoteStoreError::message() const { return RemoteLinkError::keychain.message(); }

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
