#pragma once
// Text encodings, canonical JSON and the cryptography of the phone link, on OpenSSL 3.
//
// Conventions: functions that read outside input give std::nullopt (or false) and never
// throw. Sealing, opening and the plaintext answer a Result: the link's refusal, or a
// library failure as RemoteLinkError::crypto; on a failure nothing is returned. The few
// documented "throws" (key making, signing, key agreement, HKDF) report library failures
// as RemoteCryptoError.
// Byte values are qv::Bytes; texts are UTF-8 std::string.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "native/base/codec.h"
#include "native/base/json_fwd.h"
#include "native/base/random.h"
#include "native/base/result.h"
#include "native/remote/protocol/remote_link_error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qv {

// A failure inside the crypto library (an authentication failure of AES-GCM included).
class RemoteCryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A P-256 public key, always holding a valid curve point. Cheap to copy: copies share the
// key and its verification context. Thread-safe: the shared context is used under a lock.
class RemoteP256PublicKey {
 public:
  // The 65-byte uncompressed X9.63 form (0x04 || X || Y); nullopt for any other form or a
  // point not on the curve.
  [[nodiscard]] static std::optional<RemoteP256PublicKey> fromX963(std::span<const uint8_t> point);
  const Bytes& x963() const { return x963_; }
  EVP_PKEY* pkey() const;
  // True exactly when `signature` is a 64-byte raw r || s ECDSA signature of SHA-256(data)
  // under this key. Never throws; DER and every other length give false.
  bool verify(std::span<const uint8_t> signature, std::span<const uint8_t> data) const;
  friend bool operator==(const RemoteP256PublicKey& a, const RemoteP256PublicKey& b) { return a.x963_ == b.x963_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  Bytes x963_;
};

// The kinds the link tells apart; both hold the same kind of point.
using RemoteSigningPublicKey = RemoteP256PublicKey;
using RemoteAgreementPublicKey = RemoteP256PublicKey;

// A P-256 private key in software. Immutable once made; copies share the key and its
// signing context. Thread-safe: the shared context is used under a lock.
class RemoteP256PrivateKey {
 public:
  static RemoteP256PrivateKey generate();
  // The 32-byte big-endian scalar; nullopt unless 1 <= d < n.
  [[nodiscard]] static std::optional<RemoteP256PrivateKey> fromRaw(std::span<const uint8_t> raw);
  // The 32-byte scalar. Secret: never log it.
  Bytes raw() const;
  const RemoteP256PublicKey& publicKey() const { return public_; }
  // ECDSA over SHA-256(data); raw r || s, 64 bytes. Throws RemoteCryptoError.
  Bytes sign(std::span<const uint8_t> data) const;
  // ECDH: the 32-byte x-coordinate of the shared point. Throws RemoteCryptoError.
  Bytes sharedSecret(const RemoteP256PublicKey& peer) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  RemoteP256PublicKey public_;
};

// An AES-256-GCM key with its cipher contexts set up once, so that each message costs only
// a new nonce. Copies share the contexts; thread-safe, the contexts are used under a lock.
// The key bytes are wiped when the last copy goes.
//
// `seal` and `open` take their arguments in one order: nonce, input, additional data (the
// key is the object). The nonce must be exactly 12 bytes for both; sealed bytes are the
// ciphertext followed by the 16-byte tag.
class RemoteAesGcmKey {
 public:
  // Throws RemoteCryptoError unless `key` has 32 bytes.
  explicit RemoteAesGcmKey(std::span<const uint8_t> key);

  // Returns the plaintext's size plus 16 bytes. Fails with RemoteLinkError::crypto for a
  // nonce that is not 12 bytes (nothing is sealed) or a library failure.
  // Never seal two messages under one key and nonce: callers draw a fresh random nonce.
  Result<Bytes, RemoteLinkError> seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                      std::span<const uint8_t> aad) const;
  // Returns the plaintext, 16 bytes shorter than `sealed`. Fails with "decrypt_failed":
  // "Malformed ciphertext." for a nonce that is not 12 bytes or sealed bytes shorter than
  // the tag, before any decryption; the library's sentence when the tag does not
  // authenticate. On a failure what was decrypted is wiped.
  Result<Bytes, RemoteLinkError> open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                      std::span<const uint8_t> aad) const;

  struct State;

 private:
  friend struct RemoteAesGcmKeyTestAccess;

  const Bytes& bytes() const;
  std::shared_ptr<State> state_;
};

