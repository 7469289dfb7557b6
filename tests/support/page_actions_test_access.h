#pragma once
// The page actions table's one test peer: whether an action's slot is filled.

#include <string_view>

#include "native/bridge/page_actions.h"

namespace qv {

struct PageActionsTestAccess {
  static bool isSet(const PageActions& actions, std::string_view action) {
    auto it = actions.slots_.find(action);
    return it != actions.slots_.end() && it->second != nullptr;
  }
};

}  // namespace qv
