#pragma once

namespace qv {

// The program entry: builds the headless platform, the delegate and the main event loop,
// runs the launch sequence and the loop until SIGINT, SIGTERM or SIGHUP, then the termination
// sequence. Arguments are addresses of the application's scheme to open; when an instance
// already runs for this user they are handed to it instead. Returns the process exit status:
// 1 when the data folder cannot be used or an instance already runs, 2 for other arguments.
struct QuorvelMain {
  static int main(int argc, char** argv);
};

}  // namespace qv
