/*
 * Turns a failure to start a thread, from the program's main or from its running loop, into one
 * logged sentence and status 1, while other exceptions travel on.
 */
#include "native/shell/thread_failure.h"

#include <string>

#include "native/base/asio_executor.h"
#include "native/base/log.h"

namespace qv {

namespace {
void sayCannotStart(const std::system_error& e) {
  logLine("Quorvel cannot start: " + threadNotMade(e.code().message()) + ".");
}
}  // namespace

bool isThreadFailure(const std::system_error& e) { return e.code() == std::errc::resource_unavailable_try_again; }

int runMainLoop(EventLoop& loop, const std::function<void()>& quit) {
  try {
    loop.run();
    return 0;
  } catch (const std::system_error& e) {
    if (!isThreadFailure(e)) throw;
    sayCannotStart(e);
  }
  // Reached only after a thread failure; the other ways out have returned or thrown.
  quit();
  return 1;
}

int runStoppingOnThreadFailure(int (*main)(int, char**), int argc, char** argv) {
  try {
    return main(argc, argv);
  } catch (const std::system_error& e) {
    if (!isThreadFailure(e)) throw;
    sayCannotStart(e);
    return 1;
  }
}

}  // namespace qv
