#pragma once
// Child processes: an explicit program, argument list and environment; never a shell.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "native/base/result.h"
#include "native/platform/application.h"

namespace qv {

struct ProcessSpec {
  std::string executable;
  std::vector<std::string> arguments;  // without the program name
  Environment environment;             // the child's whole environment
  bool discardOutput = true;           // standard output and error to the null device
  bool ownProcessGroup = false;        // the child leads a new process group (its id is the pid)
  bool endsWithLauncher = true;        // SIGTERM when the launching thread ends
  // Descriptors of this process the child gets, each as {this process's number, the child's}.
  std::vector<std::pair<int, int>> passedDescriptors = {};
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Sends SIGTERM; does not wait.
  virtual void terminate() = 0;
  // Waits up to `seconds` for the child to end and reaps it. True when it has ended.
  virtual bool waitForExit(double seconds) = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // The running child, or a description of the failure.
  virtual Result<std::unique_ptr<ChildProcess>, std::string> launch(const ProcessSpec& spec) = 0;
};

}  // namespace qv
