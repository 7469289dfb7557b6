// Admission and sealing of a 1 KiB command against raw OpenSSL P-256 verify and sign over
// the same bytes with every context prepared once, measured in the same run.
// vs_reference = our rate / raw rate.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>

#include "native/base/openssl_owners.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"

namespace qv {
namespace {

using namespace RemoteCrypto;
using Clock = std::chrono::steady_clock;

const std::string kMac = "11111111-1111-4111-8111-111111111111";
const std::string kDev = "22222222-2222-4222-8222-222222222222";
constexpr double kNow = 1700000000;

struct Fixture {
  RemoteP256PrivateKey ds = RemoteP256PrivateKey::generate(), dx = RemoteP256PrivateKey::generate();
  std::shared_ptr<RemoteSoftwareKeys> keys = std::make_shared<RemoteSoftwareKeys>(
      RemoteP256PrivateKey::generate(), RemoteP256PrivateKey::generate());
  Bytes th = randomBytes(32);
  std::unique_ptr<RemoteCore> core;
  Bytes plain = plaintext("chat.send", Json{{"text", std::string(1024, 'x')}});

  Fixture() {
    RemoteTrustStore s("owner");
    s.macId = kMac;
    RemoteTrustedDevice d;
    d.deviceId = kDev;
    d.scopes = {"view", "chat"};
    d.ds = base64UrlEncode(ds.publicKey().x963());
    d.dx = base64UrlEncode(dx.publicKey().x963());
    d.du = d.ds;
    d.th = base64UrlEncode(th);
    s.devices[kDev] = d;
    core = std::make_unique<RemoteCore>(s, keys, [] { return kNow; }, [](const RemoteTrustStore&) {});
  }

  RemoteEnvelope command() {
    Bytes key = directionKey(dx.sharedSecret(keys->agreePublic()), th, "d2m");
    return makeEnvelope(kMac, kDev, "d2m", "cmd", {}, 1, int64_t(kNow), int64_t(kNow) + 60, RemoteAesGcmKey(key),
                        std::nullopt, plain, [&](std::span<const uint8_t> b) { return ds.sign(b); });
  }
};

// Raw OpenSSL at its best: a persistent key and a signature context prepared once
// (EVP_PKEY_sign_init / verify_init with SHA-256 set), a reused digest context, and per
// call only the hash of the data and one signature or check over it.
struct RawSigner {
  ossl::Pkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  ossl::PkeyCtx signer{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)};
  ossl::PkeyCtx verifier{EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr)};
  ossl::MdCtx hasher{EVP_MD_CTX_new()};
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);

  RawSigner() {
    if (!key || !signer || !verifier || !hasher || !sha256 || EVP_PKEY_sign_init(signer.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(signer.get(), sha256) != 1 || EVP_PKEY_verify_init(verifier.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(verifier.get(), sha256) != 1)
      std::abort();
  }
  ~RawSigner() { EVP_MD_free(sha256); }

  void digest(const Bytes& data, unsigned char out[32]) {
    unsigned int len = 0;
    EVP_DigestInit_ex2(hasher.get(), sha256, nullptr);
    EVP_DigestUpdate(hasher.get(), data.data(), data.size());
    EVP_DigestFinal_ex(hasher.get(), out, &len);
  }
  size_t sign(const Bytes& data, unsigned char* out) {
    unsigned char hash[32];
    digest(data, hash);
    size_t len = 80;
    EVP_PKEY_sign(signer.get(), out, &len, hash, sizeof hash);
    return len;
  }
  bool verify(const Bytes& der, const Bytes& data) {
    unsigned char hash[32];
    digest(data, hash);
    return EVP_PKEY_verify(verifier.get(), der.data(), der.size(), hash, sizeof hash) == 1;
  }
};

// Times our operation and the reference one after the other; the ratio of rates is the
// ratio of the summed reference time to the summed time of ours.
struct Interleaved {
  double ours = 0, reference = 0;
  template <typename A, typename B>
  void run(A&& a, B&& b) {
    auto t0 = Clock::now();
    a();
    auto t1 = Clock::now();
    b();
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  double ratio() const { return ours > 0 ? reference / ours : 0; }
};

void BM_OpenCommand(benchmark::State& state) {
  Fixture f;
  RemoteEnvelope e = f.command();
  if (!std::holds_alternative<RemoteInbound>(f.core->open(e, int64_t(kNow)))) {
    state.SkipWithError("command refused");
    return;
  }
  Bytes data = *e.signedBytes(*unb64url(e.iv, 12), *unb64url(e.ct));
  RawSigner raw;
  Bytes der(80);
  der.resize(raw.sign(data, der.data()));
  if (!raw.verify(der, data)) {
    state.SkipWithError("reference signature refused");
    return;
  }
  // Each iteration runs ours and the reference back to back, so load changes hit both alike.
  Interleaved timing;
  for (auto _ : state)
    timing.run([&] { benchmark::DoNotOptimize(f.core->open(e, int64_t(kNow))); },
               [&] { benchmark::DoNotOptimize(raw.verify(der, data)); });
  state.counters["vs_reference"] = timing.ratio();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plain.size()));
}
BENCHMARK(BM_OpenCommand)->MinTime(1.0);

void BM_SealReply(benchmark::State& state) {
  Fixture f;
  RemoteEnvelope sample = f.core->seal(kDev, "ack", f.plain, 60);
  Bytes data = *sample.signedBytes(*unb64url(sample.iv, 12), *unb64url(sample.ct));
  RawSigner raw;
  unsigned char out[80];
  Interleaved timing;
  for (auto _ : state)
    timing.run([&] { benchmark::DoNotOptimize(f.core->seal(kDev, "ack", f.plain, 60)); },
               [&] { benchmark::DoNotOptimize(raw.sign(data, out)); });
  state.counters["vs_reference"] = timing.ratio();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plain.size()));
}
BENCHMARK(BM_SealReply)->MinTime(1.0);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
