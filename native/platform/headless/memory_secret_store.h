#pragma once
// Secret items in memory, with injectable failures.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "native/platform/secret_store.h"

namespace qv {

// In memory, for tests: `failNext` makes the next calls of an operation return a status.
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { read, update, add, remove, accounts };

  [[nodiscard]] int read(std::string_view service, std::string_view account, Bytes& out) override;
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
