#include <stdexcept>

#include "native/bridge/app_host.h"

namespace qv {

void AppLifecycle::add(AppStep step, std::string name, Task task) {
  steps_[step].emplace_back(std::move(name), std::move(task));
}

std::vector<std::string> AppLifecycle::run(AppStep step) const {
  std::vector<std::string> ran;
  auto it = steps_.find(step);
  if (it == steps_.end()) return ran;
  for (const auto& [name, task] : it->second) {
    task();
    ran.push_back(name);
  }
  return ran;
}

void AppOperations::offer(AppOperation operation, Body body) {
  if (!body || !bodies_.emplace(operation, std::move(body)).second)
    throw std::logic_error("an application operation is offered twice");
}

bool AppOperations::perform(AppOperation operation, const Json& arguments) const {
  auto it = bodies_.find(operation);
  if (it == bodies_.end()) return false;
  it->second(arguments);
  return true;
}

}  // namespace qv