namespace RemoteCrypto {

// ---- Encodings ----

inline constexpr std::string_view crockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The strict reader of base64url (native/base/codec.h): only the one canonical unpadded
// form; the empty text is refused; `length` when given must match the decoded size; texts
// longer than `max` bytes are refused. Writing is base64UrlEncode.
[[nodiscard]] std::optional<Bytes> unb64url(std::string_view text, std::optional<size_t> length = std::nullopt,
                                            size_t max = 1000000);
std::string hex(std::span<const uint8_t> bytes);
// A new random identifier, lower-case 8-4-4-4-12.
std::string newID();
// Exactly 36 bytes in the 8-4-4-4-12 form with lower-case hexadecimal digits.
bool isUUID(std::string_view text);

// How deeply arrays and objects may nest in a canonical value; the JSON reader's limit.
inline constexpr size_t canonicalMaxDepth = 128;

// Canonical JSON: no white space, object keys in UTF-16 code-unit order, numbers only as
// integers of magnitude <= 2^53 - 1, strings escaped as `quote` does. nullopt when any part
// of the value has no canonical form (a fraction, NaN, a larger number, binary data,
// a string that is not valid UTF-8, arrays and objects nested deeper than
// canonicalMaxDepth).
std::optional<std::string> canonicalJSON(const Json& value);
std::optional<Bytes> canonicalData(const Json& value);
// A JSON string literal: ", \, and control characters escaped, everything else as is.
// Invalid UTF-8 reads as U+FFFD.
std::string quote(std::string_view text);
// Orders two UTF-8 texts by their UTF-16 code units.
bool utf16Less(std::string_view a, std::string_view b);

// Crockford base 32 of exactly 5 bytes: 8 symbols.
std::optional<std::string> crockford40(std::span<const uint8_t> bytes);
std::optional<Bytes> uncrockford40(std::string_view text);
// Upper-cases ASCII letters, drops spaces and hyphens, reads I and L as 1 and O as 0;
// nullopt when anything else outside the alphabet is left, or nothing is.
std::optional<std::string> normalizeCode(std::string_view text);
// The 4-symbol handle followed by crockford40 of the 5-byte secret.
std::optional<std::string> typedCode(std::string_view handle, std::span<const uint8_t> t);
// "a•••@e•••.com" for "alice@example.com".
std::optional<std::string> emailHint(std::string_view email);

// ---- Primitives ----

Bytes sha256(std::span<const uint8_t> data);
// HKDF-SHA256 (RFC 5869). An empty salt is the zero-length salt. Throws RemoteCryptoError
// for a length the construction cannot give (0 or above 8160).
Bytes hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
           size_t length = 32);
Bytes hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info, size_t length = 32);
Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Constant-time comparison of the whole length; false when lengths differ.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// AES-256-GCM in one call, for a key used once: RemoteAesGcmKey(key).seal / .open, with
// the same argument order, nonce rule and answers; a key that is not 32 bytes fails as a
// library failure does. Keep a RemoteAesGcmKey for a key used again.
Result<Bytes, RemoteLinkError> seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                    std::span<const uint8_t> plaintext, std::span<const uint8_t> aad);
// The nonce and length checks come before the key's, as the link's admission expects.
Result<Bytes, RemoteLinkError> open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                    std::span<const uint8_t> sealed, std::span<const uint8_t> aad);

// ---- Pairing ----

Bytes signinSecret(std::span<const uint8_t> secret);
std::string signinHashHex(std::span<const uint8_t> secret);
Bytes transcript(std::string_view pairingId, std::string_view macId, std::string_view deviceId, std::string_view ms,
                 std::string_view mx, std::string_view ds, std::string_view dx, std::string_view du);
Bytes proof(std::span<const uint8_t> secret, std::span<const uint8_t> transcriptHash);
bool proofValid(std::span<const uint8_t> proof, std::span<const uint8_t> secret,
                std::span<const uint8_t> transcriptHash);
std::string comparisonCode(std::span<const uint8_t> transcriptHash);
Bytes directionKey(std::span<const uint8_t> shared, std::span<const uint8_t> transcriptHash, std::string_view dir);

// ---- Keys and signatures ----

// An 87-symbol base64url text of a 65-byte uncompressed point.
std::optional<RemoteSigningPublicKey> signingKey(std::string_view text);
std::optional<RemoteAgreementPublicKey> agreementKey(std::string_view text);
// ECDSA P-256 over SHA-256(data), signature as raw r || s (64 bytes). DER is refused.
// key.verify(signature, data).
bool verify(std::span<const uint8_t> signature, std::span<const uint8_t> data, const RemoteSigningPublicKey& key);

// {"type": type, "body": body} as compact JSON with sorted keys. Fails with "invalid" /
// "Not JSON." when the body is not JSON (NaN, infinities, binary data, invalid UTF-8).
Result<Bytes, RemoteLinkError> plaintext(std::string_view type, const Json& body);

}  // namespace RemoteCrypto
}  // namespace qv
