/*
 * Holds the ledger of expiring ids, and reads and writes the trust store document. The ledger
 * keeps each entry in a map and a pointer to it in a second container ordered by expiry, and every
 * change must keep the two in step. Admitting an id returns a record that can take the change
 * back, including the entries dropped to make room. Documents are decoded strictly, so one bad
 * member rejects the whole. They are written in two ways that must agree: as a JSON tree, and
 * directly as text.
 */
#include "native/remote/protocol/remote_trust_store.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "native/base/json.h"

namespace qv {

// `order_` holds pointers to map entries, so the other ledger's order cannot be copied; it would
// point into the other map. The pointers are collected anew from this map and sorted first, which
// lets each insertion go at the end.
RemoteLedger::RemoteLedger(const RemoteLedger& other) : entries_(other.entries_) {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), ByExpiry{});
  for (const Entry* e : sorted) order_.emplace_hint(order_.end(), e);
}

// Moving a map keeps its nodes where they are, so the moved pointers stay valid. Clearing the
// source leaves both of its containers empty together.
RemoteLedger::RemoteLedger(RemoteLedger&& other) noexcept
    : entries_(std::move(other.entries_)), order_(std::move(other.order_)) {
  other.clear();
}

RemoteLedger& RemoteLedger::operator=(const RemoteLedger& other) {
  // The copy is built in full before it is moved in, so a failed allocation leaves this ledger as
  // it was.
  if (this != &other) *this = RemoteLedger(other);
  return *this;
}

RemoteLedger& RemoteLedger::operator=(RemoteLedger&& other) noexcept {
  if (this != &other) {
    // Clearing before the swaps means the source ends up empty rather than with the old entries.
    clear();
    entries_.swap(other.entries_);
    order_.swap(other.order_);
  }
  return *this;
}

std::optional<int64_t> RemoteLedger::at(std::string_view id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void RemoteLedger::moveTo(Entries::iterator it, int64_t expiry) noexcept {
  // The position leaves the order before the expiry changes, because the ordering reads the expiry
  // through the pointer; changing it in place would corrupt the order. Reinserting the same node
  // needs no allocation, which is what lets this be noexcept.
  auto position = order_.extract(&*it);
  it->second = expiry;
  order_.insert(std::move(position));
}

// Adds the id or changes its expiry, and returns its entry. An unchanged expiry touches nothing.
RemoteLedger::Entries::iterator RemoteLedger::put(std::string id, int64_t expiry) {
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    if (it->second != expiry) moveTo(it, expiry);
    return it;
  }
  it = entries_.emplace_hint(it, std::move(id), expiry);
  try {
    order_.insert(&*it);
  } catch (...) {
    // Without its position the entry would never be found for expiry, so it is taken back before
    // the error goes on.
    entries_.erase(it);
    throw;
  }
  return it;
}

void RemoteLedger::set(std::string id, int64_t expiry) { put(std::move(id), expiry); }

void RemoteLedger::erase(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // The position goes first: finding it compares expiries through pointers, and the entry must
  // still exist for that.
  order_.erase(&*it);
  entries_.erase(it);
}

void RemoteLedger::clear() noexcept {
  order_.clear();
  entries_.clear();
}

void RemoteLedger::dropEarliest(Undo& record) {
  // The slot is made before anything is taken out. If making it fails, the ledger is still whole
  // and nothing is lost from the record.
  Undo::Dropped& d = record.dropped_.emplace_back();  // the only step that may throw
  d.position = order_.extract(order_.begin());
  d.entry = entries_.extract(entries_.find(d.position.value()->first));
}

