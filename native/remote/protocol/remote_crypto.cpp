// Cryptography of the phone link over OpenSSL 3's EVP interfaces.

#include "native/remote/protocol/remote_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "native/base/json.h"
#include "native/base/openssl_owners.h"
#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {

namespace {

// Empties the thread's OpenSSL error queue before throwing, so that old entries are not mistaken
// for the cause of a later failure.
[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw RemoteCryptoError(what);
}

// Fetched algorithms, once per process.
EVP_MD* sha256Md() {
  // A function-local static is initialised once even when threads race for it. The object is kept
  // for the life of the process, and a failed fetch would stay null just as long.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
EVP_CIPHER* aesGcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
EVP_MAC* hmacAlg() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}
EVP_KDF* hkdfAlg() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}
const EC_GROUP* p256() {
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

constexpr size_t kNonce = 12;
// Sealed data is the ciphertext with this many tag bytes appended, so it is 16 bytes longer than
// its plaintext.
constexpr size_t kTag = 16;

// Builds an EC key from its parts: the uncompressed point and, for a private key, the scalar.
ossl::Pkey fromParts(std::span<const uint8_t> point, const BIGNUM* priv) {
  // The builder refers to the pushed point and scalar rather than copying them, so both must live
  // until OSSL_PARAM_BLD_to_param has run. Failures come back as null, and callers choose between
  // nullopt and an exception.
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  if (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) return nullptr;
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* out = nullptr;
  // The selection must match what was pushed: with a scalar the result is a full key pair, without
  // one a public key only.
  if (EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return ossl::Pkey(out);
}

// The library's own DER output, SEQUENCE { INTEGER r, INTEGER s } with short lengths (a
// P-256 signature is at most 72 bytes), read in place: no allocations per signature.
Bytes derToRaw(std::span<const uint8_t> der) {
  // Turns DER into the fixed 64-byte form, r then s, each as 32 big-endian bytes. Malformed input
  // throws.
  auto need = [](bool ok) {
    if (!ok) fail("ECDSA signature could not be read");
  };
  // Eight bytes is the least that two one-byte integers need: a 2-byte outer header and 3 bytes
  // for each. A 72-byte signature has 70 in its length byte, which fits the one-byte length form.
  need(der.size() >= 8 && der[0] == 0x30 && der[1] == der.size() - 2);
  Bytes out(64, 0);
  size_t i = 2;
  for (size_t k = 0; k < 2; ++k) {
    need(i + 2 <= der.size() && der[i] == 0x02);
    const size_t len = der[i + 1];
    i += 2;
    need(len >= 1 && len <= der.size() - i);
    std::span<const uint8_t> v = der.subspan(i, len);
    while (v.size() > 1 && v[0] == 0) v = v.subspan(1);  // the sign byte of a high first bit
    need(v.size() <= 32);
    // Right-aligns each number in its half, with leading zeros already in place. A 31-byte r
    // starts at offset 1 and a 31-byte s at offset 33.
    std::copy(v.begin(), v.end(), out.begin() + long(32 * k + 32 - v.size()));
    i += len;
  }
  // Both integers must use up the input exactly; trailing bytes are refused.
  need(i == der.size());
  return out;
}

// SHA-256 with a caller's reused digest context.
bool digest(EVP_MD_CTX* ctx, std::span<const uint8_t> data, uint8_t out[32]) {
  // Initialising again discards whatever the context held before, so one context can serve call
  // after call. Callers hold the lock that guards it.
  unsigned int len = 0;
  return EVP_DigestInit_ex2(ctx, sha256Md(), nullptr) == 1 && EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
}

}  // namespace

// A signature context is prepared once per key (EVP_PKEY_sign_init / verify_init with the
// digest set) and then only fed digests: the per-call setup of EVP_DigestSign would cost
// about as much as a tenth of the signature itself.
struct RemoteP256PublicKey::State {
  // Copies of a key share this state through a shared_ptr, and with it the contexts. Those are
  // changed by use, hence the lock.
  ossl::Pkey pkey;
  std::mutex lock;
  ossl::PkeyCtx verifier;  // made on first use, under `lock`
  ossl::MdCtx hasher;
};

struct RemoteP256PrivateKey::State {
  ossl::Pkey pkey;
  std::mutex lock;
  ossl::PkeyCtx signer;  // made on first use, under `lock`
  ossl::MdCtx hasher;
};

struct RemoteAesGcmKey::State {
  // Holds its own copy of the key for bytes(), wiped when the last RemoteAesGcmKey sharing this
  // state goes away.
  Bytes key;
  // One lock covers both contexts, so sealing and opening with the same key also wait for each
  // other.
  std::mutex lock;
  ossl::CipherCtx sealer, opener;  // key schedule set once; each call sets only the nonce
  ~State() { OPENSSL_cleanse(key.data(), key.size()); }
};

// ---- Keys ----

std::optional<RemoteP256PublicKey> RemoteP256PublicKey::fromX963(std::span<const uint8_t> point) {
  // An uncompressed P-256 point is the marker byte 0x04 followed by two 32-byte coordinates, 65
  // bytes in all. Compressed points are refused.
  if (point.size() != 65 || point[0] != 0x04) return std::nullopt;
  // Decoding the point checks that it lies on the curve and that both coordinates are < p.
  ossl::Pkey key = fromParts(point, nullptr);
  if (!key) return std::nullopt;
  RemoteP256PublicKey out;
  out.state_ = std::make_shared<State>();
  out.state_->pkey = std::move(key);
  out.x963_.assign(point.begin(), point.end());
  return out;
}

// Null for a key that was default-constructed and never filled by fromX963; sharedSecret checks
// for this.
EVP_PKEY* RemoteP256PublicKey::pkey() const { return state_ ? state_->pkey.get() : nullptr; }

// Takes the 64-byte r and s form that sign produces. Malformed signatures, library failures and
// real mismatches all give false, so the caller cannot tell them apart.
bool RemoteP256PublicKey::verify(std::span<const uint8_t> signature, std::span<const uint8_t> data) const {
  if (signature.size() != 64 || !state_) return false;
  // The library checks DER; build the one DER form of r and s.
  ossl::Bignum r(BN_bin2bn(signature.data(), 32, nullptr)), s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  if (!r || !s || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return false;
  // ECDSA_SIG_set0 took ownership of both numbers, so their owners must let go or they would be
  // freed twice. Had it failed, the owners would still free them.
  r.release();
  s.release();
  unsigned char der[80];
  unsigned char* p = der;
  int derLen = i2d_ECDSA_SIG(sig.get(), &p);
  if (derLen <= 0 || derLen > int(sizeof der)) return false;
  std::lock_guard hold(state_->lock);
  State& st = *state_;
  // The contexts are stored only once both are ready. A failed setup leaves verifier null, and the
  // next call tries again.
  if (!st.verifier) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, st.pkey.get(), nullptr));
    ossl::MdCtx md(EVP_MD_CTX_new());
    if (!ctx || !md || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), sha256Md()) <= 0) {
      ERR_clear_error();
      return false;
    }
    st.verifier = std::move(ctx);
    st.hasher = std::move(md);
  }
  uint8_t hash[32];
  // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative number on errors, so
  // only an exact 1 counts.
  bool ok = digest(st.hasher.get(), data, hash) &&
            EVP_PKEY_verify(st.verifier.get(), der, size_t(derLen), hash, sizeof hash) == 1;
  // A plain mismatch can also leave entries in the error queue, so it is emptied whatever the
  // result.
  ERR_clear_error();
  return ok;
}

