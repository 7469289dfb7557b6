// Admission and sealing of a 1 KiB command against raw OpenSSL P-256 verify and sign over
// the same bytes with every context prepared once, measured in the same run.
// vs_reference = our rate / raw rate. Admission plus commit is measured with the ledger at
// its cap, where recording a command costs the most.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "native/base/openssl_owners.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_secret_store.h"
#include "tests/support/manual_executor.h"
#include "tests/support/remote_memory_store.h"

namespace qv {
namespace {

using namespace RemoteCrypto;
using Clock = std::chrono::steady_clock;

const std::string kMac = "11111111-1111-4111-8111-111111111111";
const std::string kDev = "22222222-2222-4222-8222-222222222222";
constexpr double kNow = 1700000000;

struct Fixture {
  RemoteP256PrivateKey ds = RemoteP256PrivateKey::generate(), dx = RemoteP256PrivateKey::generate();
  std::shared_ptr<RemoteSoftwareKeys> keys =
      std::make_shared<RemoteSoftwareKeys>(RemoteP256PrivateKey::generate(), RemoteP256PrivateKey::generate());
  Bytes th = randomBytes(32);
  ManualClock clock{kNow};
  std::unique_ptr<RemoteCore> core;
  Bytes plain = *plaintext("chat.send", Json{{"text", std::string(1024, 'x')}});

  explicit Fixture(
      RemoteCore::Persist persist = [](const RemoteTrustStore&) { return Result<void, RemoteLinkError>{}; },
      size_t ledger = 0) {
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
    // Ids of envelopes still inside their grace period, all expiring before a new command.
    for (size_t i = 0; i < ledger; ++i) s.ledger.set(uuidLike(i), int64_t(kNow) - 290 + int64_t(i / 8));
    core = std::make_unique<RemoteCore>(s, keys, clock, std::move(persist));
  }

  static std::string uuidLike(size_t i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-%012zx", i * 2654435761u % 0xffffffffu, i);
    return buf;
  }

  RemoteEnvelope command(int64_t seq = 1) {
    Bytes key = directionKey(dx.sharedSecret(keys->agreePublic()), th, "d2m");
    return *makeEnvelope(kMac, kDev, "d2m", "cmd", {}, seq, int64_t(kNow), int64_t(kNow) + 60, RemoteAesGcmKey(key),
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
  if (!f.core->open(e, int64_t(kNow))) {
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
  RemoteEnvelope sample = *f.core->seal(kDev, "ack", f.plain, 60);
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

// The link's persist: the store's JSON text into the secret store under "trust".
std::string storeText(const RemoteTrustStore& s) { return s.jsonText(); }

// Open and commit of a fresh command each iteration with 2000 ids in the ledger, so every
// commit also trims one. Arg 0 persists nothing (the in-memory part alone); arg 1 writes the
// JSON document. commit_us is the commit's own share.
void BM_OpenCommitFullLedger(benchmark::State& state) {
  RemoteMemoryStore secrets;
  RemoteCore::Persist persist = [](const RemoteTrustStore&) { return Result<void, RemoteLinkError>{}; };
  if (state.range(0) == 1)
    persist = [&secrets](const RemoteTrustStore& s) -> Result<void, RemoteLinkError> {
      if (!secrets.write("trust", asBytes(storeText(s)))) return Failure{RemoteLinkError::keychain};
      return {};
    };
  Fixture f(std::move(persist), RemoteCore::ledgerCap);
  RemoteEnvelope sample = f.command();
  Bytes data = *sample.signedBytes(*unb64url(sample.iv, 12), *unb64url(sample.ct));
  RawSigner raw;
  Bytes der(80);
  der.resize(raw.sign(data, der.data()));
  Interleaved timing;
  double commitSeconds = 0;
  int64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoteEnvelope e = f.command(++seq);
    state.ResumeTiming();
    timing.run(
        [&] {
          if (!f.core->open(e, int64_t(kNow))) state.SkipWithError("command refused");
          auto t0 = Clock::now();
          if (!f.core->commit(e)) state.SkipWithError("commit failed");
          commitSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        },
        [&] { benchmark::DoNotOptimize(raw.verify(der, data)); });
  }
  if (f.core->store().ledger.size() != RemoteCore::ledgerCap) state.SkipWithError("ledger not at its cap");
  state.counters["vs_reference"] = timing.ratio();
  state.counters["commit_us"] = state.iterations() ? commitSeconds * 1e6 / double(state.iterations()) : 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.plain.size()));
}
BENCHMARK(BM_OpenCommitFullLedger)->ArgName("json")->Arg(0)->Arg(1)->MinTime(1.0);

// The stored document of a store at the ledger's cap, written directly against the tree's
// dump it must equal byte for byte.
void BM_TrustDocument(benchmark::State& state) {
  Fixture f([](const RemoteTrustStore&) { return Result<void, RemoteLinkError>{}; }, RemoteCore::ledgerCap);
  const RemoteTrustStore& store = f.core->store();
  if (store.jsonText() != dumpJson(store.toJson())) {
    state.SkipWithError("document differs from the tree's dump");
    return;
  }
  Interleaved timing;
  for (auto _ : state)
    timing.run([&] { benchmark::DoNotOptimize(store.jsonText()); },
               [&] { benchmark::DoNotOptimize(dumpJson(store.toJson())); });
  state.counters["vs_reference"] = timing.ratio();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(store.jsonText().size()));
}
BENCHMARK(BM_TrustDocument)->MinTime(0.5);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
