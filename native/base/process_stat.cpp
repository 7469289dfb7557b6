#include "native/base/process_stat.h"

#include <array>
#include <charconv>
#include <string>

#include "native/base/file.h"

namespace qv {

namespace {

template <typename T>
bool number(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view line) {
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // From the state on: parent, group, session, terminal, its group, flags, four counts of
  // faults, then the ticks.
  std::array<std::string_view, 13> fields;
  std::string_view rest = line.substr(close + 1);
  for (auto& field : fields) {
    if (rest.empty() || rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
    field = rest.substr(0, rest.find_first_of(" \n"));
    if (field.empty()) return std::nullopt;
    rest.remove_prefix(field.size());
  }
  ProcessStat stat;
  if (fields[0].size() != 1) return std::nullopt;
  stat.state = fields[0][0];
  if (!number(fields[1], stat.parent) || !number(fields[2], stat.group) || !number(fields[3], stat.session) ||
      !number(fields[11], stat.userTicks) || !number(fields[12], stat.systemTicks))
    return std::nullopt;
  return stat;
}

std::optional<ProcessStat> readProcessStat(const std::filesystem::path& folder) try {
  // A process that ends while it is read fails the read, which reads as gone.
  auto line = readFile(folder / "stat", 4096);
  if (!line) return std::nullopt;
  return parseProcessStat(*line);
} catch (...) {  // only a path that cannot be made
  return std::nullopt;
}

std::optional<ProcessStat> readProcessStat(int pid) try {
  if (pid <= 0) return std::nullopt;
  return readProcessStat(std::filesystem::path("/proc") / std::to_string(pid));
} catch (...) {
  return std::nullopt;
}

}  // namespace qv
