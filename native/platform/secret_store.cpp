/*
 * Moves an unreadable item aside by copying it first and deleting it last, so a failure part way
 * does not lose the bytes.
 */
#include "native/platform/secret_store.h"

#include "native/base/stored_file.h"

namespace qv {

int keepUnreadableItem(SecretStore& store, std::string_view service, std::string_view account,
                       std::string_view reason) {
  Bytes bytes;
  if (int status = store.read(service, account, bytes); status != SecretStatus::success) return status;
  std::string what = "the secret item ";
  what.append(account).append(" of ").append(service);
  // Only itemNotFound marks a name as free; another failure is passed on, not taken for a free
  // name.
  auto exists = [&](const std::string& name) -> Result<bool, int> {
    Bytes earlier;
    int status = store.read(service, name, earlier);
    if (status == SecretStatus::itemNotFound) return false;
    if (status != SecretStatus::success) return Failure{status};
    return true;
  };
  auto take = [&](const std::string& name) -> Result<void, int> {
    // add refuses an existing item where update would replace it, so an earlier kept copy
    // survives.
    int status = store.add(service, name, bytes);
    if (status != SecretStatus::success) return Failure{status};
    return {};
  };
  auto kept = keepUnderFreshName(account, what, reason, SecretStatus::duplicateItem, exists, take);
  if (!kept) return kept.error();
  int status = store.remove(service, account);
  // An item already gone counts as removed, since its copy is stored.
  return status == SecretStatus::itemNotFound ? SecretStatus::success : status;
}

}  // namespace qv
