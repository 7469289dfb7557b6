#include "native/shell/quorvel_main.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/automation/desktop_automation_subsystem.h"
#include "native/base/ascii.h"
#include "native/base/asio_executor.h"
#include "native/base/log.h"
#include "native/bridge/services/page_services.h"
#include "native/companion/shortcut_operations.h"
#include "native/companion/tovik_companion_subsystem.h"
#include "native/dictation/dictation_subsystem.h"
#include "native/platform/headless/headless_platform.h"
#include "native/remote/app/remote_link_wiring.h"
#include "native/remote/app/remote_pairing_wiring.h"
#include "native/remote/share/screen_share.h"
#include "native/remote/share/screen_share_subsystem.h"
#include "native/session/tovik_controller_view.h"
#include "native/shell/app_delegate.h"
#include "native/shell/data_location.h"
#include "native/shell/local_backend.h"
#include "native/voice/live_voice_subsystem.h"
#include "native/workspace/workspace_controller.h"

namespace qv {

namespace {

// Why the data folder cannot be used, or nothing. Checked before launch so the program
// stops with the reason instead of running on with every write failing.
std::optional<std::string> dataFolderProblem(const QVDataLocation::Resolved& data) {
  std::error_code ec;
  auto status = std::filesystem::status(data.url, ec);
  if (status.type() == std::filesystem::file_type::not_found)
    return data.unmade.empty() ? "it does not exist" : "it cannot be made: " + data.unmade;
  if (ec) return ec.message();
  if (!std::filesystem::is_directory(status)) return "it is not a folder";
  if (::access(data.url.c_str(), W_OK | X_OK) != 0) return std::string("it cannot be written: ") + std::strerror(errno);
  return std::nullopt;
}

// Whether `text` is one of our addresses; the scheme is read without case, as the address
// reader reads it.
bool isOwnAddress(std::string_view text) {
  constexpr std::string_view scheme = "quorvel:";
  return text.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), text.begin(),
                                                    [](char want, char c) { return want == ascii::toLower(c); });
}

// Whether `text` holds a byte the terminal or the hand-off would read as a control: a line
// break would split one address into two.
bool holdsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

constexpr size_t kMaxHandedBytes = 64 * 1024;
// How long a later launch waits for the running instance to say whether it took the addresses.
constexpr int kAnswerSeconds = 10;
// The running instance's answer when it took every address; any other answer is its reason.
constexpr std::string_view kTaken = "ok";

using LocalSocket = boost::asio::local::stream_protocol::socket;
using LocalEndpoint = boost::asio::local::stream_protocol::endpoint;

// The door's address; nothing when its path is too long for a local socket, where asio would
// throw.
std::optional<LocalEndpoint> doorAddress(const std::filesystem::path& door) {
  if (door.native().size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
  return LocalEndpoint(door.native());
}

// Whether an instance listens at `door`; `socket` is connected to it then.
bool connectTo(LocalSocket& socket, const std::filesystem::path& door) {
  auto address = doorAddress(door);
  if (!address) return false;
  boost::system::error_code ec;
  socket.connect(*address, ec);
  return !ec;
}

// What became of addresses offered to a running instance.
struct HandOff {
  enum class Case { noInstance, taken, notTaken };
  Case kind;
  std::string reason;  // for `notTaken`: the end of "Quorvel is already running, but …"
};

// Hands the addresses to the instance listening at `door`, all or none, and waits a bounded
// time for its answer.
HandOff handToRunning(const std::filesystem::path& door, const std::vector<std::string>& urls) {
  boost::asio::io_context io;
  LocalSocket socket(io);
  if (!connectTo(socket, door)) return {HandOff::Case::noInstance, {}};
  std::string text;
  for (const auto& url : urls) text += url + "\n";
  if (text.size() > kMaxHandedBytes)
    return {HandOff::Case::notTaken, "the addresses take " + std::to_string(text.size()) + " bytes, more than the " +
                                         std::to_string(kMaxHandedBytes) +
                                         " it takes at once; none of them was handed to it"};
  std::string answer;
  bool answered = false;
  boost::asio::async_write(socket, boost::asio::buffer(text), [&](const boost::system::error_code& ec, size_t) {
    boost::system::error_code ignored;
    if (!ec) socket.shutdown(LocalSocket::shutdown_send, ignored);
    // Read even after a failed write: a refusal may have come before the end was sent.
    boost::asio::async_read(socket, boost::asio::dynamic_buffer(answer, 1024),
                            [&](const boost::system::error_code&, size_t) { answered = true; });
  });
  io.run_for(std::chrono::seconds(kAnswerSeconds));
  if (!answered)
    return {HandOff::Case::notTaken,
            "it did not answer within " + std::to_string(kAnswerSeconds) + " seconds whether it took the addresses"};
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer == kTaken) return {HandOff::Case::taken, {}};
  // An instance from before the answer was added reads the addresses and closes.
  if (answer.empty()) return {HandOff::Case::notTaken, "it did not answer whether it took the addresses"};
  return {HandOff::Case::notTaken, "it did not take the addresses: " + answer};
}

