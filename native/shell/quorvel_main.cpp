#include "native/shell/quorvel_main.h"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "native/automation/desktop_automation_subsystem.h"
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
#include "native/shell/open_door.h"
#include "native/shell/thread_failure.h"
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

int sayWiringMistake(const std::logic_error& mistake) {
  logLine(std::string("Quorvel cannot run: its parts are wired wrongly: ") + mistake.what() + ".");
  return kWiringMistakeStatus;
}

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;

// The addresses the command line names, or the status to end with.
Result<std::vector<std::string>, int> readArguments(int argc, char** argv) {
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!isOwnAddress(arg)) {
      logLine("usage: quorvel [quorvel:ADDRESS ...]");
      return Failure{arg == "--help" || arg == "-h" ? 0 : kUsage};
    }
    if (holdsControlCharacter(arg)) {
      logLine("Quorvel cannot open argument " + std::to_string(i) +
              ": an address cannot hold a line break or another control character.");
      return Failure{kUsage};
    }
    urls.push_back(std::move(arg));
  }
  return urls;
}

// Whether the pages run in Chromium; settings the program cannot use stop it with one
// sentence, as a data folder it cannot use does.
Result<bool, int> readSettings(const Environment& environment) {
  auto refuse = [&environment](const char* name, const std::string& reason) {
    auto it = environment.find(name);
    logLine(std::string("Quorvel cannot use ") + name + "=" + (it == environment.end() ? "" : it->second) + ": " +
            reason + ".");
    return Failure{kRefused};
  };
  auto chromium = HeadlessPlatform::wantsChromium(environment);
  if (!chromium) return refuse("QV_WEB_VIEW", chromium.error());
  if (auto port = backendPort(environment); !port) return refuse("QV_PORT", port.error());
  return *chromium;
}

// Opens the instance's door, which keeps the instance lock; a later launch, or one that could
// not tell, takes no addresses. One that runs beside the instance takes its place once it opens
// addresses itself and the instance ended or let go.
void openDoor(OpenDoor& door, LaunchDecision& launch, const std::filesystem::path& path) {
  auto refused = [path](const std::string& problem) {
    logLine("Quorvel cannot take addresses from later launches (" + path.string() + "): " + problem);
  };
  if (launch.lock) {
    if (auto problem = door.open(std::exchange(launch.lock, std::nullopt))) refused(*problem);
    return;
  }
  if (!launch.noLock.empty()) return refused(launch.noLock);
  refused("another instance takes them");
  door.openOnceFree(path.parent_path(), [path, refused](std::optional<std::string> problem) {
    if (problem) return refused(*problem);
    logLine("Quorvel takes addresses from later launches (" + path.string() +
            ") in place of the instance that took them.");
  });
}

// Runs the pages in Chromium, or says why they load without running.
void runPagesInChromium(HeadlessPlatform& platform, Executor& main) {
  if (auto problem = platform.useChromium(main)) {
    logLine("Quorvel cannot run its pages in Chromium: " + *problem + " The pages load without running.");
    return;
  }
  logLine("Quorvel runs its pages in Chromium.");
  platform.browsers->onExit = [&platform](int pid) {
    // The exit that spends the restart limit is followed by the line that says so.
    logLine("Quorvel: the browser (process " + std::to_string(pid) + ") stopped" +
            (platform.browsers->exhausted() ? "." : "; its pages load again."));
  };
  platform.browsers->onGiveUp = [] {
    logLine(
        "Quorvel cannot run its pages in Chromium: it stopped too often to be started again. The pages load "
        "without running.");
  };
}

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Once the quit's signal set is gone only the exit's own work is left (the log's last lines):
// a quit signal then is ignored, where its default action would end a finished run with the
// status of an interrupted one.
struct QuitSignalsIgnoredAtExit {
  ~QuitSignalsIgnoredAtExit() {
    for (int signal : kQuitSignals) std::signal(signal, SIG_IGN);
  }
};

// Runs the launch sequence and the loop until SIGINT, SIGTERM, SIGHUP or the application
// asks to quit, then the termination sequence, from whose start the door takes no addresses.
// A quit signal that came earlier, held by `signals`, is taken after the launch sequence. The
// status to end with.
int runUntilQuit(EventLoop& loop, boost::asio::signal_set& signals, HeadlessPlatform& platform, AppDelegate& delegate,
                 OpenDoor& door, const std::vector<std::string>& urls) {
  bool terminating = false;
  auto quit = [&] {
    if (terminating) return;
    terminating = true;
    door.close();
    delegate.applicationWillTerminate([&loop] { loop.stop(); });
  };
  // With the loop stopped nothing more reaches the backend: the quit runs through at once.
  auto quitNow = [&] {
    quit();
    delegate.hurryTermination();
  };
  platform.application.onTerminate([&] { loop.executor().post(quit); });
  loop.executor().post([&] {
    delegate.applicationDidFinishLaunching();
    if (!urls.empty()) platform.application.openURLs(urls);
  });
  // A closed terminal ends the application as an interrupt does, stopping the backend too. A
  // second signal while the quit waits for the backend (an impatient Ctrl-C) ends that wait;
  // the quit still runs to its end.
  std::function<void()> listen = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (terminating)
        delegate.hurryTermination();
      else
        quit();
      listen();
    });
  };
  listen();
  try {
    // A thread the launch cannot start ends the program through its quit sequence.
    return runMainLoop(loop, quitNow);
  } catch (const std::logic_error& mistake) {
    // A need declared after the launch check, say: the backend is still stopped on the way out.
    int status = sayWiringMistake(mistake);
    quitNow();
    return status;
  }
}

}  // namespace

