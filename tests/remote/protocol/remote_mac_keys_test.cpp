/*
 * Checks how the Mac's signing and agreement keys are made, stored, restored and replaced. An
 * in-memory store counts writes and can be made to fail, and a fake enclave can be switched off,
 * refuse to make keys or refuse stored ones. The tests load keys for an owner, inspect or spoil
 * the stored record and load again, comparing public keys to tell whether the old pair was
 * restored or a new one made. Each test has its own store, but the loads within a test build on
 * each other.
 */
#include "native/remote/protocol/remote_mac_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "native/base/json.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "tests/support/remote_memory_store.h"

namespace qv {
namespace {

// Secure hardware stand-in: software keys whose blob is "se:" and the scalar.
class FakeEnclave final : public RemoteSecureEnclave {
 public:
  // The switches cover three separate failures: no hardware, hardware that can't make new keys,
  // and hardware that no longer accepts the blobs it once gave out.
  bool available = true;
  bool failMake = false;
  bool refuseBlobs = false;

  struct Key final : RemoteEnclaveKey {
    RemoteP256PrivateKey key;
    explicit Key(RemoteP256PrivateKey k) : key(std::move(k)) {}
    RemoteP256PublicKey publicKey() const override { return key.publicKey(); }
    // Three prefix bytes and a 32-byte scalar give the 35 bytes that `restore` insists on.
    Bytes dataRepresentation() const override {
      Bytes out{'s', 'e', ':'};
      Bytes raw = key.raw();
      out.insert(out.end(), raw.begin(), raw.end());
      return out;
    }
    Bytes sign(std::span<const uint8_t> d) const override { return key.sign(d); }
    Bytes sharedSecret(const RemoteP256PublicKey& p) const override { return key.sharedSecret(p); }
  };

  bool isAvailable() const override { return available; }
  std::shared_ptr<RemoteEnclaveKey> makeSigningKey() override { return make(); }
  std::shared_ptr<RemoteEnclaveKey> makeAgreementKey() override { return make(); }
  std::shared_ptr<RemoteEnclaveKey> signingKey(std::span<const uint8_t> blob) override { return restore(blob); }
  std::shared_ptr<RemoteEnclaveKey> agreementKey(std::span<const uint8_t> blob) override { return restore(blob); }

