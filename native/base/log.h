#pragma once
// The system log: sparse one-line messages. Lines go to standard error; tests can capture
// them. Never pass secrets here.

#include <functional>
#include <string>
#include <string_view>

namespace qv {

void logLine(std::string_view line);

// Replaces where lines go (nullptr restores standard error). Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

// For a failure the caller carries on after on purpose (a best-effort save, a cleanup): one
// line naming what was skipped. The exception's own text is left out, as it may quote the data.
void logIgnored(std::string_view what);

}  // namespace qv
