/*
 * Keeps the Mac's two private keys across runs, one JSON record per account in the secret store,
 * and derives the public texts and the registration proof from them. load clears other accounts'
 * records, then tries to restore the owner's; failing that, it sets the old record aside, makes
 * new keys and stores them before returning. saveMacId rewrites that same record, so it has an
 * effect only once load has stored one.
 */
#include "native/remote/protocol/remote_mac_keys.h"

#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/stored_file.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {

// The uncompressed point has 65 bytes: 21 groups of three give 84 symbols and the last two bytes
// give 3, hence 87 without padding.
std::string RemoteMacKeys::ms() const { return base64UrlEncode(signPublic().x963()); }
std::string RemoteMacKeys::mx() const { return base64UrlEncode(agreePublic().x963()); }

std::optional<std::string> RemoteMacKeys::registerProof() const {
  // The keys and the derivation report a failure by throwing.
  try {
    // Using the Mac's own public key as the peer makes the proof depend on the agreement key
    // alone, so the same keys give the same proof each time.
    Bytes s = sharedSecret(agreePublic());
    return base64UrlEncode(RemoteCrypto::hkdf(s, {}, RemoteWire::registerInfo, 32));
  } catch (const std::exception&) {
    logIgnored("phone link: deriving the registration proof");
    return std::nullopt;
  }
}

namespace {
// Being noreturn lets the four overrides below end without a return value.
[[noreturn]] void noEnclave() { throw RemoteCryptoError("The Secure Enclave is not available on this machine."); }
}  // namespace

std::shared_ptr<RemoteEnclaveKey> RemoteNoSecureEnclave::makeSigningKey() { noEnclave(); }
std::shared_ptr<RemoteEnclaveKey> RemoteNoSecureEnclave::makeAgreementKey() { noEnclave(); }
std::shared_ptr<RemoteEnclaveKey> RemoteNoSecureEnclave::signingKey(std::span<const uint8_t>) { noEnclave(); }
std::shared_ptr<RemoteEnclaveKey> RemoteNoSecureEnclave::agreementKey(std::span<const uint8_t>) { noEnclave(); }

namespace RemoteKeyLoader {

namespace {

// The key record: private key material, stored only in the secret store.
struct Stored {
  // kind decides what ms and mx hold: the enclave's opaque blobs for "se", raw private keys for
  // "sw". They are not the public texts that RemoteMacKeys::ms and mx return.
  std::string kind;
  std::string owner;
  std::string ms;
  std::string mx;
  std::optional<std::string> macId;

  Bytes encode() const {
    Json o{{"kind", kind}, {"owner", owner}, {"ms", ms}, {"mx", mx}};
    if (macId) o["macId"] = *macId;
    std::string text = o.dump();
    return Bytes(text.begin(), text.end());
  }

