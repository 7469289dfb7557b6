#pragma once
// The local backend's one test peer: whether it stopped asking for readiness.

#include "native/shell/local_backend.h"

namespace qv {

struct LocalBackendTestAccess {
  static bool stoppedAsking(const LocalBackend& b) { return b.waited_; }
};

}  // namespace qv