// Where this instance takes the addresses a later `quorvel quorvel:…` hands it: a socket in the
// user's private settings folder, read to its end (at most 64 KiB), one address a line. Each
// hand-off is answered with one line: "ok" once every address was taken, else the reason
// none was.
class OpenDoor {
 public:
  using Deliver = std::function<void(const std::vector<std::string>&)>;
  OpenDoor(boost::asio::io_context& io, std::filesystem::path path, Deliver deliver)
      : acceptor_(io), path_(std::move(path)), deliver_(std::move(deliver)) {}
  ~OpenDoor() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (bound_) std::filesystem::remove(path_, ec);
  }

  // Why the door cannot open, or nothing. A file left by an instance that ended is replaced;
  // the door of a running one is left to it.
  std::optional<std::string> open() {
    auto address = doorAddress(path_);
    if (!address) return "its path is too long for a local socket";
    LocalSocket probe(acceptor_.get_executor());
    if (connectTo(probe, path_)) return "another instance takes them";
    boost::system::error_code ec;
    std::filesystem::remove(path_, ec);
    acceptor_.open(boost::asio::local::stream_protocol(), ec);
    if (!ec) acceptor_.bind(*address, ec);
    if (!ec) {
      bound_ = true;
      ::chmod(path_.c_str(), 0600);
      acceptor_.listen(4, ec);
    }
    if (ec) return ec.message();
    accept();
    return std::nullopt;
  }

 private:
  struct Visit {
    explicit Visit(boost::asio::any_io_executor executor) : socket(executor) {}
    LocalSocket socket;
    std::string text;
    std::array<char, 4096> chunk;
  };

  void accept() {
    auto visit = std::make_shared<Visit>(acceptor_.get_executor());
    acceptor_.async_accept(visit->socket, [this, visit](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec) read(visit);
      accept();
    });
  }

  void read(const std::shared_ptr<Visit>& visit) {
    visit->socket.async_read_some(
        boost::asio::buffer(visit->chunk), [this, visit](const boost::system::error_code& ec, size_t n) {
          visit->text.append(visit->chunk.data(), n);
          if (visit->text.size() > kMaxHandedBytes)
            return answer(visit, "they take more than " + std::to_string(kMaxHandedBytes) + " bytes");
          if (!ec) return read(visit);
          if (ec != boost::asio::error::eof) return;
          take(visit);
        });
  }

  void take(const std::shared_ptr<Visit>& visit) {
    std::vector<std::string> urls;
    size_t at = 0;
    while (at < visit->text.size()) {
      size_t end = visit->text.find('\n', at);
      if (end == std::string::npos) end = visit->text.size();
      std::string line = visit->text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!isOwnAddress(line)) return answer(visit, "a line is not a quorvel: address");
      urls.push_back(std::move(line));
      at = end + 1;
    }
    if (!urls.empty()) deliver_(urls);
    answer(visit, std::string(kTaken));
  }

  // The visit ends once its answer is written, or cannot be.
  static void answer(const std::shared_ptr<Visit>& visit, std::string text) {
    visit->text = std::move(text) + "\n";
    boost::asio::async_write(visit->socket, boost::asio::buffer(visit->text),
                             [visit](const boost::system::error_code&, size_t) {});
  }

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  Deliver deliver_;
  bool bound_ = false;
};

}  // namespace