// Adds or updates one id, then drops entries with an expiry up to and including `dropThrough`,
// then the earliest ones until at most `cap` remain. With A at 10 and B at 20, admitting C at 30
// with `dropThrough` 10 and `cap` 2 drops A and keeps B and C; a `cap` of 1 would drop B too. The
// new entry itself can be dropped when its expiry is early enough.
RemoteLedger::Undo RemoteLedger::admit(std::string id, int64_t expiry, int64_t dropThrough, size_t cap) {
  Undo record;
  // The old expiry has to be saved before `put` overwrites it.
  if (auto it = entries_.find(id); it != entries_.end()) record.prior_ = it->second;
  // The address stays the entry's own even if the entry is dropped below, since extracting a map
  // node does not move it.
  record.admitted_ = &*put(std::move(id), expiry);
  record.expiry_ = expiry;
  try {
    while (!order_.empty() && (*order_.begin())->second <= dropThrough) dropEarliest(record);
    while (order_.size() > cap) dropEarliest(record);
  } catch (...) {
    // Puts back what was already dropped and reverses the admission, so a caller that sees the
    // exception finds the ledger unchanged.
    undo(std::move(record));
    throw;
  }
  return record;
}

// Must run on the ledger that made the record, while the admitted entry is either still there or
// held in the record, because its id is read through the stored pointer.
void RemoteLedger::undo(Undo&& record) noexcept {
  // Newest removal first; each entry goes back into the map before its position, whose
  // ordering reads it.
  for (auto d = record.dropped_.rbegin(); d != record.dropped_.rend(); ++d) {
    entries_.insert(std::move(d->entry));
    order_.insert(std::move(d->position));
  }
  record.dropped_.clear();
  if (!record.admitted_) return;
  // If the admitted entry was itself dropped, the loop above has already put it back, so this
  // finds it. An id that was there before gets its old expiry again; a new one is removed.
  auto it = entries_.find(record.admitted_->first);
  if (record.prior_) {
    if (it->second != *record.prior_) moveTo(it, *record.prior_);
  } else {
    order_.erase(&*it);
    entries_.erase(it);
  }
  // Together with the emptied list this makes a second undo of the same record do nothing.
  record.admitted_ = nullptr;
}

// A moved-from record undoes nothing.
RemoteLedger::Undo& RemoteLedger::Undo::operator=(Undo&& other) noexcept {
  admitted_ = std::exchange(other.admitted_, nullptr);
  expiry_ = other.expiry_;
  prior_ = std::exchange(other.prior_, std::nullopt);
  dropped_ = std::move(other.dropped_);
  other.dropped_.clear();
  return *this;
}

// Tells whether the admission left the ledger different from before. Dropping any other entry is a
// change. If the admitted entry was dropped, that matters only when the id existed earlier; a new
// id that came and went leaves no trace.
bool RemoteLedger::Undo::changed() const {
  if (!admitted_) return false;
  bool admittedDropped = false;
  for (const Dropped& d : dropped_) {
    if (d.position.value() != admitted_) return true;  // an entry that was there before is gone
    admittedDropped = true;
  }
  if (admittedDropped) return prior_.has_value();
  // Without an earlier expiry the comparison is unequal, so a new id counts as a change. Admitting
  // an id again with its old expiry does not.
  return prior_ != expiry_;
}

