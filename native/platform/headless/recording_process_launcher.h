#pragma once
// A process launcher that starts nothing: it records each launch with its program,
// arguments and environment, and hands back a child that tests can end.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/platform/process.h"

namespace qv {

class RecordingProcessLauncher final : public ProcessLauncher {
 public:
  struct Launch {
    ProcessSpec spec;
    bool started = false;  // false when the launch was made to fail
    int pid = 0;
    int terminations = 0;  // SIGTERM requests
    bool ended = false;    // the child has exited
    bool reaped = false;   // someone waited for it once it had exited
  };

  // Records the launch; fails with the description set by failWith, else starts a child
  // that runs until terminated or ended.
  Result<std::unique_ptr<ChildProcess>, std::string> launch(const ProcessSpec& spec) override;

  // Later launches fail with `error`; nothing makes them succeed again.
  void failWith(std::string error) { failure_ = std::move(error); }
  // The child of launch `index` exits on its own, as a crash would.
  void end(size_t index);

  size_t count() const { return launches_.size(); }
  // A snapshot of launch `index`.
  Launch at(size_t index) const { return *launches_.at(index); }

 private:
  std::vector<std::shared_ptr<Launch>> launches_;
  std::optional<std::string> failure_;
  int nextPid_ = 40001;
};

}  // namespace qv
