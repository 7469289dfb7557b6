#pragma once
// Child processes of this process on Linux.

#include "native/platform/process.h"

namespace qv {

// fork and exec with the given argv and environment. Unless its ProcessSpec says otherwise, the
// child gets SIGTERM when the thread that launched it ends, so launch from a thread that
// lives as long as the application (the main thread): a killed application then never
// leaves its children running.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<ChildProcess>, std::string> launch(const ProcessSpec& spec) override;
};

}  // namespace qv