QuorvelAssembly::QuorvelAssembly() = default;
QuorvelAssembly::~QuorvelAssembly() = default;

void QuorvelAssembly::attach(AppDelegate& delegate) {
  delegate.attach(std::make_unique<PageServices>());
  auto workspace = std::make_unique<WorkspaceController>();
  WorkspaceController& workspaceController = *workspace;
  workspace_ = workspace.get();
  delegate.attach(std::move(workspace));
  auto liveVoice = std::make_unique<LiveVoiceSubsystem>();
  LiveVoiceSubsystem& voice = *liveVoice;
  delegate.attach(std::move(liveVoice));
  auto tovikSession = std::make_unique<TovikSession>([&voice] { return voice.liveVoice(); });
  TovikSession& session = *tovikSession;
  delegate.attach(std::move(tovikSession));
  voice.listen([&session](const Json& event) { session.handleTovikVoice(event); });
  auto dictationShortcut = delegate.operations().need<op::DictationShortcut>("assembly");
  auto companionSubsystem = std::make_unique<TovikCompanionSubsystem>(
      [&workspaceController, &session, &companionView = companionView_, dictationShortcut](TovikController& companion,
                                                                                           TovikComposer& composer) {
        workspaceController.setCompanion(&companion);
        companionView = std::make_unique<TovikControllerView>(companion);
        session.setCompanion(companionView.get());
        session.setComposer(&composer);
        companion.onAction = [&session](const Json& message) { session.handleTovikMessage(message); };
        companion.onVisibilityChange = [&workspaceController](bool visible) {
          if (!visible) workspaceController.restoreOnboardingNotch();
        };
        // The text slot toggles the composer and the others drive dictation, both decided there.
        companion.onShortcut = [dictationShortcut](const ShortcutEvent& event) {
          dictationShortcut.perform(op::DictationShortcut{.event = event});
        };
        composer.onSubmit = [&session](const std::string& text) { return session.sendTovikText(text); };
      });
  companion_ = companionSubsystem.get();
  delegate.attach(std::move(companionSubsystem));
  auto dictation = std::make_unique<DictationSubsystem>();
  dictation_ = dictation.get();
  delegate.attach(std::move(dictation));
  delegate.attach(std::make_unique<DesktopAutomationSubsystem>());
  auto sharing = std::make_unique<share::ScreenShareSubsystem>();
  share::ScreenShareSubsystem& sharingHost = *sharing;
  delegate.attach(std::move(sharing));
  AccountStore& accounts = delegate.accountStore();
  auto remoteLink = std::make_unique<RemoteLinkSubsystem>(
      [&accounts] {
        auto read = accounts.read();
        if (!read) return RemoteSessionRead{nullptr, true};
        return RemoteSessionRead{*read ? std::make_shared<const Json>(std::move(**read)) : nullptr, false};
      },
      delegate.appVersion());
  RemoteLinkSubsystem& links = *remoteLink;
  delegate.attach(std::move(remoteLink));
  delegate.attach(std::make_unique<RemotePairingSubsystem>(links));
  // Phones' desktop sessions run on the sharing host.
  links.link()->setScreen(sharingHost.share());
  // Wiring mistakes, found at launch as a doubly filled page-action slot is: an operation
  // nobody offers, an action nobody handles (a subsystem's line forgotten above).
  delegate.operations().checkNeeds();
  delegate.pageActions().checkHandled();
}

