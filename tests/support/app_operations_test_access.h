#pragma once
// The operations table's one test peer: whether an operation has an owner yet.

#include <typeinfo>

#include "native/bridge/app_operations.h"

namespace qv {

struct AppOperationsTestAccess {
  template <class Op>
  static bool isOffered(const AppOperations& operations) {
    return operations.bodies_.count(typeid(Op)) != 0;
  }
};

}  // namespace qv