RemoteP256PrivateKey RemoteP256PrivateKey::generate() {
  // A random 32-byte number is a valid scalar unless it is 0 or at least the group order, which
  // happens about once in 2^32 draws. Eight failures in a row therefore point to something broken
  // rather than bad luck.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Bytes raw = randomBytes(32);
    auto key = fromRaw(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    if (key) return *key;
  }
  fail("P-256 key generation failed");
}

// Answers nullopt when the input is not a usable scalar, and throws when the library itself fails,
// so callers can tell bad data from a broken environment.
std::optional<RemoteP256PrivateKey> RemoteP256PrivateKey::fromRaw(std::span<const uint8_t> raw) {
  if (raw.size() != 32) return std::nullopt;
  ossl::SecretBignum d(BN_bin2bn(raw.data(), 32, nullptr));
  ossl::BnCtx bnctx(BN_CTX_new());
  if (!d || !bnctx) fail("out of memory");
  // The library takes 0 and scalars >= n without complaint: check 1 <= d < n here.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(p256())) >= 0) return std::nullopt;
  // A key made from a scalar alone gets no public point: compute it.
  ossl::EcPoint q(EC_POINT_new(p256()));
  // One marker byte plus two 32-byte coordinates, the same form that fromX963 reads back below.
  Bytes point(65);
  if (!q || !EC_POINT_mul(p256(), q.get(), d.get(), nullptr, nullptr, bnctx.get()) ||
      EC_POINT_point2oct(p256(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), bnctx.get()) != 65)
    fail("P-256 public point could not be computed");
  ossl::Pkey key = fromParts(point, d.get());
  if (!key) fail("P-256 private key could not be built");
  // Sends the computed point through the same decoding as a peer's key, which checks it and gives
  // the public half its own state and contexts.
  auto pub = RemoteP256PublicKey::fromX963(point);
  if (!pub) fail("P-256 public point invalid");
  RemoteP256PrivateKey out;
  out.state_ = std::make_shared<State>();
  out.state_->pkey = std::move(key);
  out.public_ = *pub;
  return out;
}