int QuorvelMain::main(int argc, char** argv) {
  // An output closed under the program (`quorvel | head -1`) fails the write instead of
  // ending it; one nobody reads costs log lines, never the main queue. The writer's backlog
  // is written for a bounded time at exit, whichever return below ends the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto started = startLogWriter(); !started) {
    logLine("Quorvel cannot start: " + started.error() + ".");
    return 1;
  }

  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!isOwnAddress(arg)) {
      logLine("usage: quorvel [quorvel:ADDRESS ...]");
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
    if (holdsControlCharacter(arg)) {
      logLine("Quorvel cannot open argument " + std::to_string(i) +
              ": an address cannot hold a line break or another control character.");
      return 2;
    }
    urls.push_back(std::move(arg));
  }
  HeadlessPlatform::Options options = HeadlessPlatform::processOptions();
  const std::filesystem::path door = options.defaultsFile.parent_path() / "open.sock";
  // Addresses go to a running instance, as the system delivers opened addresses. Without
  // any, this copy runs its own launch sequence like the first.
  if (!urls.empty()) {
    HandOff handed = handToRunning(door, urls);
    if (handed.kind == HandOff::Case::taken) {
      logLine("Quorvel is already running; it was handed the addresses.");
      return 0;
    }
    if (handed.kind == HandOff::Case::notTaken) {
      logLine("Quorvel is already running, but " + handed.reason + ".");
      return 1;
    }
  }
  // Settings the program cannot use stop it, as a data folder it cannot use does.
  const Environment& environment = options.facts.environment;
  auto refuse = [&environment](const char* name, const std::string& reason) {
    auto it = environment.find(name);
    logLine(std::string("Quorvel cannot use ") + name + "=" + (it == environment.end() ? "" : it->second) + ": " +
            reason + ".");
    return 1;
  };
  auto chromium = HeadlessPlatform::wantsChromium(environment);
  if (!chromium) return refuse("QV_WEB_VIEW", chromium.error());
  if (auto port = backendPort(environment); !port) return refuse("QV_PORT", port.error());
  // The loop is destroyed last: the browser connection's thread posts to it until the
  // platform stops and joins it.
  EventLoop loop;
  HeadlessPlatform platform(std::move(options));
  SystemClock clock;
  HttpClient http;
  platform.webViews.configure(loop.executor(), httpPageLoader(http, loop.executor()));
  if (*chromium) {
    if (auto problem = platform.useChromium(loop.executor())) {
      logLine("Quorvel cannot run its pages in Chromium: " + *problem + " The pages load without running.");
    } else {
      logLine("Quorvel runs its pages in Chromium.");
      platform.browsers->onExit = [&platform](int pid) {
        // The exit that spends the restart limit is followed by the line that says so.
        logLine("Quorvel: the browser (process " + std::to_string(pid) + ") stopped" +
                (platform.browsers->exhausted() ? "." : "; its pages load again."));
      };
      platform.browsers->onGiveUp = [] {
        logLine(
            "Quorvel cannot run its pages in Chromium: it stopped too often to be started again. The pages "
            "load without running.");
      };
    }
  }
  // The displays the sharing host captures are painted here.
  platform.paintDisplays(loop.executor());
  QuorvelAssembly assembly;  // before the delegate, which it must outlive
  AppDelegate delegate({platform.platform(), loop.executor(), clock, http});
  assembly.attach(delegate);

  if (auto problem = dataFolderProblem(delegate.dataLocation())) {
    logLine("Quorvel cannot use the data folder " + delegate.dataRoot().string() + ": " + *problem + ".");
    return 1;
  }
  logLine("Quorvel data folder: " + delegate.dataRoot().string());
  logLine("Quorvel backend port: " + std::to_string(delegate.port()));

  bool terminating = false;
  auto quit = [&] {
    if (terminating) return;
    terminating = true;
    delegate.applicationWillTerminate();
    loop.stop();
  };
  platform.application.onTerminate([&] { loop.executor().post(quit); });

  // A closed terminal ends the application as an interrupt does, stopping the backend too.
  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) quit();
  });

  OpenDoor openDoor(loop.context(), door,
                    [&platform](const std::vector<std::string>& handed) { platform.application.openURLs(handed); });
  if (auto problem = openDoor.open())
    logLine("Quorvel cannot take addresses from later launches (" + door.string() + "): " + *problem);

  loop.executor().post([&] {
    delegate.applicationDidFinishLaunching();
    if (!urls.empty()) platform.application.openURLs(urls);
  });
  loop.run();
  return 0;
}

}  // namespace qv
