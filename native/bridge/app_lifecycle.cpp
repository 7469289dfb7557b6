#include <algorithm>
#include <stdexcept>

#include "native/base/json.h"
#include "native/bridge/app_host.h"

namespace qv {

void AppLifecycle::add(AppPhase phase, int order, std::string name, Task task) {
  auto& entries = steps_[phase];
  // After every entry of the same or a lower order: equals keep their registration order.
  auto at = std::upper_bound(entries.begin(), entries.end(), order,
                             [](int value, const Entry& entry) { return value < entry.order; });
  entries.insert(at, Entry{order, std::move(name), std::move(task)});
}

std::vector<std::string> AppLifecycle::run(AppPhase phase, const std::function<void(const std::string&)>& ran) const {
  std::vector<std::string> names;
  auto it = steps_.find(phase);
  if (it == steps_.end()) return names;
  for (const auto& entry : it->second) {
    entry.task();
    names.push_back(entry.name);
    if (ran) ran(entry.name);
  }
  return names;
}

void AppOperations::add(std::type_index type, std::string_view name, std::any body, bool valid) {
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
  checked_ = true;
  auto missing = unowned();
  if (missing.empty()) return;
  std::string message = "operations nobody offers:";
  for (size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : " ") + missing[i];
  throw std::logic_error(message);
}

}  // namespace qv
