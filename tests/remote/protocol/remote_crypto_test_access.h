#pragma once
// The AES-GCM key's test peer: the key bytes, which known-answer tests compare.

#include "native/remote/protocol/remote_crypto.h"

namespace qv {

struct RemoteAesGcmKeyTestAccess {
  static const Bytes& bytes(const RemoteAesGcmKey& k) { return k.bytes(); }
};

}  // namespace qv
