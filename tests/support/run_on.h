#pragma once
// Runs a function on an executor from the test's thread and waits for its result.

#include <future>
#include <type_traits>

#include "native/base/executor.h"

namespace qv::test {

template <class F>
auto runOn(Executor& executor, F f) {
  std::promise<decltype(f())> result;
  executor.post([&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      result.set_value();
    } else {
      result.set_value(f());
    }
  });
  return result.get_future().get();
}

}  // namespace qv::test
