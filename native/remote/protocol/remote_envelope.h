#pragma once
// One sealed and signed message between the Mac and a paired phone, its wire JSON, the
// strict reader of relay input, and the bytes that are authenticated and signed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/codec.h"
#include "native/base/json_fwd.h"
#include "native/remote/protocol/remote_crypto.h"

namespace qv {

struct RemoteEnvelope {
  int64_t v = 1;
  std::string mac;
  std::string dev;
  std::string dir;
  std::string id;
  int64_t seq = 0;
  int64_t ts = 0;
  int64_t exp = 0;
  std::string cls;
  std::string iv;
  std::string ct;
  std::string sig;
  std::optional<std::string> sigUV;

  // The strict reader. Texts longer than 512 KiB, malformed JSON, missing or mistyped
  // members and out-of-range values give nullopt; unknown members are ignored.
  [[nodiscard]] static std::optional<RemoteEnvelope> read(std::string_view json);
  [[nodiscard]] static std::optional<RemoteEnvelope> read(const Json& json);
  [[nodiscard]] static std::optional<RemoteEnvelope> read(const std::string& json) {
    return read(std::string_view(json));
  }
  [[nodiscard]] static std::optional<RemoteEnvelope> read(const char* json) { return read(std::string_view(json)); }

  // The nine header members.
  Json header() const;
  // Canonical JSON of the header: the additional data of the seal and the start of the
  // signed bytes. nullopt when an integer member is beyond 2^53 - 1, so that no such
  // header is ever authenticated as empty data.
  std::optional<Bytes> headerBytes() const;
  // headerBytes, 0x00, the nonce, the sealed bytes.
  std::optional<Bytes> signedBytes(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed) const;
  // The wire object; "sig_uv" only when present.
  Json json() const;

  friend bool operator==(const RemoteEnvelope&, const RemoteEnvelope&) = default;
};

using RemoteSigner = std::function<Bytes(std::span<const uint8_t>)>;

namespace RemoteCrypto {

// Envelope level sealing and opening. Both take the direction key, then the nonce side,
// then the input, in the order of RemoteAesGcmKey::seal and ::open.

// Seals `plaintext` under `key` with the header as additional data and signs the result.
// `id` empty draws a new one; `iv` absent draws 12 random bytes, given it must be exactly
// 12 bytes (RemoteLinkError::crypto otherwise, before anything is sealed). Failures of
// sealing and signing pass through as RemoteLinkError::crypto; a header without canonical
// form fails with "invalid" / "Message header out of range.".
Result<RemoteEnvelope, RemoteLinkError> makeEnvelope(std::string_view mac, std::string_view dev, std::string_view dir,
                                                     std::string_view cls, std::string id, int64_t seq, int64_t ts,
                                                     int64_t exp, const RemoteAesGcmKey& key, std::optional<Bytes> iv,
                                                     std::span<const uint8_t> plaintext, const RemoteSigner& sign,
                                                     const RemoteSigner& signUV = nullptr);

// Decrypts an envelope's sealed bytes under `key` with its header as additional data and
// returns the plaintext. Signatures are not checked here: check `sig` over signedBytes
// first. Fails with "decrypt_failed" / "Malformed ciphertext." when "iv" is not the text of
// 12 bytes, "ct" is not the text of at least 16 bytes or the header has no canonical form,
// and as RemoteAesGcmKey::open does when the seal does not authenticate.
Result<Bytes, RemoteLinkError> openEnvelope(const RemoteAesGcmKey& key, const RemoteEnvelope& envelope);

}  // namespace RemoteCrypto
}  // namespace qv
