#include "native/shell/quorvel_main.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "native/base/asio_executor.h"
#include "native/platform/headless/headless_platform.h"
#include "native/shell/app_delegate.h"

namespace qv {

int QuorvelMain::main() {
  HeadlessPlatform platform(HeadlessPlatform::processOptions());
  EventLoop loop;
  SystemClock clock;
  HttpClient http;
  platform.webViews.configure(loop.executor(), httpPageLoader(http, loop.executor()));
  AppDelegate delegate({platform.platform(), &loop.executor(), &clock, &http});

  bool terminating = false;
  auto quit = [&] {
    if (terminating) return;
    terminating = true;
    delegate.applicationWillTerminate();
    loop.stop();
  };
  platform.application.onTerminate([&] { loop.executor().post(quit); });

  boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) quit();
  });

  loop.executor().post([&] { delegate.applicationDidFinishLaunching(); });
  loop.run();
  return 0;
}

}  // namespace qv