int QuorvelMain::main(int argc, char** argv) {
  // An output closed under the program (`quorvel | head -1`) fails the write instead of
  // ending it; one nobody reads costs log lines, never the main queue. The writer's backlog
  // is written for a bounded time at exit, whichever return below ends the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto started = startLogWriter(); !started) {
    logLine("Quorvel cannot start: " + started.error() + ".");
    return kRefused;
  }
  auto urls = readArguments(argc, argv);
  if (!urls) return urls.error();
  auto processOptions = HeadlessPlatform::processOptions();
  if (!processOptions) {
    logLine(processOptions.error());
    return kRefused;
  }
  HeadlessPlatform::Options options = std::move(*processOptions);
  const std::filesystem::path settings = options.defaultsFile.parent_path();
  // Which launch is the instance is decided before anything starts, so that two launches at
  // the same instant never both run with addresses: the later one hands them over.
  LaunchDecision launch = decideLaunch(settings, *urls);
  if (launch.exitStatus) return *launch.exitStatus;
  if (auto unwritable = HeadlessPlatform::unwritableSettings(options)) {
    logLine(*unwritable);
    return kRefused;
  }
  auto chromium = readSettings(options.facts.environment);
  if (!chromium) return chromium.error();
  // Without its own folder there is no backend of its own to run, and none found elsewhere is run.
  if (options.facts.bundlePath.empty()) {
    logLine("Quorvel cannot start: it cannot find the folder it runs from, which holds its backend: " +
            options.facts.unfound + ".");
    return kRefused;
  }
  // The loop is destroyed last: the browser connection's thread posts to it until the
  // platform stops and joins it.
  EventLoop loop;
  // The quit's signals are heard from before the door opens until the browser's profile and the
  // door's socket are gone: the quit keeps them to its end, and a second one only hurries it.
  // Then they are ignored.
  QuitSignalsIgnoredAtExit ignoredAtExit;
  boost::asio::signal_set signals(loop.context());
  for (int signal : kQuitSignals) signals.add(signal);
  // Open at once, so that a launch racing this one finds it; visits wait for the loop.
  const std::filesystem::path doorPath = settings / "open.sock";
  OpenDoor door(loop.context(), doorPath);
  openDoor(door, launch, doorPath);
  HeadlessPlatform platform(std::move(options));
  SystemClock clock;
  HttpClient http;
  platform.webViews.configure(loop.executor(), httpPageLoader(http, loop.executor()));
  if (*chromium) runPagesInChromium(platform, loop.executor());
  // The displays the sharing host captures are painted here.
  platform.paintDisplays(loop.executor());
  QuorvelAssembly assembly;  // before the delegate, which it must outlive
  AppDelegate delegate({platform.platform(), loop.executor(), clock, http});
  try {
    assembly.attach(delegate);
  } catch (const std::logic_error& mistake) {
    return sayWiringMistake(mistake);
  }
  if (auto problem = dataFolderProblem(delegate.dataLocation())) {
    // Without a home there is no folder to name; the reason says why.
    const std::string named = delegate.dataRoot().empty() ? "" : " " + delegate.dataRoot().string();
    logLine("Quorvel cannot use the data folder" + named + ": " + *problem + ".");
    return kRefused;
  }
  logLine("Quorvel data folder: " + delegate.dataRoot().string());
  logLine("Quorvel backend port: " + std::to_string(delegate.port()));
  // A later launch is told its addresses were taken only once they open: after the ready step.
  delegate.listenToReadiness([&door, &platform, &doorPath](const std::optional<std::string>& gaveUp) {
    if (gaveUp)
      return door.refuse(*gaveUp, [&doorPath] {
        logLine("Quorvel lets a launch that runs beside it take addresses from later launches (" + doorPath.string() +
                "): its own local workspace could not start.");
      });
    door.openTo([&platform](const std::vector<std::string>& handed) { platform.application.openURLs(handed); });
  });
  return runUntilQuit(loop, signals, platform, delegate, door, *urls);
}

}  // namespace qv
