#pragma once
// The operations table's one test peer: whether an operation has an owner yet, and calls
// made without a declaration (test::perform and test::ask in recorded_operations.h).

#include <optional>
#include <typeinfo>

#include "native/bridge/app_operations.h"

namespace qv {

struct AppOperationsTestAccess {
  template <class Op>
  static bool isOffered(const AppOperations& operations) {
    return operations.bodies_.count(typeid(Op)) != 0;
  }
  template <AppAct Op>
  static bool perform(const AppOperations& operations, const Op& arguments) {
    return operations.perform(arguments);
  }
  template <AppQuestion Op>
  static std::optional<typename Op::Answer> ask(const AppOperations& operations, const Op& arguments) {
    return operations.ask(arguments);
  }
};

}  // namespace qv