  static std::optional<Stored> decode(const Bytes& bytes) {
    auto o = parseJson(toString(bytes));
    if (!o || !o->is_object()) return std::nullopt;
    auto kind = jsonString(*o, "kind"), owner = jsonString(*o, "owner");
    auto ms = jsonString(*o, "ms"), mx = jsonString(*o, "mx");
    if (!kind || !owner || !ms || !mx) return std::nullopt;
    Stored s{*kind, *owner, *ms, *mx, std::nullopt};
    // An absent or null id is fine, but one of another type rejects the record, and load then
    // replaces the keys.
    auto it = o->find("macId");
    if (it != o->end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      s.macId = it->get<std::string>();
    }
    return s;
  }
};

std::shared_ptr<RemoteMacKeys> restore(const Stored& record, std::string_view owner, RemoteSecureEnclave& enclave) {
  // The account name carries only part of the owner's hash, so the full owner is compared here.
  if (record.owner != owner) return nullptr;
  auto ms = RemoteCrypto::unb64url(record.ms), mx = RemoteCrypto::unb64url(record.mx);
  if (!ms || !mx) return nullptr;
  if (record.kind == "se") {
    // allowEnclave is not consulted here: it governs making new keys, and an existing "se" record
    // is still restored when the enclave is available.
    if (!enclave.isAvailable()) return nullptr;
    try {
      auto signing = enclave.signingKey(*ms);
      auto agreement = enclave.agreementKey(*mx);
      if (signing && agreement) return std::make_shared<RemoteEnclaveKeys>(signing, agreement);
    } catch (const std::exception&) {
      logIgnored("phone link: loading the enclave keys");
    }
    return nullptr;
  }
  if (record.kind == "sw") {
    auto signing = RemoteP256PrivateKey::fromRaw(*ms);
    auto agreement = signing ? RemoteP256PrivateKey::fromRaw(*mx) : std::nullopt;
    if (signing && agreement) return std::make_shared<RemoteSoftwareKeys>(*signing, *agreement);
  }
  return nullptr;
}

}  // namespace

std::string account(std::string_view owner) {
  // The name is 9 + 16 = 25 characters long and does not show the owner in plain text.
  return std::string(prefix) + RemoteCrypto::hex(RemoteCrypto::sha256(asBytes(owner))).substr(0, 16);
}

Result<Loaded, RemoteLinkError> load(RemoteSecretStore& store, std::string_view owner, bool allowEnclave) {
  RemoteNoSecureEnclave none;
  return load(store, owner, allowEnclave, none);
}

Result<Loaded, RemoteLinkError> load(RemoteSecretStore& store, std::string_view owner, bool allowEnclave,
                                     RemoteSecureEnclave& enclave) {
  const std::string mine = account(owner);
  auto names = store.accounts();
  if (!names) logIgnored("phone link: listing the stored key items");
  // A failed listing only skips the cleanup. The cleanup runs before the owner's record is read,
  // so other accounts' records go even if this load then fails.
  for (const auto& name : names.valueOr(std::vector<std::string>())) {
    // Records kept aside as unreadable stay.
    bool kept = name.find(unreadablePrefix("")) != std::string::npos;
    // remove stands last so that short-circuiting reaches it only for names that passed the other
    // tests.
    if (name.starts_with("mac-keys") && name != mine && !kept && !store.remove(name))
      logIgnored("phone link: removing a stale key item");
  }

  auto bytes = store.read(mine);  // a failing read fails the load
  if (!bytes) return Failure{RemoteLinkError::keychain};
  // The outer result tells whether the read worked, the inner optional whether a record exists.
  // Without one, control falls through to making the first keys.
  if (*bytes) {
    auto record = Stored::decode(**bytes);
    if (record)
      if (auto keys = restore(*record, owner, enclave)) return Loaded{keys, record->macId};
    // New keys take the record's place; the old one is kept, and when it cannot be, nothing
    // is replaced.
    if (!store.keepUnreadable(mine, record ? "keys that cannot be restored" : "not a key record"))
      return Failure{RemoteLinkError::keychain};
  }

  Stored record{"", std::string(owner), "", "", std::nullopt};
  std::shared_ptr<RemoteMacKeys> keys;
  if (allowEnclave && enclave.isAvailable()) {
    try {
      auto signing = enclave.makeSigningKey();
      auto agreement = enclave.makeAgreementKey();
      if (signing && agreement) {
        keys = std::make_shared<RemoteEnclaveKeys>(signing, agreement);
        record.kind = "se";
        record.ms = base64UrlEncode(signing->dataRepresentation());
        record.mx = base64UrlEncode(agreement->dataRepresentation());
      }
    } catch (const std::exception&) {
      // keys is already assigned when dataRepresentation throws, so it must be cleared; otherwise
      // enclave keys would be returned with a half-filled record. The software branch then
      // overwrites kind, ms and mx.
      keys = nullptr;
    }
  }
  if (!keys) {
    // Key making reports a library failure by throwing.
    try {
      auto signing = RemoteP256PrivateKey::generate();
      auto agreement = RemoteP256PrivateKey::generate();
      record.kind = "sw";
      record.ms = base64UrlEncode(signing.raw());
      record.mx = base64UrlEncode(agreement.raw());
      keys = std::make_shared<RemoteSoftwareKeys>(signing, agreement);
    } catch (const RemoteCryptoError& e) {
      return Failure{RemoteLinkError::crypto(e.what())};
    }
  }
  // The keys are returned only after they are stored, since keys that were never saved would be
  // lost at the next load.
  if (!store.write(mine, record.encode())) return Failure{RemoteLinkError::keychain};
  return Loaded{keys, std::nullopt};
}

void saveMacId(RemoteSecretStore& store, std::string_view owner, const std::optional<std::string>& macId) {
  static constexpr std::string_view what = "phone link: saving the desktop id with the keys";
  auto bytes = store.read(account(owner));
  if (!bytes) return logIgnored(what);
  if (!*bytes) return;
  auto record = Stored::decode(**bytes);
  // An undecodable record is left for load to deal with, and an unchanged id saves a write.
  // Otherwise only macId changes and the key texts are written back as read.
  if (!record || record->macId == macId) return;
  record->macId = macId;
  if (!store.write(account(owner), record->encode())) logIgnored(what);
}

void remove(RemoteSecretStore& store, std::string_view owner) {
  if (!store.remove(account(owner))) logIgnored("phone link: removing the stored keys");
}

}  // namespace RemoteKeyLoader
}  // namespace qv
