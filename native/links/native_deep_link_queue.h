#pragma once
// Links wait here until the local backend answers; the sign-in completion's retry plan.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "native/links/native_deep_link.h"

namespace qv {

// Not ready: links wait, at most `limit` of them (later ones are dropped). Ready (for good,
// once markReady is called): links pass straight through.
struct NativeDeepLinkQueue {
  static constexpr size_t limit = 10;

  bool ready = false;
  std::vector<NativeDeepLink> pending;

  // The links to handle now: the given one alone when ready, else none.
  std::vector<NativeDeepLink> receive(NativeDeepLink link);
  // Makes the queue ready and hands out the waiting links, oldest first.
  std::vector<NativeDeepLink> markReady();
};

namespace NativeCallbackRetry {

inline constexpr std::array<double, 5> delays{1, 2, 4, 8, 15};

// Seconds to wait before sending the completion again after send number `attempt` (the first
// send is 0) failed with `errorCode`; nothing when no further send is to be made.
std::optional<double> delay(std::optional<std::string_view> errorCode, int attempt);

}  // namespace NativeCallbackRetry

}  // namespace qv
