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

}  // namespace qv
