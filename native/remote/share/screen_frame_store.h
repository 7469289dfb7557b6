#pragma once
// The newest JPEG frame of a desktop session, served to the sharing page on the private
// scheme "qvscreen": "qvscreen://frame?after=N" is answered at once with a newer frame, or
// held until one is put, for at most one second.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/platform/web_view.h"

namespace qv::share {

class ScreenFrameStore final : public URLSchemeHandler, public std::enable_shared_from_this<ScreenFrameStore> {
 public:
  struct Frame {
    int64_t n = 0;
    std::shared_ptr<const std::string> data;
  };
  static constexpr double holdSeconds = 1.0;

  // Wake-ups and time-outs run on `main`, where the web view calls in.
  explicit ScreenFrameStore(Executor& main) : main_(main) {}

  // Forgets the frame, opens or closes the store and drops the held requests unanswered.
  void reset(bool open);
  // Stores one JPEG as the newest frame when open; any thread.
  void put(std::string jpeg);
  std::optional<Frame> current() const;

  void startURLSchemeTask(WebView& webView, std::shared_ptr<URLSchemeTask> task) override;
  void stopURLSchemeTask(WebView& webView, const std::shared_ptr<URLSchemeTask>& task) override;

  // The host of a private-scheme URL ("frame" for "qvscreen://frame?after=1"), and the
  // value of its first "after" item (0 when absent or not a signed decimal).
  static std::optional<std::string> hostOf(const std::string& url);
  static int64_t afterOf(const std::string& url);

 private:
  struct Waiting {
    int64_t after;
    std::shared_ptr<URLSchemeTask> task;
  };
  void request(std::shared_ptr<URLSchemeTask> task);
  void flush();
  void timeout(uint64_t id);
  static void respond(URLSchemeTask& task, const std::optional<Frame>& frame, int status);

  Executor& main_;
  mutable std::mutex lock_;  // guards latest_ and open_ only
  std::optional<Frame> latest_;
  bool open_ = false;
  // Main thread only.
  std::map<uint64_t, Waiting> waiting_;
  uint64_t nextId_ = 1;
};

}  // namespace qv::share
