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
#include <openssl/rand.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "native/remote/protocol/remote_link_error.h"
#include "native/remote/protocol/remote_wire.h"

namespace qv {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw RemoteCryptoError(what);
}

std::shared_ptr<EVP_PKEY> shared(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

// Fetched algorithms, once per process.
EVP_MD* sha256Md() {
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

// Builds an EC key from its parts: the uncompressed point and, for a private key, the scalar.
PkeyPtr fromParts(std::span<const uint8_t> point, const BIGNUM* priv) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  if (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    ERR_clear_error();
    return nullptr;
  }
  return PkeyPtr(out);
}

Bytes derToRaw(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(der.size())));
  if (!sig) fail("ECDSA signature could not be read");
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Bytes out(64);
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32)
    fail("ECDSA signature out of range");
  return out;
}

}  // namespace

// ---- Keys ----

std::optional<RemoteP256PublicKey> RemoteP256PublicKey::fromX963(std::span<const uint8_t> point) {
  if (point.size() != 65 || point[0] != 0x04) return std::nullopt;
  // Decoding the point checks that it lies on the curve and that both coordinates are < p.
  PkeyPtr key = fromParts(point, nullptr);
  if (!key) return std::nullopt;
  RemoteP256PublicKey out;
  out.pkey_ = shared(key.release());
  out.x963_.assign(point.begin(), point.end());
  return out;
}

RemoteP256PrivateKey RemoteP256PrivateKey::generate() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Bytes raw = RemoteCrypto::random(32);
    auto key = fromRaw(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    if (key) return *key;
  }
  fail("P-256 key generation failed");
}

std::optional<RemoteP256PrivateKey> RemoteP256PrivateKey::fromRaw(std::span<const uint8_t> raw) {
  if (raw.size() != 32) return std::nullopt;
  BnPtr d(BN_bin2bn(raw.data(), 32, nullptr));
  BnCtxPtr bnctx(BN_CTX_new());
  if (!d || !bnctx) fail("out of memory");
  // The library takes 0 and scalars >= n without complaint: check 1 <= d < n here.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(p256())) >= 0) return std::nullopt;
  // A key made from a scalar alone gets no public point: compute it.
  PointPtr q(EC_POINT_new(p256()));
  Bytes point(65);
  if (!q || !EC_POINT_mul(p256(), q.get(), d.get(), nullptr, nullptr, bnctx.get()) ||
      EC_POINT_point2oct(p256(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), bnctx.get()) !=
          65) {
    BN_clear(d.get());
    fail("P-256 public point could not be computed");
  }
  PkeyPtr key = fromParts(point, d.get());
  BN_clear(d.get());
  if (!key) fail("P-256 private key could not be built");
  auto pub = RemoteP256PublicKey::fromX963(point);
  if (!pub) fail("P-256 public point invalid");
  RemoteP256PrivateKey out;
  out.pkey_ = shared(key.release());
  out.public_ = *pub;
  return out;
}

Bytes RemoteP256PrivateKey::raw() const {
  BIGNUM* d = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d)) fail("private scalar unavailable");
  BnPtr owned(d);
  Bytes out(32);
  int n = BN_bn2binpad(d, out.data(), 32);
  BN_clear(d);
  if (n != 32) fail("private scalar out of range");
  return out;
}

Bytes RemoteP256PrivateKey::sign(std::span<const uint8_t> data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, sha256Md(), nullptr, pkey_.get()) <= 0)
    fail("ECDSA signing could not start");
  unsigned char der[80];
  size_t len = sizeof der;
  if (EVP_DigestSign(ctx.get(), der, &len, data.data(), data.size()) <= 0) fail("ECDSA signing failed");
  return derToRaw({der, len});
}

Bytes RemoteP256PrivateKey::sharedSecret(const RemoteP256PublicKey& peer) const {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.pkey()) <= 0)
    fail("key agreement could not start");
  Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32) fail("key agreement failed");
  return out;
}

namespace RemoteCrypto {

// ---- Primitives ----

Bytes random(size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), int(count)) != 1) {
    std::fputs("RAND_bytes failed\n", stderr);
    std::abort();
  }
  return out;
}

Bytes sha256(std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256Md(), nullptr) != 1 || len != 32)
    fail("SHA-256 failed");
  return out;
}

Bytes hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
           size_t length) {
  if (length == 0 || length > 255 * 32) fail("HKDF output length out of range");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdfAlg()));
  if (!ctx) fail("HKDF unavailable");
  OSSL_PARAM params[5];
  size_t n = 0;
  char digest[] = "SHA256";
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // An empty key buffer is fine, but the library mishandles a zero-length salt: leave it out,
  // which RFC 5869 makes the same as 32 zero bytes.
  static const uint8_t nothing = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(ikm.empty() ? &nothing : ikm.data()), ikm.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) fail("HKDF failed");
  return out;
}

Bytes hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info, size_t length) {
  return hkdf(ikm, salt, asBytes(info), length);
}

