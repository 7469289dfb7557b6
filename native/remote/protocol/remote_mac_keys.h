#pragma once
// The Mac's two long-lived P-256 key pairs on the phone link (signing and key agreement),
// where their private halves live, and the loader that keeps one key record per account in
// the secret store.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/codec.h"
#include "native/remote/protocol/remote_crypto.h"

namespace qv {

class RemoteSecretStore;

class RemoteMacKeys {
 public:
  virtual ~RemoteMacKeys() = default;
  virtual RemoteSigningPublicKey signPublic() const = 0;
  virtual RemoteAgreementPublicKey agreePublic() const = 0;
  virtual bool secureEnclave() const = 0;
  // ECDSA P-256 over SHA-256(data), raw r || s. Throws the key's own error.
  virtual Bytes sign(std::span<const uint8_t> data) const = 0;
  // ECDH: the 32-byte x-coordinate of the shared point. Throws the key's own error.
  virtual Bytes sharedSecret(const RemoteAgreementPublicKey& peer) const = 0;

  // 87-symbol base64url texts of the two public keys.
  std::string ms() const;
  std::string mx() const;
  // base64url of HKDF(ECDH of the Mac's agreement key with itself, info "qv-remote/v1/register");
  // nullopt when the keys fail.
  [[nodiscard]] std::optional<std::string> registerProof() const;
};

class RemoteSoftwareKeys final : public RemoteMacKeys {
 public:
  RemoteSoftwareKeys(RemoteP256PrivateKey signing, RemoteP256PrivateKey agreement)
      : signing(std::move(signing)), agreement(std::move(agreement)) {}
  const RemoteP256PrivateKey signing;
  const RemoteP256PrivateKey agreement;

  RemoteSigningPublicKey signPublic() const override { return signing.publicKey(); }
  RemoteAgreementPublicKey agreePublic() const override { return agreement.publicKey(); }
  bool secureEnclave() const override { return false; }
  Bytes sign(std::span<const uint8_t> data) const override { return signing.sign(data); }
  Bytes sharedSecret(const RemoteAgreementPublicKey& peer) const override { return agreement.sharedSecret(peer); }
};

// A private key held by secure hardware: usable, never readable.
class RemoteEnclaveKey {
 public:
  virtual ~RemoteEnclaveKey() = default;
  virtual RemoteP256PublicKey publicKey() const = 0;
  // The opaque blob from which only this machine's hardware can restore the key.
  virtual Bytes dataRepresentation() const = 0;
  virtual Bytes sign(std::span<const uint8_t> data) const = 0;
  virtual Bytes sharedSecret(const RemoteP256PublicKey& peer) const = 0;
};

// Secure hardware for P-256 keys. Every failing call throws.
class RemoteSecureEnclave {
 public:
  virtual ~RemoteSecureEnclave() = default;
  virtual bool isAvailable() const = 0;
  virtual std::shared_ptr<RemoteEnclaveKey> makeSigningKey() = 0;
  virtual std::shared_ptr<RemoteEnclaveKey> makeAgreementKey() = 0;
  virtual std::shared_ptr<RemoteEnclaveKey> signingKey(std::span<const uint8_t> dataRepresentation) = 0;
  virtual std::shared_ptr<RemoteEnclaveKey> agreementKey(std::span<const uint8_t> dataRepresentation) = 0;
};

// This machine has no such hardware: unavailable, and every call throws.
class RemoteNoSecureEnclave final : public RemoteSecureEnclave {
 public:
  bool isAvailable() const override { return false; }
  std::shared_ptr<RemoteEnclaveKey> makeSigningKey() override;
  std::shared_ptr<RemoteEnclaveKey> makeAgreementKey() override;
  std::shared_ptr<RemoteEnclaveKey> signingKey(std::span<const uint8_t>) override;
  std::shared_ptr<RemoteEnclaveKey> agreementKey(std::span<const uint8_t>) override;
};

class RemoteEnclaveKeys final : public RemoteMacKeys {
 public:
  RemoteEnclaveKeys(std::shared_ptr<RemoteEnclaveKey> signing, std::shared_ptr<RemoteEnclaveKey> agreement)
      : signing(std::move(signing)), agreement(std::move(agreement)) {}
  const std::shared_ptr<RemoteEnclaveKey> signing;
  const std::shared_ptr<RemoteEnclaveKey> agreement;

  RemoteSigningPublicKey signPublic() const override { return signing->publicKey(); }
  RemoteAgreementPublicKey agreePublic() const override { return agreement->publicKey(); }
  bool secureEnclave() const override { return true; }
  Bytes sign(std::span<const uint8_t> data) const override { return signing->sign(data); }
  Bytes sharedSecret(const RemoteAgreementPublicKey& peer) const override { return agreement->sharedSecret(peer); }
};

namespace RemoteKeyLoader {

inline constexpr std::string_view prefix = "mac-keys-";

struct Loaded {
  std::shared_ptr<RemoteMacKeys> keys;
  std::optional<std::string> macId;
};

// "mac-keys-" and the first 16 hex digits of SHA-256(owner).
std::string account(std::string_view owner);
// Restores the owner's keys or makes and stores new ones; removes every other account's
// key record. Fails with RemoteLinkError::keychain when reading the owner's record, or
// writing a new one, fails; with RemoteLinkError::crypto when new keys cannot be made.
Result<Loaded, RemoteLinkError> load(RemoteSecretStore& store, std::string_view owner, bool allowEnclave,
                                     RemoteSecureEnclave& enclave);
// The same on this machine, which has no secure hardware.
Result<Loaded, RemoteLinkError> load(RemoteSecretStore& store, std::string_view owner, bool allowEnclave);
// Records the relay's Mac id beside the keys (absent removes it); a failure is logged.
void saveMacId(RemoteSecretStore& store, std::string_view owner, const std::optional<std::string>& macId);
// A failure is logged.
void remove(RemoteSecretStore& store, std::string_view owner);

}  // namespace RemoteKeyLoader
}  // namespace qv