Bytes RemoteP256PrivateKey::raw() const {
  // Starting from null makes the library allocate the number, so the owner below has to free it.
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(state_->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d)) fail("private scalar unavailable");
  ossl::SecretBignum owned(d);
  Bytes out(32);
  // Pads on the left to exactly 32 bytes: a scalar of 5 comes out as 31 zero bytes and then 5.
  // Without the padding small scalars would be shorter, and fromRaw would refuse them.
  if (BN_bn2binpad(d, out.data(), 32) != 32) fail("private scalar out of range");
  return out;
}

// Hashes the data with SHA-256, signs the digest and returns 64 raw bytes. The lock is held
// throughout because the hasher and signer belong to every copy of this key. Failures throw.
Bytes RemoteP256PrivateKey::sign(std::span<const uint8_t> data) const {
  std::lock_guard hold(state_->lock);
  State& st = *state_;
  if (!st.signer) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, st.pkey.get(), nullptr));
    ossl::MdCtx md(EVP_MD_CTX_new());
    if (!ctx || !md || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), sha256Md()) <= 0)
      fail("ECDSA signing could not start");
    st.signer = std::move(ctx);
    st.hasher = std::move(md);
  }
  uint8_t hash[32];
  if (!digest(st.hasher.get(), data, hash)) fail("SHA-256 failed");
  // A P-256 signature needs at most 72 bytes: a 2-byte outer header plus two integers of 2 header
  // bytes and up to 33 content bytes. The length goes in as the buffer's size and comes back as
  // the bytes written.
  unsigned char der[80];
  size_t len = sizeof der;
  if (EVP_PKEY_sign(st.signer.get(), der, &len, hash, sizeof hash) <= 0) fail("ECDSA signing failed");
  return derToRaw({der, len});
}

// Plain ECDH: the result is the 32-byte x coordinate of the shared point, not yet a key.
// directionKey runs it through HKDF before use. A fresh context per call means no lock is needed
// here.
Bytes RemoteP256PrivateKey::sharedSecret(const RemoteP256PublicKey& peer) const {
  if (!peer.pkey()) fail("key agreement needs a public key");
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, state_->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.pkey()) <= 0)
    fail("key agreement could not start");
  Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32) fail("key agreement failed");
  return out;
}

// ---- AES-256-GCM ----