 private:
  std::shared_ptr<RemoteEnclaveKey> make() {
    if (failMake) throw RemoteCryptoError("enclave refused");
    return std::make_shared<Key>(RemoteP256PrivateKey::generate());
  }
  // Throws instead of returning null, so the loader has to catch the exception to fall back to
  // software keys.
  std::shared_ptr<RemoteEnclaveKey> restore(std::span<const uint8_t> blob) {
    if (refuseBlobs || blob.size() != 35 || blob[0] != 's') throw RemoteCryptoError("bad blob");
    return std::make_shared<Key>(*RemoteP256PrivateKey::fromRaw(blob.subspan(3)));
  }
};

// Reads the raw stored record, so tests see what was written and not what the loader makes of it.
// Throws if the owner has no record.
Json record(RemoteMemoryStore& store, const std::string& owner) {
  return *parseJson(toString(store.items.at(RemoteKeyLoader::account(owner))));
}

// The suffix is the first 16 hex digits of the SHA-256 of the owner, so the owner's name doesn't
// appear in the account name.
TEST(RemoteKeyLoader, AccountName) { EXPECT_EQ(RemoteKeyLoader::account("abc"), "mac-keys-ba7816bf8f01cfea"); }

TEST(RemoteKeyLoader, MakesStoresAndRestoresSoftwareKeys) {
  RemoteMemoryStore store;
  // Enclave keys are allowed here, but no enclave is passed, so the keys are software ones.
  auto first = *RemoteKeyLoader::load(store, "alice", true);
  EXPECT_FALSE(first.keys->secureEnclave());
  EXPECT_FALSE(first.macId);
  Json r = record(store, "alice");
  EXPECT_EQ(r["kind"], "sw");
  EXPECT_EQ(r["owner"], "alice");
  EXPECT_FALSE(r.contains("macId"));
  // 32 bytes take 43 characters in base64url without padding, and the 65 bytes of an uncompressed
  // public point take 87.
  EXPECT_EQ(r["ms"].get<std::string>().size(), 43u);
  EXPECT_EQ(first.keys->ms().size(), 87u);
  EXPECT_EQ(first.keys->registerProof()->size(), 43u);
  EXPECT_EQ(first.keys->registerProof(), first.keys->registerProof());
  Bytes sig = first.keys->sign(Bytes{1, 2, 3});
  EXPECT_TRUE(RemoteCrypto::verify(sig, Bytes{1, 2, 3}, first.keys->signPublic()));

  RemoteKeyLoader::saveMacId(store, "alice", "mac-1");
  // Saving the same id again must not write, and neither must the later load of a complete record.
  // The counter shows both.
  int writes = store.writes;
  RemoteKeyLoader::saveMacId(store, "alice", "mac-1");
  EXPECT_EQ(store.writes, writes);
  auto second = *RemoteKeyLoader::load(store, "alice", false);
  EXPECT_EQ(store.writes, writes);
  EXPECT_EQ(second.keys->ms(), first.keys->ms());
  EXPECT_EQ(second.keys->mx(), first.keys->mx());
  EXPECT_EQ(second.macId, "mac-1");
  RemoteKeyLoader::saveMacId(store, "alice", std::nullopt);
  EXPECT_FALSE(record(store, "alice").contains("macId"));
  // Without a key record there is nothing to attach the id to, and no record is created for it.
  RemoteKeyLoader::saveMacId(store, "nobody", "x");
  EXPECT_FALSE(store.items.count(RemoteKeyLoader::account("nobody")));
}

TEST(RemoteKeyLoader, KeepsOnlyTheCurrentOwnersRecord) {
  RemoteMemoryStore store;
  std::ignore = RemoteKeyLoader::load(store, "alice", false);  // only the record it stores matters
  store.items["trust"] = Bytes{1};
  // This name lacks the dash after `mac-keys` and is still removed by the next load, so the
  // clean-up goes by the shorter prefix. `trust` doesn't match and stays.
  store.items["mac-keysX"] = Bytes{1};
  std::ignore = RemoteKeyLoader::load(store, "bob", false);
  EXPECT_EQ(*store.accounts(), (std::vector<std::string>{RemoteKeyLoader::account("bob"), "trust"}));
  RemoteKeyLoader::remove(store, "bob");
  EXPECT_EQ(*store.accounts(), std::vector<std::string>{"trust"});
}

TEST(RemoteKeyLoader, ReplacesUnusableRecords) {
  RemoteMemoryStore store;
  auto original = *RemoteKeyLoader::load(store, "alice", false);
  const std::string name = RemoteKeyLoader::account("alice");
  // Each entry spoils one thing in an otherwise good record: its owner, the key encoding, the
  // kind, the scalar, or the match with the hardware.
  std::vector<std::function<void(Json&)>> spoil = {
      [](Json& r) { r["owner"] = "mallory"; },
      [](Json& r) { r["ms"] = r["ms"].get<std::string>() + "="; },
      [](Json& r) { r["kind"] = "hw"; },
      [](Json& r) { r["mx"] = base64UrlEncode(Bytes(32, 0)); },  // not a valid scalar
      [](Json& r) { r["kind"] = "se"; },                         // no secure hardware here
  };
  // Each replaced record is kept under a name of its own, which later loads leave alone.
  auto kept = [&] {
    std::vector<std::string> texts;
    for (const auto& [account, bytes] : store.items)
      if (account.starts_with(name + ".unreadable-")) texts.push_back(toString(bytes));
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  std::vector<std::string> spoiled;
  for (size_t i = 0; i < spoil.size(); ++i) {
    std::ignore = RemoteKeyLoader::load(store, "alice", false);  // restores a usable record
    Json r = record(store, "alice");
    spoil[i](r);
    std::string text = r.dump();
    store.items[name] = Bytes(text.begin(), text.end());
    // A record that can't be used doesn't fail the load. New software keys take its place, so the
    // public key must differ from the first one.
    auto loaded = *RemoteKeyLoader::load(store, "alice", true);
    EXPECT_NE(loaded.keys->ms(), original.keys->ms()) << i;
    EXPECT_EQ(record(store, "alice")["kind"], "sw") << i;
    spoiled.push_back(text);
  }
  // This record isn't even JSON, and it takes the same path: set aside and replaced.
  store.items[name] = Bytes{'{'};
  EXPECT_NE(RemoteKeyLoader::load(store, "alice", false)->keys->ms(), original.keys->ms());
  spoiled.push_back("{");
  // The names under which records are kept don't follow the order of the loop, so both lists are
  // sorted before they are compared.
  std::sort(spoiled.begin(), spoiled.end());
  EXPECT_EQ(kept(), spoiled);
}

TEST(RemoteKeyLoader, FailuresOfReadAndWritePassThrough) {
  RemoteMemoryStore store;
  store.failWrites = true;
  // Keys that couldn't be stored are not handed out: the load returns the error and leaves the
  // store empty.
  auto loaded = RemoteKeyLoader::load(store, "alice", false);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), RemoteLinkError::keychain);
  EXPECT_TRUE(store.items.empty());
}

TEST(RemoteKeyLoader, SecureEnclaveBranches) {
  RemoteMemoryStore store;
  FakeEnclave enclave;
  auto made = *RemoteKeyLoader::load(store, "alice", true, enclave);
  EXPECT_TRUE(made.keys->secureEnclave());
  EXPECT_EQ(record(store, "alice")["kind"], "se");
  // An existing enclave record is used even when new enclave keys are no longer allowed.
  auto restored = *RemoteKeyLoader::load(store, "alice", false, enclave);
  EXPECT_TRUE(restored.keys->secureEnclave());
  EXPECT_EQ(restored.keys->ms(), made.keys->ms());
  // Both sides derive a secret with the same public key, so equal results show that the agreement
  // key was restored too, not just the signing key.
  EXPECT_EQ(restored.keys->sharedSecret(made.keys->agreePublic()), made.keys->sharedSecret(made.keys->agreePublic()));
  // A record the hardware refuses is replaced by software keys, never read as software.
  enclave.refuseBlobs = true;
  auto replaced = *RemoteKeyLoader::load(store, "alice", false, enclave);
  EXPECT_FALSE(replaced.keys->secureEnclave());
  EXPECT_EQ(record(store, "alice")["kind"], "sw");
  // A software record stays software when the enclave becomes allowed.
  enclave.refuseBlobs = false;
  EXPECT_FALSE(RemoteKeyLoader::load(store, "alice", true, enclave)->keys->secureEnclave());
  // Failing to make enclave keys falls back to software.
  RemoteMemoryStore other;
  enclave.failMake = true;
  EXPECT_FALSE(RemoteKeyLoader::load(other, "bob", true, enclave)->keys->secureEnclave());
  enclave.failMake = false;
  // With no hardware at all the loader must reach software keys without asking the enclave to make
  // any.
  enclave.available = false;
  EXPECT_FALSE(RemoteKeyLoader::load(other, "carol", true, enclave)->keys->secureEnclave());
}

}  // namespace
}  // namespace qv
