#include "native/remote/protocol/remote_secret_store.h"

#include "native/platform/secret_store.h"
#include "native/remote/protocol/remote_link_error.h"

namespace qv {

RemoteStoreError::RemoteStoreError(int status)
    : std::runtime_error(RemoteLinkError::keychain.message()), code_(status) {}

std::optional<Bytes> RemoteKeychainStore::read(std::string_view account) {
  Bytes out;
  int status = store_.read(service, account, out);
  if (status == SecretStatus::itemNotFound) return std::nullopt;
  if (status != SecretStatus::success) throw RemoteStoreError(status);
  return out;
}

void RemoteKeychainStore::write(std::string_view account, std::span<const uint8_t> bytes) {
  int status = store_.update(service, account, bytes);
  if (status == SecretStatus::success) return;
  if (status != SecretStatus::itemNotFound) throw RemoteStoreError(status);
  status = store_.add(service, account, bytes);
  if (status != SecretStatus::success) throw RemoteStoreError(status);
}

void RemoteKeychainStore::remove(std::string_view account) {
  int status = store_.remove(service, account);
  if (status != SecretStatus::success && status != SecretStatus::itemNotFound) throw RemoteStoreError(status);
}

std::vector<std::string> RemoteKeychainStore::accounts() {
  std::vector<std::string> out;
  int status = store_.accounts(service, out);
  if (status == SecretStatus::itemNotFound) return {};
  if (status != SecretStatus::success) throw RemoteStoreError(status);
  return out;
}

std::optional<Bytes> RemoteMemoryStore::read(std::string_view account) {
  auto it = items.find(account);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

void RemoteMemoryStore::write(std::string_view account, std::span<const uint8_t> bytes) {
  if (failWrites) throw RemoteLinkError::keychain;
  ++writes;
  items[std::string(account)] = Bytes(bytes.begin(), bytes.end());
}

void RemoteMemoryStore::remove(std::string_view account) {
  auto it = items.find(account);
  if (it != items.end()) items.erase(it);
}

std::vector<std::string> RemoteMemoryStore::accounts() {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : items) out.push_back(name);
  return out;
}

}  // namespace qv
