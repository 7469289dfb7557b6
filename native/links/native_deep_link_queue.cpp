/*
 * Holds early links until markReady, passes later ones straight through, and looks up the wait
 * before a failed sign-in completion is sent again.
 */
#include "native/links/native_deep_link_queue.h"

namespace qv {

std::vector<NativeDeepLink> NativeDeepLinkQueue::receive(NativeDeepLink link) {
  if (ready) return {std::move(link)};
  if (pending.size() < limit) pending.push_back(std::move(link));
  return {};
}

std::vector<NativeDeepLink> NativeDeepLinkQueue::markReady() {
  ready = true;
  std::vector<NativeDeepLink> out = std::move(pending);
  pending.clear();
  return out;
}

std::optional<double> NativeCallbackRetry::delay(std::optional<std::string_view> errorCode, int attempt) {
  if (!errorCode) return std::nullopt;
  if (*errorCode != "needs_sign_in" && *errorCode != "unreachable") return std::nullopt;
  // Attempts 0 to 4 wait 1, 2, 4, 8 and 15 seconds; attempt 5 ends the retries.
  if (attempt < 0 || attempt >= static_cast<int>(delays.size())) return std::nullopt;
  return delays[static_cast<size_t>(attempt)];
}

}  // namespace qv