RemoteAesGcmKey::RemoteAesGcmKey(std::span<const uint8_t> key) {
  // A wrong key length throws here, as a constructor has no result to return. The free functions
  // seal and open check the length first so that they can answer with a Failure.
  if (key.size() != 32) fail("AES-256-GCM needs a 32-byte key");
  auto st = std::make_shared<State>();
  // The copy goes into State before anything can fail, so its destructor wipes it even when this
  // constructor throws.
  st->key.assign(key.begin(), key.end());
  st->sealer.reset(EVP_CIPHER_CTX_new());
  st->opener.reset(EVP_CIPHER_CTX_new());
  // The default nonce length of GCM is the 12 bytes every call checks for.
  if (!st->sealer || !st->opener ||
      EVP_EncryptInit_ex2(st->sealer.get(), aesGcm(), st->key.data(), nullptr, nullptr) <= 0 ||
      EVP_DecryptInit_ex2(st->opener.get(), aesGcm(), st->key.data(), nullptr, nullptr) <= 0)
    fail("AES-GCM could not start");
  state_ = std::move(st);
}

// The reference stays valid only as long as some copy of this key keeps the shared state alive.
const Bytes& RemoteAesGcmKey::bytes() const { return state_->key; }

namespace {

// Failure text for sealing, with the library's error queue emptied as in fail, but returned
// instead of thrown.
RemoteLinkError sealFailed(const char* what) {
  ERR_clear_error();
  return RemoteLinkError::crypto(what);
}

// Failures while opening share the code "decrypt_failed", whether the cause was the input, the
// library or the tag; only the message differs.
RemoteLinkError openFailed(const char* what) {
  ERR_clear_error();
  return RemoteLinkError("decrypt_failed", what);
}

const RemoteLinkError& malformedCiphertext() {
  static const RemoteLinkError e{"decrypt_failed", "Malformed ciphertext."};
  return e;
}

}  // namespace

// Returns the ciphertext followed by the tag: 10 bytes of plaintext give 26, with the tag at
// offset 10. The nonce is not checked for reuse, and GCM's guarantees break if one repeats under
// the same key, so the caller must supply a fresh one each time.
Result<Bytes, RemoteLinkError> RemoteAesGcmKey::seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                                     std::span<const uint8_t> aad) const {
  if (nonce.size() != kNonce) return Failure{sealFailed("AES-GCM needs a 12-byte nonce")};
  // The library takes lengths as int. Leaving room for the tag keeps the total output within that
  // range too.
  if (plaintext.size() > size_t(INT_MAX) - kTag || aad.size() > size_t(INT_MAX))
    return Failure{sealFailed("AES-GCM input too long")};
  std::lock_guard hold(state_->lock);
  EVP_CIPHER_CTX* ctx = state_->sealer.get();
  // Null cipher and key arguments keep the prepared key schedule; only the nonce is set, which
  // also starts a new message after an earlier success or failure.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) <= 0)
    return Failure{sealFailed("AES-GCM could not start")};
  Bytes out(plaintext.size() + kTag);
  int len = 0;
  int fin = 0;
  // GCM needs this order: associated data first, marked by a null output, then the plaintext, then
  // the final step, and only then can the tag be read. Empty inputs are skipped; an empty
  // plaintext yields just the tag.
  if ((!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) <= 0) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), int(plaintext.size())) <= 0) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &fin) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTag), out.data() + plaintext.size()) <= 0)
    return Failure{sealFailed("AES-GCM failed")};
  return out;
}

// The reverse of seal. The associated data must equal what was sealed with, byte for byte, or the
// tag check fails.
Result<Bytes, RemoteLinkError> RemoteAesGcmKey::open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                                     std::span<const uint8_t> aad) const {
  if (nonce.size() != kNonce || sealed.size() < kTag) return Failure{malformedCiphertext()};
  if (sealed.size() > size_t(INT_MAX) || aad.size() > size_t(INT_MAX))
    return Failure{openFailed("AES-GCM input too long")};
  // Cannot wrap, since shorter input was refused above. Exactly 16 bytes means an empty message
  // whose tag is still checked.
  const size_t ctLen = sealed.size() - kTag;
  std::lock_guard hold(state_->lock);
  EVP_CIPHER_CTX* ctx = state_->opener.get();
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) <= 0)
    return Failure{openFailed("AES-GCM could not start")};
  Bytes out(ctLen);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) <= 0)
    return Failure{openFailed("AES-GCM failed")};
  // This writes plaintext before the tag has been checked. The failure paths from here on wipe the
  // buffer, so unauthenticated bytes do not get out.
  if (ctLen > 0 && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), int(ctLen)) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return Failure{openFailed("AES-GCM failed")};
  }
  // The control call takes a non-const pointer, so the tag is copied instead of casting away const
  // on the caller's data.
  uint8_t tag[kTag];
  std::copy(sealed.end() - kTag, sealed.end(), tag);
  int fin = 0;
  // The expected tag must be set before the final step, because that step does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTag), tag) <= 0 ||
      EVP_DecryptFinal_ex(ctx, out.data() + ctLen, &fin) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return Failure{openFailed("AES-GCM authentication failed")};
  }
  return out;
}

