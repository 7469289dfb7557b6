#pragma once
// Generic secret items by service and account, with the status codes callers report.
// Values are never logged.

#include <string>
#include <string_view>
#include <vector>

#include "native/base/codec.h"

namespace qv {

namespace SecretStatus {
inline constexpr int success = 0;
inline constexpr int param = -50;    // a bad argument
inline constexpr int ioError = -36;  // the store could not be read or written
inline constexpr int duplicateItem = -25299;
inline constexpr int itemNotFound = -25300;
}  // namespace SecretStatus

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // success with the item's data, itemNotFound when there is none, another status on failure.
  [[nodiscard]] virtual int read(std::string_view service, std::string_view account, Bytes& out) = 0;
  // Replaces the data of an existing item; itemNotFound when there is none.
  virtual int update(std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
  // Creates an item; duplicateItem when it exists.
  virtual int add(std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
  // itemNotFound when there is none.
  virtual int remove(std::string_view service, std::string_view account) = 0;
  // The accounts of a service; itemNotFound when it has none.
  virtual int accounts(std::string_view service, std::vector<std::string>& out) = 0;
};

// For an item its reader could not read and would otherwise write over: keeps its bytes under
// `unreadableName(account)` in the same service, which no later write takes, removes it from
// `account` and logs one line (never the bytes). success, or the store's status when it could
// not be kept; the item is then left where it was.
int keepUnreadableItem(SecretStore& store, std::string_view service, std::string_view account, std::string_view reason);

}  // namespace qv
