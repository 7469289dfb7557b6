#include "native/base/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "native/base/asio_executor.h"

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

// The writer thread and what it has yet to write. Made once and never destroyed: at exit the
// detached thread may still be stuck in write() on an output nobody reads.
class LogWriter {
 public:
  static LogWriter& instance() {
    static LogWriter* writer = new LogWriter;
    return *writer;
  }

  bool started() const { return started_; }

  Result<void, std::string> start() {
    std::lock_guard lock(startMutex_);
    if (started_) return {};
    // Every signal stays with the other threads: this one may sit in write() for good.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    int err = ::pthread_create(&thread, nullptr, &LogWriter::run, this);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) return Failure{threadNotMade(std::strerror(err))};
    ::pthread_detach(thread);
    started_ = true;
    std::atexit([] { flushLog(kLogExitFlush); });
    return {};
  }

  void add(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      const size_t size = line.size() + 1;
      if (bytes_ + size > kLogBacklogBytes) {
        if (!backlog_.empty() && backlog_.back().dropped > 0)
          ++backlog_.back().dropped;
        else
          backlog_.push_back({{}, 1});
      } else {
        std::string text(line);
        text += '\n';
        backlog_.push_back({std::move(text), 0});
        bytes_ += size;
      }
    }
    queued_.notify_one();
  }

  bool flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, bound, [this] { return backlog_.empty() && !writing_; });
  }

  int setOutput(int fd) {
    std::lock_guard lock(mutex_);
    int previous = fd_;
    fd_ = fd;
    return previous;
  }

 private:
  // A line, or where `dropped` lines went missing.
  struct Entry {
    std::string text;
    size_t dropped;
  };

  static void* run(void* self) {
    static_cast<LogWriter*>(self)->loop();
    return nullptr;
  }

  void loop() {
    for (;;) {
      std::string batch;
      size_t batchBytes = 0;
      int fd;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [this] { return !backlog_.empty(); });
        // Whole lines, no more than one atomic pipe write, so what the children write to the
        // same output never cuts through a line of ours.
        while (!backlog_.empty()) {
          const Entry& entry = backlog_.front();
          std::string text = entry.dropped ? droppedLine(entry.dropped) : entry.text;
          if (!batch.empty() && batch.size() + text.size() > PIPE_BUF) break;
          batch += text;
          batchBytes += entry.text.size();
          backlog_.pop_front();
        }
        writing_ = true;
        fd = fd_;
      }
      writeAll(fd, batch);
      {
        std::lock_guard lock(mutex_);
        bytes_ -= batchBytes;
        writing_ = false;
      }
      written_.notify_all();
    }
  }

  static std::string droppedLine(size_t n) {
    return "Quorvel: " + std::to_string(n) + (n == 1 ? " log line was" : " log lines were") +
           " dropped while the output took none.\n";
  }

  // Lines the output refuses (a reader that closed, a full disk) are lost; the writer goes on.
  static void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(size_t(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
      } else if (n < 0 && errno != EINTR) {
        // The signal of a closed reader waits blocked on this thread where the process does
        // not ignore it; it is taken here rather than left pending.
        if (errno == EPIPE) {
          sigset_t pipeSignal;
          ::sigemptyset(&pipeSignal);
          ::sigaddset(&pipeSignal, SIGPIPE);
          timespec none{};
          while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
          }
        }
        return;
      }
    }
  }

  std::atomic<bool> started_{false};
  std::mutex startMutex_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable written_;
  std::deque<Entry> backlog_;
  size_t bytes_ = 0;  // of the lines waiting and those being written
  bool writing_ = false;
  int fd_ = STDERR_FILENO;
};

}  // namespace

void logLine(std::string_view line) {
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  if (LogWriter& writer = LogWriter::instance(); writer.started()) {
    writer.add(line);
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

Result<void, std::string> startLogWriter() { return LogWriter::instance().start(); }

bool flushLog(std::chrono::milliseconds bound) {
  LogWriter& writer = LogWriter::instance();
  return !writer.started() || writer.flush(bound);
}

int setLogOutput(int fd) { return LogWriter::instance().setOutput(fd); }

}  // namespace qv
