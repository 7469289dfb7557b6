#pragma once
// The Mac's durable memory of the phone link: the trusted phones with their keys and
// sequence state, the Mac's identity on the relay, and the ledger of admitted envelope ids.
// Plain values; the core owns the live copy and the link service stores its JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/json_fwd.h"
#include "native/remote/protocol/remote_replay_window.h"

namespace qv {

struct RemoteTrustedDevice {
  std::string deviceId;
  std::string name;
  std::string platform;
  std::string pairedVia;
  std::vector<std::string> scopes;
  std::string ds;  // signing public key, 87 base64url symbols
  std::string dx;  // key-agreement public key
  std::string du;  // step-up signing public key
  std::string th;  // pairing transcript hash, 43 base64url symbols
  std::string pairingId;
  int64_t pairedAt = 0;
  std::optional<int64_t> lastSeenAt;
  RemoteReplayWindow inbound;
  int64_t outboundCeiling = 0;
  std::optional<int64_t> pendingUntil;

  // Absent optionals are left out, never written as null.
  Json toJson() const;
  // nullopt for a missing member or one of the wrong JSON type; members are checked for
  // their JSON types only.
  [[nodiscard]] static std::optional<RemoteTrustedDevice> fromJson(const Json& json);

  friend bool operator==(const RemoteTrustedDevice&, const RemoteTrustedDevice&) = default;
};

// Ids of admitted envelopes with their expiry times. Kept in id order (the stored form and
// equality) and in expiry order, so pruning touches only the entries it drops.
class RemoteLedger {
 public:
  using Entries = std::map<std::string, int64_t, std::less<>>;
  using const_iterator = Entries::const_iterator;

 private:
  using Entry = Entries::value_type;
  // Earliest expiry first; among equal expiries the smaller id first.
  struct ByExpiry {
    bool operator()(const Entry* a, const Entry* b) const {
      return a->second != b->second ? a->second < b->second : a->first < b->first;
    }
  };
  // Points into `entries_`; map nodes never move, also not through extract and reinsert.
  using Order = std::set<const Entry*, ByExpiry>;

 public:
  // What `admit` replaced, with the removed entries kept whole, so `undo` restores the
  // ledger exactly and without allocating. Valid until the ledger changes otherwise.
  class Undo {
   public:
    Undo() = default;
    Undo(Undo&& other) noexcept { *this = std::move(other); }
    Undo& operator=(Undo&& other) noexcept;

    // Whether the ledger now differs from the ledger before `admit`.
    bool changed() const;

   private:
    friend class RemoteLedger;
    struct Dropped {
      Order::node_type position;
      Entries::node_type entry;
    };
    const Entry* admitted_ = nullptr;
    int64_t expiry_ = 0;
    std::optional<int64_t> prior_;
    std::vector<Dropped> dropped_;
  };

  RemoteLedger() = default;
  RemoteLedger(const RemoteLedger& other);
  RemoteLedger(RemoteLedger&& other) noexcept;
  RemoteLedger& operator=(const RemoteLedger& other);
  RemoteLedger& operator=(RemoteLedger&& other) noexcept;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  size_t count(std::string_view id) const { return entries_.find(id) != entries_.end() ? 1 : 0; }
  // The id's expiry; nullopt for an id not in the ledger.
  [[nodiscard]] std::optional<int64_t> at(std::string_view id) const;
  // In id order.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  void set(std::string id, int64_t expiry);
  void erase(std::string_view id);
  void clear() noexcept;

  // Records `id` with `expiry`, then drops every entry expiring at or before `dropThrough`,
  // then the earliest-expiring entries beyond `cap` (among equal expiries the smaller ids).
  // Costs O((1 + dropped) log n). On an exception the ledger is as it was.
  Undo admit(std::string id, int64_t expiry, int64_t dropThrough, size_t cap);
  // Puts back what `admit` changed; `undo` must come before any other change.
  void undo(Undo&& record) noexcept;

  friend bool operator==(const RemoteLedger& a, const RemoteLedger& b) { return a.entries_ == b.entries_; }

 private:
  Entries::iterator put(std::string id, int64_t expiry);
  void dropEarliest(Undo& record);
  void moveTo(Entries::iterator it, int64_t expiry) noexcept;
  Entries entries_;
  Order order_;
};

struct RemoteTrustStore {
  int64_t version = 1;
  std::optional<std::string> ownerId;
  std::optional<std::string> macId;
  std::optional<std::string> registeredSession;
  std::optional<std::string> trustEpoch;
  std::optional<std::string> watermark;
  std::map<std::string, RemoteTrustedDevice> devices;
  RemoteLedger ledger;

  RemoteTrustStore() = default;
  explicit RemoteTrustStore(std::optional<std::string> owner) : ownerId(std::move(owner)) {}

  Json toJson() const;
  // The stored document: the same bytes as dumpJson(toJson()), written without the tree.
  std::string jsonText() const;
  // nullopt as RemoteTrustedDevice::fromJson; one bad record fails the whole store.
  [[nodiscard]] static std::optional<RemoteTrustStore> fromJson(const Json& json);

  friend bool operator==(const RemoteTrustStore&, const RemoteTrustStore&) = default;
};

}  // namespace qv
