#pragma once
// The signed-in account session, kept as compact JSON in one secret-store item. Nothing is
// kept in memory between calls.

#include <optional>
#include <string>

#include "native/base/json_fwd.h"
#include "native/base/result.h"
#include "native/platform/secret_store.h"

namespace qv {

struct AccountError {
  static constexpr const char* domain = "Quorvel.Account";
  static constexpr const char* message = "Could not access your account session in Mac Keychain. Please try again.";
  int code = 0;
  std::string description = message;  // the encoder's own text for a session it cannot encode
};

class AccountStore {
 public:
  static constexpr const char* kService = "com.quorvel.account";
  static constexpr const char* kAccount = "session";
  static constexpr size_t kSizeLimit = 64000;  // encoded sessions must be shorter

  explicit AccountStore(SecretStore& store) : store_(store) {}
  const std::string service = kService;

  // The stored session, an object; nothing when none is stored. An item that is not a JSON
  // object is kept under another account, where no sign-in writes over it, and reads as none.
  Result<std::optional<Json>, AccountError> read() const;
  // Validates and stores the session, replacing any earlier one.
  Result<void, AccountError> write(const Json& session);
  // Removes the session; succeeds when there was none.
  Result<void, AccountError> clear();

 private:
  SecretStore& store_;
};

}  // namespace qv
