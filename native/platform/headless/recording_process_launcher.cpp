/*
 * Stands in for real processes with shared Launch records. The launcher and the child it returns
 * point at the same record, so terminate on the child and end on the launcher set the same flag,
 * and the record outlives the child. No lock guards any of this.
 */
#include "native/platform/headless/recording_process_launcher.h"

namespace qv {

namespace {

// Obeys SIGTERM at once and never blocks in waitForExit.
class RecordingChild final : public ChildProcess {
 public:
  explicit RecordingChild(std::shared_ptr<RecordingProcessLauncher::Launch> launch) : launch_(std::move(launch)) {}
  int pid() const override { return launch_->pid; }
  void terminate() override {
    ++launch_->terminations;
    launch_->ended = true;
  }
  bool waitForExit(double) override {
    if (launch_->ended) launch_->reaped = true;
    return launch_->ended;
  }

 private:
  std::shared_ptr<RecordingProcessLauncher::Launch> launch_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>, std::string> RecordingProcessLauncher::launch(const ProcessSpec& spec) {
  auto record = std::make_shared<Launch>();
  record->spec = spec;
  // Recorded before the failure check, so a failed launch still counts, with started false and pid
  // 0, and uses up no pid.
  launches_.push_back(record);
  if (failure_) return Failure{*failure_};
  record->started = true;
  record->pid = nextPid_++;
  return std::make_unique<RecordingChild>(record);
}

void RecordingProcessLauncher::end(size_t index) { launches_.at(index)->ended = true; }

}  // namespace qv
