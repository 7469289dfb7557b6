#include "native/shell/local_backend.h"

#include <algorithm>

#include "native/base/json.h"
#include "native/base/uuid.h"

namespace qv {

Result<int64_t, std::string> backendPort(const Environment& environment) {
  auto it = environment.find("QV_PORT");
  if (it == environment.end() || it->second.empty()) return kDefaultBackendPort;
  const Failure unusable{std::string("it is not a port number from 1024 to 65535")};
  std::string_view s = it->second;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return unusable;
  // Only whether the number is in range matters, so it stops growing just past the range:
  // any count of leading zeros reads as the number they pad, and no length overflows.
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return unusable;
    value = std::min<int64_t>(value * 10 + (c - '0'), 65536);
  }
  if (negative) value = -value;
  if (value < 1024 || value > 65535) return unusable;
  return value;
}

std::string launchToken() { return Uuid::random().token(); }

LocalBackend::LocalBackend(int64_t port, std::string token, std::string remoteToken, Executor& main, HttpClient& http,
                           ProcessLauncher& launcher, Hooks hooks)
    : port_(port),
      token_(std::move(token)),
      remoteToken_(std::move(remoteToken)),
      main_(main),
      http_(http),
      launcher_(launcher),
      hooks_(std::move(hooks)) {}

LocalBackend::~LocalBackend() { inFlight_.cancel(); }

void LocalBackend::startBackend(const std::filesystem::path& appRoot, const std::filesystem::path& dataRoot,
                                const Environment& environment) {
  ProcessSpec spec;
  spec.executable = kInterpreter;
  spec.arguments = {(appRoot / "server.py").string()};
  spec.environment = environment;
  spec.environment["QV_TOKEN"] = token_;
  spec.environment["QV_REMOTE_TOKEN"] = remoteToken_;
  spec.environment["QV_PORT"] = std::to_string(port_);
  spec.environment["QV_DATA_DIR"] = dataRoot.string();
  spec.discardOutput = true;
  // A terminal's Ctrl-C goes to the application's whole process group; in a group of its own
  // the backend stays up until the quit has reported to it and stops it. It still ends with
  // the application (ProcessSpec::endsWithLauncher).
  spec.ownProcessGroup = true;
  auto launched = launcher_.launch(spec);
  if (!launched) {
    if (hooks_.showError) hooks_.showError(kStartFailed + launched.error());
    return;
  }
  backend_ = *std::move(launched);
  // A child that dies early is reaped here rather than lingering until quit; it is not
  // started again.
  reaper_ = main_.repeat(kReapInterval, anchor_.bind([this] {
    if (backend_ && backend_->waitForExit(0)) reaper_.cancel();
  }));
}

void LocalBackend::waitForBackend(int tries) {
  if (waited_) return;
  HttpRequest request;
  request.url = baseURL() + "/api/state";
  request.headers = {{"X-QV-Token", token_}};
  request.timeout = 60;
  inFlight_ = http_.send(std::move(request), main_,
                         anchor_.bind([this, tries](HttpResult response) { finishAttempt(tries, response); }));
}

void LocalBackend::finishAttempt(int tries, const HttpResult& response) {
  if (waited_) return;
  bool success = response && response->status == 200;
  if (!success) {
    if (tries < kLastTry) {
      retry_ = main_.postAfter(kRetryDelay, anchor_.bind([this, tries] { waitForBackend(tries + 1); }));
    } else {
      waited_ = true;
      if (hooks_.onGaveUp) hooks_.onGaveUp();
      if (hooks_.showError) hooks_.showError(kNotReady);
    }
    return;
  }
  if (auto body = parseJson(response->body); body && body->is_object()) previewPort_ = jsonInt(*body, "preview_port");
  waited_ = true;
  if (hooks_.onReady) hooks_.onReady();
}

void LocalBackend::stopWaiting() { waited_ = true; }

void LocalBackend::terminate() {
  if (backend_) backend_->terminate();
}

}  // namespace qv