namespace RemoteCrypto {

// ---- Primitives ----

Bytes sha256(std::span<const uint8_t> data) {
  // A one-shot digest with no shared context, so it needs no lock, unlike the hashing inside sign
  // and verify.
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256Md(), nullptr) != 1 || len != 32)
    fail("SHA-256 failed");
  return out;
}

Bytes hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info, size_t length) {
  // HKDF with SHA-256 can produce at most 255 blocks of 32 bytes, 8160 in total.
  if (length == 0 || length > 255 * 32) fail("HKDF output length out of range");
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(hkdfAlg()));
  if (!ctx) fail("HKDF unavailable");
  // Room for digest, key, salt, info and the end marker. Adding another parameter means enlarging
  // this array.
  OSSL_PARAM params[5];
  size_t n = 0;
  char digest[] = "SHA256";
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // An empty key buffer is fine, but the library mishandles a zero-length salt: leave it out,
  // which RFC 5869 makes the same as 32 zero bytes.
  static const uint8_t nothing = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.empty() ? &nothing : ikm.data()), ikm.size());
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) fail("HKDF failed");
  return out;
}

// Takes the label as text and passes on its bytes as they are, with no terminator.
Bytes hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info, size_t length) {
  return hkdf(ikm, salt, asBytes(info), length);
}

// Returns the 32-byte HMAC; library failures throw.
Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  ossl::MacCtx ctx(EVP_MAC_CTX_new(hmacAlg()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // EVP_MAC_init reads a null key pointer as keeping an earlier key, so an empty key is passed as
  // a real address with length 0.
  static const uint8_t nothing = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &nothing : key.data(), key.size(), params) <= 0 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) <= 0)
    fail("HMAC failed");
  Bytes out(32);
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) <= 0 || len != 32) fail("HMAC failed");
  return out;
}

// The time taken to compare contents does not depend on where they differ. Lengths are compared
// openly, so they should not be secret. Two empty spans are equal.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One-off form that builds the key schedule for a single message. Code that seals repeatedly under
// one key should keep a RemoteAesGcmKey, as RemoteCore does.
Result<Bytes, RemoteLinkError> seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                    std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  if (key.size() != 32) return Failure{sealFailed("AES-256-GCM needs a 32-byte key")};
  return RemoteAesGcmKey(key).seal(nonce, plaintext, aad);
}

Result<Bytes, RemoteLinkError> open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                    std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  // The shape of the input is judged before the key is set up, so malformed data is refused
  // without that cost.
  if (nonce.size() != kNonce || sealed.size() < kTag) return Failure{malformedCiphertext()};
  if (key.size() != 32) return Failure{openFailed("AES-256-GCM needs a 32-byte key")};
  return RemoteAesGcmKey(key).open(nonce, sealed, aad);
}

// ---- Pairing ----

Bytes signinSecret(std::span<const uint8_t> secret) { return hkdf(secret, {}, RemoteWire::signinInfo, 32); }

// Applies HKDF to the secret, then SHA-256 to the 32-byte result, and writes the digest as 64 hex
// characters.
std::string signinHashHex(std::span<const uint8_t> secret) { return hex(sha256(signinSecret(secret))); }

