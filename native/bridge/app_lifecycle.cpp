/*
 * Keeps the startup-style steps of each phase sorted by order and runs them, and holds the table
 * of operations subsystems offer one another. A phase runs either straight through, or as a chain
 * in which a waiting step passes control on through a callback. Operations are keyed by type;
 * needs are gathered separately and compared with the offers in one check, after which no need may
 * be added.
 */
#include <algorithm>
#include <stdexcept>

#include "native/base/json.h"
#include "native/bridge/app_host.h"

namespace qv {

void AppLifecycle::add(AppPhase phase, int order, std::string name, Task task) {
  insert(phase, Entry{order, std::move(name), std::move(task), {}});
}

void AppLifecycle::addWaiting(AppPhase phase, int order, std::string name, WaitingTask task) {
  insert(phase, Entry{order, std::move(name), {}, std::move(task)});
}

void AppLifecycle::insert(AppPhase phase, Entry entry) {
  auto& entries = steps_[phase];
  // After every entry of the same or a lower order: equals keep their registration order.
  auto at = std::upper_bound(entries.begin(), entries.end(), entry.order,
                             [](int value, const Entry& e) { return value < e.order; });
  // With orders 10, 20, 20 present, a new 20 goes last and a 15 goes second.
  entries.insert(at, std::move(entry));
}

std::vector<std::string> AppLifecycle::run(AppPhase phase, const Ran& ran) const {
  std::vector<std::string> names;
  auto it = steps_.find(phase);
  if (it == steps_.end()) return names;
  // Checked before the first task, so a refused phase has run none of its steps.
  for (const auto& entry : it->second)
    if (entry.waiting) throw std::logic_error("the step " + entry.name + " waits, in a phase that cannot wait");
  for (const auto& entry : it->second) {
    entry.task();
    names.push_back(entry.name);
    if (ran) ran(entry.name);
  }
  return names;
}

void AppLifecycle::runThen(AppPhase phase, Ran ran, Task finished) const {
  runFrom(phase, 0, std::move(ran), std::move(finished));
}

// Resumes at index `next`: if step 1 of three waits, its callback calls this again with 2. That
// callback must come exactly once, since without it `finished` never runs and a second call would
// repeat the later steps.
void AppLifecycle::runFrom(AppPhase phase, size_t next, Ran ran, Task finished) const {
  auto it = steps_.find(phase);
  for (; it != steps_.end() && next < it->second.size(); ++next) {
    const Entry& entry = it->second[next];
    if (entry.waiting) {
      // The steps after it run once it is done.
      entry.waiting([this, phase, next, ran, finished, name = entry.name] {
        if (ran) ran(name);
        runFrom(phase, next + 1, ran, finished);
      });
      return;
    }
    entry.task();
    if (ran) ran(entry.name);
  }
  if (finished) finished();
}

void AppOperations::add(std::type_index type, std::string_view name, std::any body, bool valid) {
  // `valid` is taken before an act's body is wrapped, because the wrapper itself is never empty.
  if (!valid) throw std::logic_error("the application operation " + std::string(name) + " is offered without a body");
  if (!bodies_.emplace(type, std::move(body)).second)
    throw std::logic_error("the application operation " + std::string(name) + " is offered twice");
}

void AppOperations::addNeed(std::type_index type, std::string_view name, std::string_view who) {
  if (checked_)
    throw std::logic_error("the application operation " + std::string(name) + " is needed by " + std::string(who) +
                           " after the launch check");
  needs_.push_back(Need{type, std::string(name), std::string(who)});
}

std::vector<std::string> AppOperations::unowned() const {
  std::vector<std::string> out;
  for (const auto& need : needs_)
    if (bodies_.count(need.type) == 0) out.push_back(need.name + " (needed by " + need.who + ")");
  return out;
}

void AppOperations::checkNeeds() {
  // Set before the throw, so a failed check closes the table too.
  checked_ = true;
  auto missing = unowned();
  if (missing.empty()) return;
  std::string message = "operations nobody offers:";
  for (size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : " ") + missing[i];
  throw std::logic_error(message);
}

}  // namespace qv
