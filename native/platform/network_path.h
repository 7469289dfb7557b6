#pragma once
// Whether the system has a usable network path. The monitor reports every path update, also
// one that does not change the answer, on the queue it was started on.

#include <functional>

#include "native/base/executor.h"

namespace qv {

class NetworkPathMonitor {
 public:
  virtual ~NetworkPathMonitor() = default;
  // Starts reporting on `queue`; `update` gets whether the path is satisfied.
  virtual void start(Executor& queue, std::function<void(bool satisfied)> update) = 0;
  // Stops reporting; no update runs after it returns on the reporting queue.
  virtual void cancel() = 0;
};

}  // namespace qv
