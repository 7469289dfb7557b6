#include "native/shell/quorvel_main.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "native/base/asio_executor.h"
#include "native/base/log.h"
#include "native/bridge/services/page_services.h"
#include "native/platform/headless/headless_platform.h"
#include "native/remote/link/remote_link_wiring.h"
#include "native/remote/pairing/remote_pairing_wiring.h"
#include "native/shell/app_delegate.h"
#include "native/voice/live_voice_subsystem.h"
#include "native/workspace/workspace_controller.h"

namespace qv {

namespace {

// Why the data folder cannot be used, or nothing. Checked before launch so the program
// stops with the reason instead of running on with every write failing.
std::optional<std::string> dataFolderProblem(const std::filesystem::path& folder) {
  std::error_code ec;
  auto status = std::filesystem::status(folder, ec);
  if (status.type() == std::filesystem::file_type::not_found) return "it does not exist";
  if (ec) return ec.message();
  if (!std::filesystem::is_directory(status)) return "it is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::string("it cannot be written: ") + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

int QuorvelMain::main() {
  HeadlessPlatform platform(HeadlessPlatform::processOptions());
  EventLoop loop;
  SystemClock clock;
  HttpClient http;
  platform.webViews.configure(loop.executor(), httpPageLoader(http, loop.executor()));
  if (HeadlessPlatform::wantsChromium(platform.application.environment())) {
    if (auto problem = platform.useChromium(loop.executor()))
      logLine("Quorvel cannot run its pages in Chromium: " + *problem + " The pages load without running.");
    else
      logLine("Quorvel runs its pages in Chromium.");
  }
  AppDelegate delegate({platform.platform(), loop.executor(), clock, http});
  delegate.attach(std::make_unique<PageServices>());
  delegate.attach(std::make_unique<WorkspaceController>());
  delegate.attach(std::make_unique<LiveVoiceSubsystem>());
  AccountStore& accounts = delegate.accountStore();
  auto remoteLink = std::make_unique<RemoteLinkSubsystem>(
      [&accounts] {
        auto read = accounts.read();
        return RemoteSessionRead{read.session ? std::make_shared<const Json>(std::move(*read.session)) : nullptr,
                                 read.error.has_value()};
      },
      delegate.appVersion());
  RemoteLinkSubsystem& links = *remoteLink;
  delegate.attach(std::move(remoteLink));
  delegate.attach(std::make_unique<RemotePairingSubsystem>(links));

  if (auto problem = dataFolderProblem(delegate.dataRoot())) {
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

  loop.executor().post([&] { delegate.applicationDidFinishLaunching(); });
  loop.run();
  return 0;
}

}  // namespace qv
