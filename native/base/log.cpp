#include "native/base/log.h"

#include <cstdio>
#include <mutex>

namespace qv {

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void logLine(std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

LogSink setLogSink(LogSink s) {
  std::lock_guard lock(sinkMutex());
  LogSink prev = std::move(sink());
  sink() = std::move(s);
  return prev;
}

void logIgnored(std::string_view what) {
  std::string line = "ignored failure: ";
  line += what;
  logLine(line);
}

}  // namespace qv
