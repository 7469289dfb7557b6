#pragma once
// What the kernel says of a process in /proc/<pid>/stat.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qv {

struct ProcessStat {
  char state = 0;  // 'R', 'S', 'T' stopped, 'Z' ended but not reaped, 'X' being reaped …
  int parent = 0;
  int group = 0;
  int session = 0;
  long userTicks = 0;  // clock ticks run in user and in kernel mode
  long systemTicks = 0;
};

// The fields of one stat line. The command name before them may hold spaces and parentheses,
// so they start after its last ')'. Nothing when the line is cut short or malformed.
[[nodiscard]] std::optional<ProcessStat> parseProcessStat(std::string_view line);

// The stat of the process whose folder in /proc is `folder`, or of process `pid`; nothing when
// the process is gone (or goes while it is read) or the file cannot be read. Never throws.
[[nodiscard]] std::optional<ProcessStat> readProcessStat(const std::filesystem::path& folder);
[[nodiscard]] std::optional<ProcessStat> readProcessStat(int pid);

}  // namespace qv
