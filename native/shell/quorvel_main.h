#pragma once

#include <memory>
#include <stdexcept>

namespace qv {

class AppDelegate;
class DictationSubsystem;
class TovikCompanionSubsystem;
class TovikControllerView;
class WorkspaceController;

// The program entry: builds the headless platform, the delegate and the main event loop,
// runs the launch sequence and the loop until SIGINT, SIGTERM or SIGHUP, then the termination
// sequence. Arguments are addresses of the application's scheme to open; when an instance
// already runs (or starts) for this user they are handed to it instead. Returns the process
// exit status: 1 when the data folder, the settings or what the program needs from the
// system cannot be used, or addresses could not be handed over; 2 for other arguments; 3 for
// a wiring mistake.
struct QuorvelMain {
  static int main(int argc, char** argv);
};

inline constexpr int kWiringMistakeStatus = 3;
// Says a wiring mistake the launch checks found (an operation nobody offers, a page action
// nobody handles, a need declared after the check) in one sentence; the status to end with.
int sayWiringMistake(const std::logic_error& mistake);

// Every subsystem of the program attached to one delegate and wired to its neighbours, as the
// program runs them. Declare it before the delegate: the companion's view it keeps for the
// assistant session must outlive the delegate, which owns both sides.
class QuorvelAssembly {
 public:
  QuorvelAssembly();
  ~QuorvelAssembly();
  QuorvelAssembly(const QuorvelAssembly&) = delete;
  QuorvelAssembly& operator=(const QuorvelAssembly&) = delete;

  void attach(AppDelegate& delegate);

  // Owned by the delegate once attached.
  WorkspaceController* workspace() const { return workspace_; }
  TovikCompanionSubsystem* companion() const { return companion_; }
  DictationSubsystem* dictation() const { return dictation_; }

 private:
  std::unique_ptr<TovikControllerView> companionView_;
  WorkspaceController* workspace_ = nullptr;
  TovikCompanionSubsystem* companion_ = nullptr;
  DictationSubsystem* dictation_ = nullptr;
};

}  // namespace qv
