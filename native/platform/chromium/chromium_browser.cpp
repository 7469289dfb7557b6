#include "native/platform/chromium/chromium_browser.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "native/base/json.h"
#include "native/net/websocket_client.h"
#include "native/platform/posix_process_launcher.h"

extern char** environ;

namespace qv {

namespace {

// Whether a process of the group, or one naming `profile` on its command line (the crash
// handler leaves the group), still runs. Zombies do not count: they hold nothing.
bool browserAlive(int pgid, const std::string& profile) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp …; comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    if (pgrp == pgid) return true;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (cmdline.find(profile) != std::string::npos) return true;
  }
  return false;
}

bool allOf(const std::string& s, const char* allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

}  // namespace

std::string ChromiumBrowser::installedExecutable() {
  // The program itself rather than the distribution's wrapper script, so the parent-death
  // signal and the process group reach the browser directly.
  for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

std::shared_ptr<ChromiumBrowser> ChromiumBrowser::launch(Executor& main, const ChromiumOptions& options,
                                                         std::string& error) {
  std::string executable = options.executable.empty() ? installedExecutable() : options.executable;
  if (executable.empty()) {
    error = "Chromium is not installed.";
    return nullptr;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-chromium-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    error = std::string("The browser profile folder could not be made: ") + std::strerror(errno) + ".";
    return nullptr;
  }
  std::filesystem::path profile = pattern;
  auto discard = [&] {
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
  };

  ProcessSpec spec;
  spec.executable = executable;
  spec.arguments = {"--headless",
                    "--remote-debugging-port=0",
                    "--user-data-dir=" + profile.string(),
                    "--no-first-run",
                    "--no-default-browser-check",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-default-apps",
                    "--disable-extensions",
                    "--disable-sync",
                    "--disable-domain-reliability",
                    "--disable-client-side-phishing-detection",
                    "--disable-breakpad",
                    "--password-store=basic",
                    "--mute-audio"};
  spec.arguments.insert(spec.arguments.end(), options.extraArguments.begin(), options.extraArguments.end());
  spec.arguments.push_back("about:blank");
  // The browser refuses to start its sandbox as root; there is no other way to run it then.
  if (::geteuid() == 0) spec.arguments.insert(spec.arguments.begin() + 1, "--no-sandbox");
  spec.environment = options.environment.empty() ? currentEnvironment() : options.environment;
  // The crash handler runs in a session of its own and keeps its database under the
  // configuration folder: both folders move into the profile, which goes at the end.
  spec.environment["XDG_CONFIG_HOME"] = (profile / "config").string();
  spec.environment["XDG_CACHE_HOME"] = (profile / "cache").string();
  spec.ownProcessGroup = true;
  PosixProcessLauncher launcher;
  auto child = launcher.launch(spec, error);
  if (!child) {
    discard();
    return nullptr;
  }
  std::shared_ptr<ChromiumBrowser> browser(new ChromiumBrowser(main, std::move(child), profile));

  // The browser writes its port and browser target path once it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.startTimeout);
  std::string port, path;
  for (;;) {
    std::ifstream in(profile / "DevToolsActivePort");
    if (in && std::getline(in, port) && std::getline(in, path) && !port.empty() && !path.empty()) break;
    port.clear();
    path.clear();
    if (browser->child_->waitForExit(0)) {
      error = "Chromium stopped before it opened its DevTools port.";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "Chromium did not open its DevTools port in time.";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string pathPrefix = "/devtools/browser/";
  if (port.size() > 5 || !allOf(port, "0123456789") || path.compare(0, pathPrefix.size(), pathPrefix) != 0 ||
      !allOf(path.substr(pathPrefix.size()), "0123456789abcdefABCDEF-")) {
    error = "Chromium published an unreadable DevTools port.";
    return nullptr;
  }
  browser->connect("ws://127.0.0.1:" + port + path);
  return browser;
}

ChromiumBrowser::ChromiumBrowser(Executor& main, std::unique_ptr<ChildProcess> child, std::filesystem::path profile)
    : main_(main), child_(std::move(child)), profile_(std::move(profile)) {}

ChromiumBrowser::~ChromiumBrowser() { stop(); }

int ChromiumBrowser::pid() const { return child_ ? child_->pid() : 0; }

void ChromiumBrowser::connect(const std::string& url) {
  WebSocketRequest request;
  request.url = url;
  request.timeout = 10;
  // Replies carry evaluation results and pages' messages; the default cap suits neither.
  request.maxMessageBytes = 64u << 20;
  WebSocketEvents events;
  events.onText = anchor_.bind([this](std::string text) { receive(text); });
  events.onClosed = anchor_.bind([this](int, std::string reason) { lost("closed " + reason); });
  events.onFailed = anchor_.bind([this](std::string error) { lost(error); });
  socket_ = std::make_unique<WebSocketClient>(request, main_, std::move(events));
  // Announces the windows pages open, so their views can refuse them.
  send("", "Target.setDiscoverTargets", {{"discover", true}});
}

void ChromiumBrowser::watchOpener(const std::string& openerId, std::function<void(const Json&)> opened) {
  openers_[openerId] = std::move(opened);
}

void ChromiumBrowser::unwatchOpener(const std::string& openerId) { openers_.erase(openerId); }

void ChromiumBrowser::stop() {
  socket_.reset();
  if (child_) {
    int group = child_->pid();
    ::kill(-group, SIGKILL);
    child_->waitForExit(5);
    // The other members are not our children; wait until none of them runs on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (browserAlive(group, profile_.string()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child_.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
}

void ChromiumBrowser::send(const std::string& sessionId, const std::string& method, Json params, Reply reply) {
  if (!connected_) {
    if (reply)
      main_.post(anchor_.bind([reply = std::move(reply)] { reply(nullptr, "The browser connection ended."); }));
    return;
  }
  int64_t id = nextId_++;
  Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  if (reply) pending_[id] = std::move(reply);
  socket_->sendText(dumpJson(message));
}

void ChromiumBrowser::listen(const std::string& sessionId, Listener listener) {
  listeners_[sessionId] = std::move(listener);
}

void ChromiumBrowser::unlisten(const std::string& sessionId) { listeners_.erase(sessionId); }

void ChromiumBrowser::receive(const std::string& text) {
  auto message = parseJson(text);
  if (!message || !message->is_object()) {
    // Too deep or malformed (a page's value can be either): fail the command it answers.
    const std::string prefix = "{\"id\":";
    auto comma = text.find(',', prefix.size());
    std::string digits = comma == std::string::npos ? "" : text.substr(prefix.size(), comma - prefix.size());
    if (text.compare(0, prefix.size(), prefix) == 0 && digits.size() <= 15 && allOf(digits, "0123456789")) {
      auto it = pending_.find(std::stoll(digits));
      if (it != pending_.end()) {
        auto reply = std::move(it->second);
        pending_.erase(it);
        reply(nullptr, "The browser's reply could not be read.");
      }
    }
    return;
  }
  if (auto id = jsonInt(*message, "id")) {
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    auto reply = std::move(it->second);
    pending_.erase(it);
    if (const Json* error = jsonObject(*message, "error")) {
      reply(nullptr, jsonString(*error, "message").value_or("The browser refused the command."));
      return;
    }
    static const Json empty = Json::object();
    const Json* result = jsonObject(*message, "result");
    reply(result ? result : &empty, {});
    return;
  }
  auto method = jsonString(*message, "method");
  if (!method) return;
  if (*method == "Target.targetCreated" && !message->contains("sessionId")) {
    const Json* params = jsonObject(*message, "params");
    const Json* info = params ? jsonObject(*params, "targetInfo") : nullptr;
    auto opener = info ? jsonString(*info, "openerId") : std::nullopt;
    auto it = opener ? openers_.find(*opener) : openers_.end();
    if (it == openers_.end()) return;
    auto opened = it->second;
    opened(*info);
    return;
  }
  auto it = listeners_.find(jsonString(*message, "sessionId").value_or(""));
  if (it == listeners_.end()) return;
  auto listener = it->second;  // a listener may unlisten itself
  static const Json empty = Json::object();
  const Json* params = jsonObject(*message, "params");
  listener(*method, params ? *params : empty);
}

void ChromiumBrowser::lost(const std::string& why) {
  connected_ = false;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, reply] : pending) reply(nullptr, "The browser connection ended: " + why);
}

}  // namespace qv
