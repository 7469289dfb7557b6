#pragma once
// Waiting on a manual queue for what other threads bring about (a network reply, a child
// process starting): the one loop every rig runs for it.

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/manual_executor.h"

namespace qv::test {

struct Pumping {
  // The bound, in real time: the wait fails once this much has passed.
  double realSeconds = 20;
  // Real time between rounds, for other threads to post.
  double pause = 0.002;
  // Virtual time stands still while `step` is 0. Otherwise, whenever the queue holds tasks
  // but none is due (a retry delay, a timer), it moves on by `step`, at most once per
  // `stepEvery` of real time so it cannot outrun what happens in real time.
  double step = 0;
  double stepEvery = 0;
};

// Runs what `queue` has due, then asks `done`, round after round until it holds (true) or
// `how.realSeconds` have passed (false). True means `done` held right after a round ran
// everything due.
[[nodiscard]] inline bool pumpUntil(ManualExecutor& queue, const std::function<bool()>& done, const Pumping& how = {}) {
  using Steady = std::chrono::steady_clock;
  auto real = [](double seconds) {
    return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  };
  const auto deadline = Steady::now() + real(how.realSeconds);
  auto lastStep = Steady::now();
  for (;;) {
    queue.runUntilIdle();
    if (done()) return true;
    const auto now = Steady::now();
    if (now > deadline) return false;
    if (how.step > 0 && now - lastStep >= real(how.stepEvery) && queue.pending() > 0 && queue.ready() == 0) {
      queue.advance(how.step);
      lastStep = now;
    } else {
      std::this_thread::sleep_for(real(how.pause));
    }
  }
}

}  // namespace qv::test