namespace {

// The readers below give up on the first bad member by throwing this; the public readers
// catch it and answer nothing.
struct Undecodable {};

// Never returns, which is why the readers can use a pointer right after the check that calls this.
[[noreturn]] void bad(const std::string&) { throw Undecodable{}; }

// A null member is treated like a missing one: fine for an optional member, an error for a
// required one.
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

// Absent optional members are left out rather than written as null. `writeDevice` writes the same
// members by hand, so a member added here has to be added there as well.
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

namespace {

// Throws on the first bad member, so it may only be called where `Undecodable` is caught. Inside a
// store, one bad device makes the whole store unreadable.
RemoteTrustedDevice decodeDevice(const Json& o) {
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
  // Fails for a missing or mistyped member, but bitmap text that is not hex reads as 0 and does
  // not reject the device.
  auto window = RemoteReplayWindow::fromJson(*inbound);
  if (!window) bad("inbound");
  d.inbound = *window;
  d.outboundCeiling = reqInt(o, "outboundCeiling");
  d.pendingUntil = optInt(o, "pendingUntil");
  return d;
}

}  // namespace

// `jsonText` must give the same document as the compact dump of this tree, so the two have to
// change together.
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

namespace {

RemoteTrustStore decodeStore(const Json& o) {
  if (!o.is_object()) bad("store is not an object");
  RemoteTrustStore s;
  // The version is only required to be an integer; no value is refused here.
  s.version = reqInt(o, "version");
  s.ownerId = optText(o, "ownerId");
  s.macId = optText(o, "macId");
  s.registeredSession = optText(o, "registeredSession");
  s.trustEpoch = optText(o, "trustEpoch");
  s.watermark = optText(o, "watermark");
  const Json* devs = find(o, "devices");
  if (!devs || !devs->is_object()) bad("devices missing or not an object");
  for (auto it = devs->begin(); it != devs->end(); ++it) s.devices[it.key()] = decodeDevice(*it);
  const Json* led = find(o, "ledger");
  if (!led || !led->is_object()) bad("ledger missing or not an object");
  // Goes through `set` so that the map and the expiry order are filled together.
  for (auto it = led->begin(); it != led->end(); ++it) s.ledger.set(it.key(), toInt(*it, "ledger entry"));
  return s;
}

}  // namespace

std::optional<RemoteTrustedDevice> RemoteTrustedDevice::fromJson(const Json& json) {
  try {
    return decodeDevice(json);
  } catch (const Undecodable&) {
    return std::nullopt;
  }
}

// Catches only the readers' own signal. Other exceptions, such as a failed allocation, pass
// through to the caller.
std::optional<RemoteTrustStore> RemoteTrustStore::fromJson(const Json& json) {
  try {
    return decodeStore(json);
  } catch (const Undecodable&) {
    return std::nullopt;
  }
}

namespace {

// Writes the stored document directly, byte for byte as the tree's compact dump: members
// in key order, integers in decimal, texts escaped as the tree escapes them. A text that is
// not valid UTF-8 sets `valid` so the caller falls back to the tree, which replaces it.
class DocumentWriter {
 public:
  std::string out;
  bool valid = true;

