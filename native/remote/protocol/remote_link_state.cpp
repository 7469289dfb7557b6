/*
 * Turns the link's state records into JSON and back. Writing goes straight from fields to keys;
 * reading first fetches the members through small strict helpers that answer optionals, and builds
 * a record only when all of them are set. Lists and the screen session are read by their own
 * records' readers, so one bad entry fails everything above it. Nothing is logged, so a caller
 * learns that a read failed but not which key caused it.
 */
#include "native/remote/protocol/remote_link_state.h"

#include "native/base/json.h"

namespace qv {
namespace {

// Strict member readers: absent or of another type reads as nullopt.
std::optional<std::string> text(const Json& o, const char* key) {
  auto it = o.find(key);
  // The type test comes before get, so a number under a text key ends as nullopt and never reaches
  // the conversion.
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> flag(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An empty array is a valid empty list, while ["a", 3] fails as a whole instead of yielding only
// "a".
std::optional<std::vector<std::string>> texts(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Optional member: absent or null is "none" (outer set, inner empty); another type fails.
template <typename T, typename Read>
std::optional<std::optional<T>> optionalMember(const Json& o, const char* key, Read read) {
  auto it = o.find(key);
  // The two layers carry three outcomes. For last_seen_at, null or no key gives a set outer with
  // an empty inner, "x" sets both, and 5 leaves the outer empty. A plain nullopt here would turn
  // an allowed absence into a failure.
  if (it == o.end() || it->is_null()) return std::optional<T>{};
  auto value = read(*it);
  if (!value) return std::nullopt;
  return std::optional<T>(std::move(*value));
}

// T must offer a static fromJson that answers an optional. Unlike optionalMember, a missing or
// null list is a failure, so a writer with nothing to list has to send [].
template <typename T>
std::optional<std::vector<T>> records(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return std::nullopt;
  std::vector<T> out;
  for (const auto& item : *it) {
    auto value = T::fromJson(item);
    if (!value) return std::nullopt;
    out.push_back(std::move(*value));
  }
  return out;
}

template <typename T>
Json recordsToJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(item.toJson());
  return out;
}

}  // namespace

Json RemoteDeviceInfo::toJson() const {
  // An unset time is written as null, which optionalMember reads back as unset, so a round trip
  // compares equal.
  return Json{{"device_id", deviceId},   {"name", name},     {"platform", platform},
              {"paired_via", pairedVia}, {"scopes", scopes}, {"last_seen_at", lastSeenAt ? Json(*lastSeenAt) : Json()},
              {"status", status}};
}

std::optional<RemoteDeviceInfo> RemoteDeviceInfo::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto deviceId = text(json, "device_id");
  auto name = text(json, "name");
  auto platform = text(json, "platform");
  auto pairedVia = text(json, "paired_via");
  auto scopes = texts(json, "scopes");
  auto lastSeen = optionalMember<std::string>(json, "last_seen_at", [](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  });
  auto status = text(json, "status");
  if (!deviceId || !name || !platform || !pairedVia || !scopes || !lastSeen || !status) return std::nullopt;
  // The values fill the struct by position. The first four are all strings, so reordering those
  // fields in the header would still compile but swap their contents.
  return RemoteDeviceInfo{*deviceId, *name, *platform, *pairedVia, *scopes, *lastSeen, *status};
}

Json RemoteAuditEntry::toJson() const {
  return Json{{"at", at}, {"device_name", deviceName}, {"command", command}, {"summary", summary}};
}

std::optional<RemoteAuditEntry> RemoteAuditEntry::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto at = text(json, "at");
  auto deviceName = text(json, "device_name");
  auto command = text(json, "command");
  auto summary = text(json, "summary");
  if (!at || !deviceName || !command || !summary) return std::nullopt;
  return RemoteAuditEntry{*at, *deviceName, *command, *summary};
}

Json RemoteAuditEntry::listToJson(const std::vector<RemoteAuditEntry>& entries) { return recordsToJson(entries); }

std::optional<std::vector<RemoteAuditEntry>> RemoteAuditEntry::listFromJson(const Json& json) {
  // The same all-or-nothing loop as records, for an array that is the whole document and not a
  // member under a key.
  if (!json.is_array()) return std::nullopt;
  std::vector<RemoteAuditEntry> out;
  for (const auto& item : json) {
    auto entry = fromJson(item);
    if (!entry) return std::nullopt;
    out.push_back(std::move(*entry));
  }
  return out;
}

Json RemoteScreenLive::toJson() const {
  return Json{{"device_id", deviceId}, {"device_name", deviceName}, {"control", control}};
}

std::optional<RemoteScreenLive> RemoteScreenLive::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto deviceId = text(json, "device_id");
  auto deviceName = text(json, "device_name");
  auto control = flag(json, "control");
  // A missing control flag fails the record; it is not read as the struct's default of false.
  if (!deviceId || !deviceName || !control) return std::nullopt;
  return RemoteScreenLive{*deviceId, *deviceName, *control};
}

Json RemoteLinkSnapshot::toJson() const {
  return Json{{"enabled", enabled},
              {"paused", paused},
              {"connection", connection},
              {"mac_name", macName},
              {"arrow_color", arrowColor},
              {"devices", recordsToJson(devices)},
              {"audit", recordsToJson(audit)},
              {"removed", removed},
              {"screen_enabled", screenEnabled},
              {"screen_session", screenSession ? screenSession->toJson() : Json()}};
}

std::optional<RemoteLinkSnapshot> RemoteLinkSnapshot::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto enabled = flag(json, "enabled");
  auto paused = flag(json, "paused");
  auto connection = text(json, "connection");
  auto macName = text(json, "mac_name");
  auto arrowColor = text(json, "arrow_color");
  auto devices = records<RemoteDeviceInfo>(json, "devices");
  auto audit = records<RemoteAuditEntry>(json, "audit");
  auto removed = flag(json, "removed");
  auto screenEnabled = flag(json, "screen_enabled");
  // A session that is present but malformed fails the snapshot, while null means that there is
  // none.
  auto session = optionalMember<RemoteScreenLive>(json, "screen_session", &RemoteScreenLive::fromJson);
  // These tests ask whether each optional is set, not what it holds: enabled = false passes, and
  // so does a session whose inner optional is empty.
  if (!enabled || !paused || !connection || !macName || !arrowColor || !devices || !audit || !removed ||
      !screenEnabled || !session)
    return std::nullopt;
  return RemoteLinkSnapshot{*enabled, *paused, *connection, *macName,       *arrowColor,
                            *devices, *audit,  *removed,    *screenEnabled, *session};
}

}  // namespace qv
