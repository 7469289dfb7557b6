#pragma once
// The system log: sparse one-line messages. Lines go to standard error; tests can capture
// them. Never pass secrets here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "native/base/result.h"

namespace qv {

void logLine(std::string_view line);

// Replaces where lines go (nullptr restores standard error). Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

// For a failure the caller carries on after on purpose (a best-effort save, a cleanup): one
// line naming what was skipped. The exception's own text is left out, as it may quote the data.
void logIgnored(std::string_view what);

// From here on lines go out through a thread of their own, so that logging never waits for
// the output: a reader that stops (a pager left on its first screen) costs lines, never the
// program. Lines past `kLogBacklogBytes` waiting for the output are dropped and counted; one
// line gives the count once the output takes lines again. At exit the backlog is written for
// `kLogExitFlush` at most. Until this is called, and while a sink is set, lines are written
// at once. Calling it again does nothing. Fails with the reason when the thread cannot start.
[[nodiscard]] Result<void, std::string> startLogWriter();

inline constexpr size_t kLogBacklogBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kLogExitFlush{2000};

// Waits up to `bound` for the writer to write what it holds; false when some is still waiting
// (the output takes nothing). True at once without a writer.
bool flushLog(std::chrono::milliseconds bound);

// Where the writer writes: standard error unless a test points it at another descriptor.
// Returns the previous one.
int setLogOutput(int fd);

}  // namespace qv
