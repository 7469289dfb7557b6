// Prints the phone link's known-answer document as JSON on standard output.
#include <cstdio>
#include <exception>

#include "native/base/json.h"
#include "tests/remote/protocol/support/remote_known_answers.h"

int main() {
  try {
    const std::string text = qv::dumpJson(qv::RemoteCrypto::testVectors());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "remote_known_answers: %s\n", e.what());
    return 1;
  }
}
