#pragma once
// A thread the program cannot start (a process or memory limit) while it starts ends it with
// one sentence and status 1, never an abort. std::thread and SerialQueue throw
// std::system_error for it; the parts that start threads later report the failure
// themselves and the program runs on.

#include <functional>
#include <system_error>

namespace qv {

class EventLoop;

// Whether `e` says that a thread could not be started.
[[nodiscard]] bool isThreadFailure(const std::system_error& e);

// Runs `loop` until it stops and answers 0. When a task on it cannot start a thread, says
// so, runs `quit` (the quit sequence, so a backend already started is stopped) and answers 1.
// Any other exception passes.
[[nodiscard]] int runMainLoop(EventLoop& loop, const std::function<void()>& quit);

// Runs the program's `main`; a thread that cannot start before its loop runs, when nothing
// needs stopping yet, is said and answered with 1.
[[nodiscard]] int runStoppingOnThreadFailure(int (*main)(int, char**), int argc, char** argv);

}  // namespace qv
