#pragma once
// Runs a function on an executor from the test's thread and waits for its result. A task the
// executor never runs (refused, or a stalled queue) fails the test instead of hanging it.

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "native/base/executor.h"

namespace qv::test {

template <class F>
auto runOn(Executor& executor, F f) {
  using Result = decltype(f());
  // Shared with the task, so a task run after the wait gave up touches nothing freed.
  auto fn = std::make_shared<F>(std::move(f));
  auto result = std::make_shared<std::promise<Result>>();
  auto future = result->get_future();
  executor.post([fn, result] {
    if constexpr (std::is_void_v<Result>) {
      (*fn)();
      result->set_value();
    } else {
      result->set_value((*fn)());
    }
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("runOn: the executor did not run the task within 60 s");
  return future.get();
}

// An object owned on `executor`'s sequence, as its owner in the program would hold it: made
// anywhere, destroyed there (waiting until it is).
template <class T>
struct DestroyOn {
  Executor* executor;
  void operator()(T* object) const {
    runOn(*executor, [object] { delete object; });
  }
};
template <class T>
using OwnedOn = std::unique_ptr<T, DestroyOn<T>>;
template <class T, class... A>
OwnedOn<T> makeOn(Executor& executor, A&&... args) {
  return OwnedOn<T>(new T(std::forward<A>(args)...), DestroyOn<T>{&executor});
}

}  // namespace qv::test
