// What the relay hands the Mac outside envelopes: a phone's pairing claim row, the relay's
// timestamps and a stored replay window. The first input byte picks the reader:
//   0  a claim row (JSON) as it comes
//   1  the same row with the proof the offer's secret gives, so judging reaches past the proof
//   2  a relay date
//   3  a replay window's JSON on the first line; each following byte moves a sequence number
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/base/text.h"
#include "native/remote/protocol/remote_core.h"
#include "native/remote/protocol/remote_crypto.h"
#include "native/remote/protocol/remote_mac_keys.h"
#include "native/remote/protocol/remote_relay_date.h"
#include "native/remote/protocol/remote_replay_window.h"
#include "tests/support/manual_executor.h"

namespace {

using qv::fuzz::check;

namespace Crypto = qv::RemoteCrypto;

constexpr const char* kMacId = "mac-fuzz";
constexpr const char* kTrusted = "00000000-0000-4000-8000-000000000001";

qv::RemoteP256PrivateKey scalar(uint8_t last) {
  qv::Bytes raw(32, 0);
  raw[31] = last;
  return *qv::RemoteP256PrivateKey::fromRaw(raw);
}

const qv::RemoteCore& core() {
  static const qv::ManualClock clock(100.0);
  static const qv::RemoteCore instance = [] {
    qv::RemoteTrustStore store(std::string("owner-1"));
    store.macId = kMacId;
    qv::RemoteTrustedDevice trusted;
    trusted.deviceId = kTrusted;
    store.devices[kTrusted] = trusted;
    auto keys = std::make_shared<qv::RemoteSoftwareKeys>(scalar(7), scalar(9));
    return qv::RemoteCore(store, keys, clock,
                          [](const qv::RemoteTrustStore&) { return qv::Result<void, qv::RemoteLinkError>{}; });
  }();
  return instance;
}

const qv::RemoteOfferSecrets& offer() {
  static const qv::RemoteOfferSecrets o{"pair-1", qv::Bytes(16, 0x11), qv::Bytes(5, 0x22), "ABCD", 50, 500};
  return o;
}

std::string text(const qv::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The proof of `row`'s claim under `secret`, as a phone holding it would write it.
std::string proofFor(const qv::Json& claim, const qv::Bytes& secret) {
  const auto& keys = core().keys();
  auto th = Crypto::sha256(Crypto::transcript(offer().pairingId, kMacId, text(claim, "device_id"), keys.ms(), keys.mx(),
                                              text(claim, "ds"), text(claim, "dx"), text(claim, "du")));
  return qv::base64UrlEncode(Crypto::proof(secret, th));
}

void checkClaim(const qv::RemoteClaim& c, const qv::Json& row) {
  check(Crypto::isUUID(c.deviceId) && c.deviceId != kTrusted);
  check(c.platform == "ios" || c.platform == "android");
  check(!c.name.empty() && qv::graphemeCount(c.name) <= 40);
  check(c.name.front() != ' ' && c.name.back() != ' ' && c.name.find("  ") == std::string::npos);
  check(qv::RemoteCore::cleanName(c.name) == c.name);
  check(c.transcriptHash.size() == 32 && c.code.size() == 6);
  for (char d : c.code) check(d >= '0' && d <= '9');
  const std::string mode = text(row, "mode"), via = text(row, "claim_via");
  check(c.wantsSignin == (mode == "signin"));
  check((c.pairedVia == "scan" && mode == "pair" && via == "qr") ||
        (c.pairedVia == "code" && mode == "pair" && via == "code") ||
        (c.pairedVia == "scan_signin" && mode == "signin"));
  check(c.pairingId == offer().pairingId && c.expiresAt == offer().expiresAt);
}

void claim(std::string_view input, bool withProof) {
  auto row = qv::parseJson(input);
  if (!row) return;
  if (withProof) {
    if (!row->is_object() || !row->contains("claim") || !(*row)["claim"].is_object()) return;
    qv::Json& c = (*row)["claim"];
    const bool code = text(*row, "claim_via") == "code";
    c["proof"] = proofFor(c, code ? offer().t : offer().s);
    auto result = core().evaluateClaim(offer(), *row);
    check(!result.isBadProof());
    if (!result.isValid()) return;
    checkClaim(*result.claim(), *row);
    // The same claim proven with the other secret is refused.
    c["proof"] = proofFor(c, code ? offer().s : offer().t);
    check(core().evaluateClaim(offer(), *row).isBadProof());
    return;
  }
  auto result = core().evaluateClaim(offer(), *row);
  if (result.isValid()) checkClaim(*result.claim(), *row);
}

void relayDate(std::string_view input) {
  auto when = qv::RemoteRelayDate::parseDate(input);
  if (!when) return;
  check(std::isfinite(*when));
  // Written back in the internet form, it reads as the same instant.
  double whole = std::floor(*when);
  auto millis = static_cast<int>(std::lround((*when - whole) * 1000));
  check(millis >= 0 && millis < 1000);
  time_t t = static_cast<time_t>(whole);
  struct tm tm {};
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  check(qv::RemoteRelayDate::parseDate(buf) == *when);
}

void replayWindow(std::string_view input) {
  size_t nl = input.find('\n');
  auto json = qv::parseJson(input.substr(0, nl));
  if (!json) return;
  auto read = qv::RemoteReplayWindow::fromJson(*json);
  if (!read) return;
  qv::RemoteReplayWindow window = *read;
  check(qv::RemoteReplayWindow::fromJson(window.toJson()) == window);
  if (nl == std::string_view::npos) return;
  for (unsigned char step : input.substr(nl + 1)) {
    // A step near the top of the window, or a jump far past it.
    int64_t seq;
    if (step == 0xff)
      seq = INT64_MAX;
    else if (step == 0xfe)
      seq = 1;
    else if (__builtin_add_overflow(window.highest, static_cast<int8_t>(step), &seq))
      continue;
    const bool accepted = window.accepts(seq);
    check(seq > 0 || !accepted);
    if (seq > 0 && seq > window.highest) check(accepted);
    const int64_t before = window.highest;
    window.commit(seq);
    check(window.highest >= before);
    if (seq > 0) check(!window.accepts(seq));
    check(qv::RemoteReplayWindow::fromJson(window.toJson()) == window);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      claim(input, false);
      break;
    case 1:
      claim(input, true);
      break;
    case 2:
      relayDate(input);
      break;
    case 3:
      replayWindow(input);
      break;
  }
  return 0;
}
