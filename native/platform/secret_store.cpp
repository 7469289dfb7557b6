#include "native/platform/secret_store.h"

#include "native/base/stored_file.h"

namespace qv {

int keepUnreadableItem(SecretStore& store, std::string_view service, std::string_view account,
                       std::string_view reason) {
  Bytes bytes;
  if (int status = store.read(service, account, bytes); status != SecretStatus::success) return status;
  std::string kept = unreadableName(account);
  int status = store.add(service, kept, bytes);
  // The random part makes a taken name unlikely; retrying makes it harmless.
  for (int attempt = 0; status == SecretStatus::duplicateItem && attempt < 8; ++attempt) {
    kept = unreadableName(account);
    status = store.add(service, kept, bytes);
  }
  if (status != SecretStatus::success) return status;
  std::string what = "the secret item ";
  what.append(account).append(" of ").append(service);
  logKeptUnreadable(what, reason, kept);
  status = store.remove(service, account);
  return status == SecretStatus::itemNotFound ? SecretStatus::success : status;
}

}  // namespace qv
