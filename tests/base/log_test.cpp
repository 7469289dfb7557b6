// The log writer: an output nobody reads or one that closed costs lines, never the caller.
// The writer is one per process and stays started, so every test points it back at
// standard error with nothing left to write.

#include "native/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    capacity = size_t(::fcntl(ends[0], F_GETPIPE_SZ));
  }
  ~Pipe() {
    for (int end : ends)
      if (end >= 0) ::close(end);
  }
  void closeReader() {
    ::close(ends[0]);
    ends[0] = -1;
  }
  // Everything read until `last` ends what was read, or the deadline passed.
  std::string readUntil(const std::string& last, double seconds) const {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!text.ends_with(last) && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{ends[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) != 1) continue;
      char chunk[65536];
      ssize_t n = ::read(ends[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, size_t(n));
    }
    return text;
  }
  int ends[2] = {-1, -1};
  size_t capacity = 0;
};

// Many lines into a pipe nobody reads: every call returns, the backlog stays bounded and
// exit's flush gives up; once read, the kept lines come out in order, each gap where lines
// were dropped filled by one line giving its count.
TEST(LogWriter, AnOutputNobodyReadsCostsLinesNeverTheCaller) {
  ASSERT_TRUE(startLogWriter().ok());
  Pipe pipe;
  setLogOutput(pipe.ends[1]);
  constexpr size_t kLines = 20000;
  const std::string padding(50, '.');
  std::atomic<bool> returned{false};
  std::thread logging([&] {
    for (size_t i = 0; i < kLines; ++i) logLine("line " + std::to_string(i) + " " + padding);
    returned = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!returned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(returned) << "logLine waited for the output";
  EXPECT_FALSE(flushLog(std::chrono::milliseconds(50)));

  // Reading again, the writer catches up and later lines come out behind the others.
  std::thread reading([&] {
    std::string text = pipe.readUntil("end\n", 60);
    std::istringstream lines(text);
    size_t next = 0, notices = 0, keptBytes = 0;
    for (std::string line; std::getline(lines, line) && line != "end";) {
      size_t dropped = 0;
      if (line.starts_with("line ")) {
        EXPECT_EQ(std::stoul(line.substr(5)), next) << "a line out of order or missing without a count";
        keptBytes += line.size() + 1;
        ++next;
      } else if (std::sscanf(line.c_str(), "Quorvel: %zu log line", &dropped) == 1 && dropped > 0 &&
                 line.ends_with(" dropped while the output took none.")) {
        next += dropped;
        ++notices;
      } else {
        ADD_FAILURE() << "unexpected line: " << line;
      }
    }
    EXPECT_EQ(next, kLines);
    EXPECT_GE(notices, 1u);
    EXPECT_LE(keptBytes, pipe.capacity + kLogBacklogBytes) << "the backlog grew past its bound";
  });
  EXPECT_TRUE(flushLog(std::chrono::seconds(60)));
  logLine("end");
  reading.join();
  logging.join();
  EXPECT_TRUE(flushLog(std::chrono::seconds(60)));
  setLogOutput(STDERR_FILENO);
}

// A reader that closed fails the writes without ending the process, lines still go to a
// sink set after the writer started, and the writer goes on to the next output.
TEST(LogWriter, AClosedOutputLosesItsLinesAndTheWriterGoesOn) {
  ASSERT_TRUE(startLogWriter().ok());
  {
    Pipe closed;
    closed.closeReader();
    setLogOutput(closed.ends[1]);
    for (int i = 0; i < 100; ++i) logLine("lost " + std::to_string(i));
    EXPECT_TRUE(flushLog(std::chrono::seconds(60)));
  }

  std::vector<std::string> captured;
  LogSink previous = setLogSink([&](std::string_view line) { captured.emplace_back(line); });
  logLine("to the sink");
  setLogSink(std::move(previous));
  EXPECT_EQ(captured, std::vector<std::string>{"to the sink"});

  Pipe open;
  setLogOutput(open.ends[1]);
  logLine("after");
  EXPECT_EQ(open.readUntil("after\n", 60), "after\n");
  EXPECT_TRUE(flushLog(std::chrono::seconds(60)));
  setLogOutput(STDERR_FILENO);
}

}  // namespace
}  // namespace qv
