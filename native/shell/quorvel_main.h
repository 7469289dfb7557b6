#pragma once

namespace qv {

// The program entry: builds the headless platform, the delegate and the main event loop,
// runs the launch sequence and the loop until SIGINT, SIGTERM or SIGHUP, then the termination
// sequence. Returns the process exit status: 1 when the data folder cannot be used.
struct QuorvelMain {
  static int main();
};

}  // namespace qv
