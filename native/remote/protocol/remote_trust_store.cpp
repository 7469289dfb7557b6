#include "native/remote/protocol/remote_trust_store.h"

namespace qv {

namespace {

[[noreturn]] void bad(const std::string& what) { throw RemoteDecodingError("trust store: " + what); }

const Json* find(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

int64_t toInt(const Json& v, const char* key) {
  if (auto i = asInt(v)) return *i;
  bad(std::string(key) + " is not an integer within range");
}

std::string reqText(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (!v || !v->is_string()) bad(std::string(key) + " missing or not a string");
  return v->get<std::string>();
}

std::optional<std::string> optText(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) bad(std::string(key) + " not a string");
  return v->get<std::string>();
}

int64_t reqInt(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (!v) bad(std::string(key) + " missing");
  return toInt(*v, key);
}

std::optional<int64_t> optInt(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (!v) return std::nullopt;
  return toInt(*v, key);
}

void putText(Json& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

}  // namespace

Json RemoteTrustedDevice::toJson() const {
  Json o = Json::object();
  o["deviceId"] = deviceId;
  o["name"] = name;
  o["platform"] = platform;
  o["pairedVia"] = pairedVia;
  o["scopes"] = scopes;
  o["ds"] = ds;
  o["dx"] = dx;
  o["du"] = du;
  o["th"] = th;
  o["pairingId"] = pairingId;
  o["pairedAt"] = pairedAt;
  if (lastSeenAt) o["lastSeenAt"] = *lastSeenAt;
  o["inbound"] = inbound.toJson();
  o["outboundCeiling"] = outboundCeiling;
  if (pendingUntil) o["pendingUntil"] = *pendingUntil;
  return o;
}

RemoteTrustedDevice RemoteTrustedDevice::fromJson(const Json& o) {
  if (!o.is_object()) bad("device is not an object");
  RemoteTrustedDevice d;
  d.deviceId = reqText(o, "deviceId");
  d.name = reqText(o, "name");
  d.platform = reqText(o, "platform");
  d.pairedVia = reqText(o, "pairedVia");
  const Json* scopes = find(o, "scopes");
  if (!scopes || !scopes->is_array()) bad("scopes missing or not a list");
  for (const Json& s : *scopes) {
    if (!s.is_string()) bad("scope is not a string");
    d.scopes.push_back(s.get<std::string>());
  }
  d.ds = reqText(o, "ds");
  d.dx = reqText(o, "dx");
  d.du = reqText(o, "du");
  d.th = reqText(o, "th");
  d.pairingId = reqText(o, "pairingId");
  d.pairedAt = reqInt(o, "pairedAt");
  d.lastSeenAt = optInt(o, "lastSeenAt");
  const Json* inbound = find(o, "inbound");
  if (!inbound || !inbound->is_object()) bad("inbound missing or not an object");
  try {
    d.inbound = RemoteReplayWindow::fromJson(*inbound);
  } catch (const Json::exception& e) {
    bad(std::string("inbound: ") + e.what());
  }
  d.outboundCeiling = reqInt(o, "outboundCeiling");
  d.pendingUntil = optInt(o, "pendingUntil");
  return d;
}

Json RemoteTrustStore::toJson() const {
  Json o = Json::object();
  o["version"] = version;
  putText(o, "ownerId", ownerId);
  putText(o, "macId", macId);
  putText(o, "registeredSession", registeredSession);
  putText(o, "trustEpoch", trustEpoch);
  putText(o, "watermark", watermark);
  Json devs = Json::object();
  for (const auto& [id, device] : devices) devs[id] = device.toJson();
  o["devices"] = std::move(devs);
  Json led = Json::object();
  for (const auto& [id, expiry] : ledger) led[id] = expiry;
  o["ledger"] = std::move(led);
  return o;
}

RemoteTrustStore RemoteTrustStore::fromJson(const Json& o) {
  if (!o.is_object()) bad("store is not an object");
  RemoteTrustStore s;
  s.version = reqInt(o, "version");
  s.ownerId = optText(o, "ownerId");
  s.macId = optText(o, "macId");
  s.registeredSession = optText(o, "registeredSession");
  s.trustEpoch = optText(o, "trustEpoch");
  s.watermark = optText(o, "watermark");
  const Json* devs = find(o, "devices");
  if (!devs || !devs->is_object()) bad("devices missing or not an object");
  for (auto it = devs->begin(); it != devs->end(); ++it) s.devices[it.key()] = RemoteTrustedDevice::fromJson(*it);
  const Json* led = find(o, "ledger");
  if (!led || !led->is_object()) bad("ledger missing or not an object");
  for (auto it = led->begin(); it != led->end(); ++it) s.ledger[it.key()] = toInt(*it, "ledger entry");
  return s;
}

}  // namespace qv
