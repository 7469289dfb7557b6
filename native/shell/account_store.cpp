/*
 * Loads, saves and removes one session item in the secret store and turns its status codes into
 * AccountError. A missing item is an ordinary case throughout: read returns nothing, write adds
 * the item, and clear succeeds. write checks shape and size before it touches the store, so a
 * refused session leaves the earlier one in place.
 */
#include "native/shell/account_store.h"

#include "native/base/json.h"
#include "native/base/stored_file.h"

namespace qv {

namespace {
AccountError failure(int code) { return AccountError{code, AccountError::message}; }
}  // namespace

Result<std::optional<Json>, AccountError> AccountStore::read() const {
  Bytes data;
  int status = store_.read(service, kAccount, data);
  if (status == SecretStatus::itemNotFound) return std::optional<Json>();
  if (status != SecretStatus::success) return Failure{failure(status)};
  auto parsed = parseStoredJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (parsed && parsed->is_object()) return std::optional<Json>(*std::move(parsed));
  // Reading as "none" is allowed only once the unreadable item has been kept. If that fails, the
  // caller gets an error instead of an apparently empty account.
  status = keepUnreadableItem(store_, service, kAccount, parsed ? std::string("not a JSON object") : parsed.error());
  if (status != SecretStatus::success) return Failure{failure(status)};
  return std::optional<Json>();
}

Result<void, AccountError> AccountStore::write(const Json& session) {
  if (!session.is_object()) return Failure{failure(SecretStatus::param)};
  // The type must match exactly: a null token fails, while an empty string passes.
  auto has = [&](const char* key, Json::value_t type) {
    auto it = session.find(key);
    return it != session.end() && it->type() == type;
  };
  if (!has("access_token", Json::value_t::string) || !has("refresh_token", Json::value_t::string) ||
      !has("user", Json::value_t::object))
    return Failure{failure(SecretStatus::param)};
  std::string text;
  // dump throws when a string is not valid UTF-8. The library's text is passed on with code 0, as
  // no store status exists.
  try {
    text = session.dump();
  } catch (const std::exception& e) {
    return Failure{AccountError{0, e.what()}};
  }
  // Counted in encoded bytes: 63999 is accepted, 64000 is refused.
  if (text.size() >= kSizeLimit) return Failure{failure(SecretStatus::param)};
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Update comes first so an existing item is replaced in place; add runs only when there was
  // none.
  int status = store_.update(service, kAccount, bytes);
  if (status == SecretStatus::itemNotFound) {
    status = store_.add(service, kAccount, bytes);
    if (status != SecretStatus::success) return Failure{failure(status)};
    return {};
  }
  if (status != SecretStatus::success) return Failure{failure(status)};
  return {};
}

Result<void, AccountError> AccountStore::clear() {
  int status = store_.remove(service, kAccount);
  if (status == SecretStatus::success || status == SecretStatus::itemNotFound) return {};
  return Failure{failure(status)};
}

}  // namespace qv
