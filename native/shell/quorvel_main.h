#pragma once

namespace qv {

// The program entry: builds the headless platform, the delegate and the main event loop,
// runs the launch sequence and the loop until SIGINT or SIGTERM, then the termination
// sequence. Returns the process exit status.
struct QuorvelMain {
  static int main();
};

}  // namespace qv