Bytes hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(hmacAlg()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  static const uint8_t nothing = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &nothing : key.data(), key.size(), params) <= 0 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) <= 0)
    fail("HMAC failed");
  Bytes out(32);
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) <= 0 || len != 32) fail("HMAC failed");
  return out;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> key, std::span<const uint8_t> aad,
           std::span<const uint8_t> iv) {
  if (key.size() != 32) fail("AES-256-GCM needs a 32-byte key");
  if (iv.empty()) fail("AES-GCM needs a nonce");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  size_t ivl = iv.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivl), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aesGcm(), nullptr, nullptr, params) <= 0 ||
      EVP_EncryptInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), nullptr) <= 0)
    fail("AES-GCM could not start");
  Bytes out(plaintext.size() + 16);
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) <= 0)
    fail("AES-GCM failed");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), int(plaintext.size())) <= 0)
    fail("AES-GCM failed");
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &fin) <= 0) fail("AES-GCM failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) <= 0)
    fail("AES-GCM failed");
  return out;
}

Bytes open(std::span<const uint8_t> sealed, std::span<const uint8_t> iv, std::span<const uint8_t> key,
           std::span<const uint8_t> aad) {
  if (iv.size() != 12 || sealed.size() < 16) throw RemoteLinkError("decrypt_failed", "Malformed ciphertext.");
  if (key.size() != 32) fail("AES-256-GCM needs a 32-byte key");
  const size_t ctLen = sealed.size() - 16;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aesGcm(), key.data(), iv.data(), nullptr) <= 0)
    fail("AES-GCM could not start");
  Bytes out(ctLen);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) <= 0)
    fail("AES-GCM failed");
  if (ctLen > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), int(ctLen)) <= 0)
    fail("AES-GCM failed");
  uint8_t tag[16];
  std::copy(sealed.end() - 16, sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) <= 0) fail("AES-GCM failed");
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + ctLen, &fin) <= 0) {
    OPENSSL_cleanse(out.data(), out.size());
    fail("AES-GCM authentication failed");
  }
  return out;
}

// ---- Pairing ----

Bytes signinSecret(std::span<const uint8_t> secret) { return hkdf(secret, {}, RemoteWire::signinInfo, 32); }

std::string signinHashHex(std::span<const uint8_t> secret) { return hex(sha256(signinSecret(secret))); }

Bytes transcript(std::string_view pairingId, std::string_view macId, std::string_view deviceId, std::string_view ms,
                 std::string_view mx, std::string_view ds, std::string_view dx, std::string_view du) {
  // The canonical form of this object: members in code-unit order, all texts but "v".
  std::string t = "{\"device_id\":" + quote(deviceId) + ",\"ds\":" + quote(ds) + ",\"du\":" + quote(du) +
                  ",\"dx\":" + quote(dx) + ",\"mac_id\":" + quote(macId) + ",\"ms\":" + quote(ms) +
                  ",\"mx\":" + quote(mx) + ",\"pairing_id\":" + quote(pairingId) +
                  ",\"v\":" + std::to_string(RemoteWire::version) + "}";
  return Bytes(t.begin(), t.end());
}

Bytes proof(std::span<const uint8_t> secret, std::span<const uint8_t> transcriptHash) {
  return hmacSha256(secret, transcriptHash);
}

bool proofValid(std::span<const uint8_t> p, std::span<const uint8_t> secret, std::span<const uint8_t> transcriptHash) {
  if (p.size() != 32) return false;
  return constantTimeEqual(p, hmacSha256(secret, transcriptHash));
}

std::string comparisonCode(std::span<const uint8_t> transcriptHash) {
  Bytes b = hkdf(transcriptHash, {}, RemoteWire::codeInfo, 4);
  uint32_t n = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", unsigned(n % 1000000));
  return buf;
}

Bytes directionKey(std::span<const uint8_t> shared, std::span<const uint8_t> transcriptHash, std::string_view dir) {
  return hkdf(shared, transcriptHash, RemoteWire::directionInfo(dir), 32);
}

// ---- Keys and signatures ----

std::optional<RemoteSigningPublicKey> signingKey(std::string_view text) {
  if (text.size() != 87) return std::nullopt;
  auto bytes = unb64url(text, 65);
  if (!bytes) return std::nullopt;
  return RemoteP256PublicKey::fromX963(*bytes);
}

std::optional<RemoteAgreementPublicKey> agreementKey(std::string_view text) { return signingKey(text); }

bool verify(std::span<const uint8_t> signature, std::span<const uint8_t> data, const RemoteSigningPublicKey& key) {
  if (signature.size() != 64 || !key.pkey()) return false;
  BnPtr r(BN_bin2bn(signature.data(), 32, nullptr)), s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  SigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || !ECDSA_SIG_set0(sig.get(), r.get(), s.get())) return false;
  r.release();
  s.release();
  unsigned char der[80];
  unsigned char* p = der;
  int derLen = i2d_ECDSA_SIG(sig.get(), &p);
  if (derLen <= 0 || derLen > int(sizeof der)) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, sha256Md(), nullptr, key.pkey()) > 0 &&
            EVP_DigestVerify(ctx.get(), der, size_t(derLen), data.data(), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

namespace {
bool plainJson(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: return std::isfinite(v.get<double>());
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : v)
        if (!plainJson(e)) return false;
      return true;
    default: return true;
  }
}
}  // namespace

Bytes plaintext(std::string_view type, const Json& body) {
  if (!plainJson(body)) throw RemoteLinkError("invalid", "Not JSON.");
  Json object = Json::object();
  object["type"] = std::string(type);
  object["body"] = body;
  // Object members come out in sorted order, "/" is never escaped; invalid UTF-8 throws.
  std::string text = object.dump();
  return Bytes(text.begin(), text.end());
}

}  // namespace RemoteCrypto
}  // namespace qv
