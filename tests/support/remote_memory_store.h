#pragma once
// The phone link's secret store in memory, for tests, benchmarks and fuzz targets.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "native/platform/secret_store.h"
#include "native/remote/protocol/remote_secret_store.h"

namespace qv {

// With `failWrites` set, `write` fails with an I/O status and stores and counts nothing.
class RemoteMemoryStore final : public RemoteSecretStore {
 public:
  std::map<std::string, Bytes, std::less<>> items;
  bool failWrites = false;
  int writes = 0;

  Answer<std::optional<Bytes>> read(std::string_view account) override {
    auto it = items.find(account);
    if (it == items.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  Answer<void> write(std::string_view account, std::span<const uint8_t> bytes) override {
    if (failWrites) return Failure{RemoteStoreError(SecretStatus::ioError)};
    ++writes;
    items[std::string(account)] = Bytes(bytes.begin(), bytes.end());
    return {};
  }
  Answer<void> remove(std::string_view account) override {
    if (auto it = items.find(account); it != items.end()) items.erase(it);
    return {};
  }
  Answer<std::vector<std::string>> accounts() override {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : items) out.push_back(name);
    return out;
  }
};

}  // namespace qv