  void raw(std::string_view s) { out.append(s); }
  void integer(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
  // Copies unescaped stretches in one piece and stops only at bytes that need escaping. For a,
  // quote, b, it appends "a" at the quote, writes the escape, moves `run` to 2 and appends "b"
  // after the loop.
  void text(std::string_view s) {
    out.push_back('"');
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        size_t n = utf8Length(s.substr(i));
        if (n == 0) {
          // Leaves the text half written, which does no harm because the caller discards all of
          // `out` once `valid` is false.
          valid = false;
          return;
        }
        i += n;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      escape(c);
      // Steps past the escaped byte, so it is not copied a second time with the next stretch.
      run = ++i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
  }
  void optionalInteger(std::string_view member, const std::optional<int64_t>& v) {
    if (!v) return;
    raw(member);
    integer(*v);
  }
  void optionalText(std::string_view member, const std::optional<std::string>& v) {
    if (!v) return;
    raw(member);
    text(*v);
  }

 private:
  void escape(unsigned char c) {
    switch (c) {
      case '"':
        out.append("\\\"");
        return;
      case '\\':
        out.append("\\\\");
        return;
      case '\b':
        out.append("\\b");
        return;
      case '\f':
        out.append("\\f");
        return;
      case '\n':
        out.append("\\n");
        return;
      case '\r':
        out.append("\\r");
        return;
      case '\t':
        out.append("\\t");
        return;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }

  // The length of the well-formed UTF-8 sequence that `s` starts with, 0 when it is not one.
  static size_t utf8Length(std::string_view s) {
    // Past the end this gives 0, which lies in no continuation range, so a sequence cut short
    // counts as malformed.
    auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return at(i) >= lo && at(i) <= hi; };
    const unsigned char c = at(0);
    // The ranges for the first and second byte shut out overlong forms (0xC0, 0xC1, and low second
    // bytes after 0xE0 and 0xF0), surrogates (above 0x9F after 0xED) and values beyond U+10FFFF
    // (above 0x8F after 0xF4). The bytes E2 82 AC pass as one sequence of 3.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }
};

// Members must stay in byte order of their names to match the tree's dump, so a new one goes in at
// its sorted place. Each later member brings its own leading comma, which works for the optional
// ones because "deviceId" is always written first.
void writeDevice(DocumentWriter& w, const RemoteTrustedDevice& d) {
  w.raw("{\"deviceId\":");
  w.text(d.deviceId);
  w.raw(",\"ds\":");
  w.text(d.ds);
  w.raw(",\"du\":");
  w.text(d.du);
  w.raw(",\"dx\":");
  w.text(d.dx);
  // The window's bitmap as its own JSON form writes it: lower-case hex.
  char bitmap[20];
  std::snprintf(bitmap, sizeof bitmap, "%llx", static_cast<unsigned long long>(d.inbound.bitmap));
  w.raw(",\"inbound\":{\"bitmap\":\"");
  w.raw(bitmap);
  w.raw("\",\"highest\":");
  w.integer(d.inbound.highest);
  w.raw("}");
  w.optionalInteger(",\"lastSeenAt\":", d.lastSeenAt);
  w.raw(",\"name\":");
  w.text(d.name);
  w.raw(",\"outboundCeiling\":");
  w.integer(d.outboundCeiling);
  w.raw(",\"pairedAt\":");
  w.integer(d.pairedAt);
  w.raw(",\"pairedVia\":");
  w.text(d.pairedVia);
  w.raw(",\"pairingId\":");
  w.text(d.pairingId);
  w.optionalInteger(",\"pendingUntil\":", d.pendingUntil);
  w.raw(",\"platform\":");
  w.text(d.platform);
  w.raw(",\"scopes\":[");
  for (size_t i = 0; i < d.scopes.size(); ++i) {
    if (i) w.raw(",");
    w.text(d.scopes[i]);
  }
  w.raw("],\"th\":");
  w.text(d.th);
  w.raw("}");
}

}  // namespace

// Writes the store without building a tree. "devices" and "ledger" are written even when empty, so
// every member after them can start with a comma, whichever optional ones are absent.
std::string RemoteTrustStore::jsonText() const {
  DocumentWriter w;
  // A ledger entry is about 50 bytes (a 36-symbol id and a ten-digit time), a phone under 1 KiB.
  w.out.reserve(256 + ledger.size() * 56 + devices.size() * 1024);
  w.raw("{\"devices\":{");
  bool first = true;
  for (const auto& [id, device] : devices) {
    if (!first) w.raw(",");
    first = false;
    w.text(id);
    w.raw(":");
    writeDevice(w, device);
  }
  w.raw("},\"ledger\":{");
  first = true;
  for (const auto& [id, expiry] : ledger) {
    if (!first) w.raw(",");
    first = false;
    w.text(id);
    w.raw(":");
    w.integer(expiry);
  }
  w.raw("}");
  w.optionalText(",\"macId\":", macId);
  w.optionalText(",\"ownerId\":", ownerId);
  w.optionalText(",\"registeredSession\":", registeredSession);
  w.optionalText(",\"trustEpoch\":", trustEpoch);
  w.raw(",\"version\":");
  w.integer(version);
  w.optionalText(",\"watermark\":", watermark);
  w.raw("}");
  // One malformed text anywhere discards the direct output, and the whole document is built again
  // through the tree.
  if (!w.valid) return dumpJson(toJson());
  // A member of a local object is not moved on return by itself; without the explicit move the
  // whole text would be copied.
  return std::move(w.out);
}

}  // namespace qv