// Both ends must build exactly the same bytes, so member order, the lack of spaces and the quoting
// are part of the protocol. For example "device_id" precedes "ds" because e sorts before s. The
// version is the one member written as a bare number.
Bytes transcript(std::string_view pairingId, std::string_view macId, std::string_view deviceId, std::string_view ms,
                 std::string_view mx, std::string_view ds, std::string_view dx, std::string_view du) {
  // The canonical form of this object: members in code-unit order, all texts but "v".
  std::string t = "{\"device_id\":" + quote(deviceId) + ",\"ds\":" + quote(ds) + ",\"du\":" + quote(du) +
                  ",\"dx\":" + quote(dx) + ",\"mac_id\":" + quote(macId) + ",\"ms\":" + quote(ms) +
                  ",\"mx\":" + quote(mx) + ",\"pairing_id\":" + quote(pairingId) +
                  ",\"v\":" + std::to_string(RemoteWire::version) + "}";
  return Bytes(t.begin(), t.end());
}

// The secret is the HMAC key and the transcript hash the message, so the proof ties knowledge of
// the secret to this one transcript.
Bytes proof(std::span<const uint8_t> secret, std::span<const uint8_t> transcriptHash) {
  return hmacSha256(secret, transcriptHash);
}

// Recomputes the proof and compares in constant time. A length other than 32 is refused before any
// hashing.
bool proofValid(std::span<const uint8_t> p, std::span<const uint8_t> secret, std::span<const uint8_t> transcriptHash) {
  if (p.size() != 32) return false;
  return constantTimeEqual(p, hmacSha256(secret, transcriptHash));
}

// Reads four derived bytes as a big-endian number and keeps its last six decimal digits, padded
// with zeros. Bytes 00 0F 42 47 make 1000007, which gives "000007". The buffer holds the six
// digits and the terminator.
std::string comparisonCode(std::span<const uint8_t> transcriptHash) {
  Bytes b = hkdf(transcriptHash, {}, RemoteWire::codeInfo, 4);
  uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", unsigned(n % 1000000));
  return buf;
}

// The transcript hash serves as salt and the direction as label, so "d2m" and "m2d" get different
// keys from one shared secret, and a different pairing transcript changes both.
Bytes directionKey(std::span<const uint8_t> shared, std::span<const uint8_t> transcriptHash, std::string_view dir) {
  return hkdf(shared, transcriptHash, RemoteWire::directionInfo(dir), 32);
}

// ---- Keys and signatures ----

std::optional<RemoteSigningPublicKey> signingKey(std::string_view text) {
  // 65 bytes are 520 bits, which take 87 base64url characters without padding. Other lengths are
  // refused before decoding.
  if (text.size() != 87) return std::nullopt;
  auto bytes = unb64url(text, 65);
  if (!bytes) return std::nullopt;
  return RemoteP256PublicKey::fromX963(*bytes);
}

// Agreement keys have the same encoding and the same checks as signing keys; only the use differs.
std::optional<RemoteAgreementPublicKey> agreementKey(std::string_view text) { return signingKey(text); }

bool verify(std::span<const uint8_t> signature, std::span<const uint8_t> data, const RemoteSigningPublicKey& key) {
  return key.verify(signature, data);
}

namespace {
// Walks the whole value, one level of recursion per level of nesting. Infinite and NaN numbers are
// refused here because dump would quietly write them as null, and binary or discarded values have
// no JSON form.
bool plainJson(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : v)
        if (!plainJson(e)) return false;
      return true;
    default:
      return true;
  }
}
}  // namespace

// Builds the text that is later sealed, the same two members open reads back: type "ping" with an
// empty body gives {"body":{},"type":"ping"}. The body is checked before it is copied, and values
// that cannot be written as JSON give "invalid".
Result<Bytes, RemoteLinkError> plaintext(std::string_view type, const Json& body) {
  static const RemoteLinkError notJson{"invalid", "Not JSON."};
  if (!plainJson(body)) return Failure{notJson};
  Json object = Json::object();
  object["type"] = std::string(type);
  object["body"] = body;
  // Object members come out in sorted order, "/" is never escaped; invalid UTF-8 throws.
  std::string text;
  try {
    text = object.dump();
  } catch (const Json::exception&) {
    return Failure{notJson};
  }
  return Bytes(text.begin(), text.end());
}

}  // namespace RemoteCrypto
}  // namespace qv
