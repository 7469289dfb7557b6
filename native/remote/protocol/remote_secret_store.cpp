/*
 * Keeps the phone link's named blobs in the system secret store and turns its status codes into
 * results. A missing item is an ordinary answer for reading, removing and listing, while other
 * failures carry their status on. Setting an unreadable blob aside is built on the abstract read,
 * write and remove, so it works for any implementation of the store.
 */
#include "native/remote/protocol/remote_secret_store.h"

#include "native/base/stored_file.h"
#include "native/platform/secret_store.h"
#include "native/remote/protocol/remote_link_error.h"

namespace qv {

// The sentence is the same for every status; only `code()` tells failures apart.
const std::string& RemoteStoreError::message() const { return RemoteLinkError::keychain.message(); }

RemoteSecretStore::Answer<std::string> RemoteSecretStore::keepUnreadable(std::string_view account,
                                                                         std::string_view reason) {
  auto bytes = read(account);
  if (!bytes) return Failure{bytes.error()};
  // Here a missing blob is a failure, unlike in `read`, because there is nothing to keep.
  if (!*bytes) return Failure{RemoteStoreError(SecretStatus::itemNotFound)};
  auto exists = [&](const std::string& name) -> Answer<bool> {
    auto earlier = read(name);
    // A failed read must not pass for a free name, or the write could replace a blob that was kept
    // earlier.
    if (!earlier) return Failure{earlier.error()};
    return earlier->has_value();
  };
  // `write` replaces, so only a name `exists` denied is written.
  auto take = [&](const std::string& name) { return write(name, **bytes); };
  auto kept = keepUnderFreshName(account, "the phone link's secret item " + std::string(account), reason,
                                 RemoteStoreError(SecretStatus::duplicateItem), exists, take);
  if (!kept) return kept;
  // The original goes only after the copy has been written. If this removal fails, the blob exists
  // under both names and the caller gets the error.
  if (auto removed = remove(account); !removed) return Failure{removed.error()};
  return kept;
}

RemoteSecretStore::Answer<std::optional<Bytes>> RemoteKeychainStore::read(std::string_view account) {
  Bytes out;
  int status = store_.read(service, account, out);
  // Not found becomes a success holding nullopt, so callers can tell an absent blob from a store
  // that failed.
  if (status == SecretStatus::itemNotFound) return std::optional<Bytes>();
  if (status != SecretStatus::success) return Failure{RemoteStoreError(status)};
  return std::optional<Bytes>(std::move(out));
}

RemoteSecretStore::Answer<void> RemoteKeychainStore::write(std::string_view account, std::span<const uint8_t> bytes) {
  // Tries to update first and adds only when the item does not exist. Any other status is returned
  // at once, so a failed update is never followed by an add.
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
  // A store without items for this service gives an empty list.
  if (status == SecretStatus::itemNotFound) return std::vector<std::string>();
  if (status != SecretStatus::success) return Failure{RemoteStoreError(status)};
  return out;
}

}  // namespace qv
