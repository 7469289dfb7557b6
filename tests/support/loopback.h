#pragma once
// Helpers for tests that run real processes on the loopback interface.

#include <cstdint>
#include <filesystem>

namespace qv::test {

// A port on 127.0.0.1 that was free a moment ago (bound, then released).
uint16_t freeLoopbackPort();

// Waits in real time until something accepts connections on 127.0.0.1:port. A child
// starts in real time while its callers' retries may run in virtual time.
bool waitForListener(uint16_t port, double seconds);

// The folder holding the development backend "server.py": beside the built program, else
// in the source tree. Throws, naming both folders, when neither holds it.
std::filesystem::path developmentResources();

}  // namespace qv::test
