#include <algorithm>
#include <stdexcept>

#include "native/base/json.h"
#include "native/bridge/app_host.h"

namespace qv {

void AppLifecycle::add(AppStep step, std::string name, Task task, int order) {
  auto& entries = steps_[step];
  // After every entry of the same or a lower order: equals keep their registration order.
  auto at = std::upper_bound(entries.begin(), entries.end(), order,
                             [](int value, const Entry& entry) { return value < entry.order; });
  entries.insert(at, Entry{order, std::move(name), std::move(task)});
}

std::vector<std::string> AppLifecycle::run(AppStep step) const {
  std::vector<std::string> ran;
  auto it = steps_.find(step);
  if (it == steps_.end()) return ran;
  for (const auto& entry : it->second) {
    entry.task();
    ran.push_back(entry.name);
  }
  return ran;
}

void AppOperations::offer(AppOperation operation, Body body) {
  if (!body) throw std::logic_error("an application operation is offered without a body");
  offerQuery(operation, [body = std::move(body)](const Json& arguments) {
    body(arguments);
    return Json();
  });
}

void AppOperations::offerQuery(AppOperation operation, Query query) {
  if (!query || !bodies_.emplace(operation, std::move(query)).second)
    throw std::logic_error("an application operation is offered twice");
}

bool AppOperations::perform(AppOperation operation, const Json& arguments) const {
  return ask(operation, arguments).has_value();
}

std::optional<Json> AppOperations::ask(AppOperation operation, const Json& arguments) const {
  auto it = bodies_.find(operation);
  if (it == bodies_.end()) return std::nullopt;
  return it->second(arguments);
}

bool AppOperations::perform(AppOperation operation) const { return perform(operation, Json::object()); }

std::optional<Json> AppOperations::ask(AppOperation operation) const { return ask(operation, Json::object()); }

bool AppOperations::askBool(AppOperation operation, bool fallback) const {
  auto answer = ask(operation);
  return answer && answer->is_boolean() ? answer->get<bool>() : fallback;
}

}  // namespace qv
