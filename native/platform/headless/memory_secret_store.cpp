/*
 * Keeps secrets in a map keyed by the pair of service and account, and reports each outcome as a
 * status code. Every public method holds the one mutex for its whole run. The five store
 * operations first ask injected for a status set through failWith and return it before touching
 * the map, so an injected failure leaves the stored items as they were.
 */
#include "native/platform/headless/memory_secret_store.h"

namespace qv {

// Takes no lock: callers already hold mutex_, which is not recursive. 0 means nothing is injected,
// so it can't be used as a failure status.
int MemorySecretStore::injected(Op op) const {
  auto it = failures_.find(op);
  return it == failures_.end() ? 0 : it->second;
}

void MemorySecretStore::failWith(Op op, int status) {
  std::lock_guard lock(mutex_);
  if (status == 0)
    failures_.erase(op);
  else
    failures_[op] = status;
}

size_t MemorySecretStore::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

int MemorySecretStore::read(std::string_view service, std::string_view account, Bytes& out) {
  std::lock_guard lock(mutex_);
  if (int s = injected(Op::read)) return s;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return SecretStatus::itemNotFound;
  // Copied only on success; on any other status the caller's buffer keeps its old bytes.
  out = it->second;
  return SecretStatus::success;
}

int MemorySecretStore::update(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (int s = injected(Op::update)) return s;
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return SecretStatus::itemNotFound;
  it->second.assign(data.begin(), data.end());
  return SecretStatus::success;
}

int MemorySecretStore::add(std::string_view service, std::string_view account, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (int s = injected(Op::add)) return s;
  // On a duplicate key try_emplace keeps the stored bytes, so replacing a secret takes update.
  auto [it, inserted] = items_.try_emplace({std::string(service), std::string(account)}, data.begin(), data.end());
  return inserted ? SecretStatus::success : SecretStatus::duplicateItem;
}

int MemorySecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (int s = injected(Op::remove)) return s;
  return items_.erase({std::string(service), std::string(account)}) ? SecretStatus::success
                                                                    : SecretStatus::itemNotFound;
}

int MemorySecretStore::accounts(std::string_view service, std::vector<std::string>& out) {
  std::lock_guard lock(mutex_);
  if (int s = injected(Op::accounts)) return s;
  out.clear();
  // The map is ordered by service, then account, so the names come out sorted.
  for (const auto& [key, _] : items_)
    if (key.first == service) out.push_back(key.second);
  return out.empty() ? SecretStatus::itemNotFound : SecretStatus::success;
}

}  // namespace qv
