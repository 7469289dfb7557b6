/*
 * Judges each navigation by its parsed address, its target frame and the two ports; what no rule
 * allows is cancelled. The workspace view has one exact rule and never reaches the later ones.
 */
#include "native/bridge/navigation_policy.h"

#include "native/bridge/page_messages.h"

namespace qv::NavigationRules {

Decision decide(const NavigationAction& action, bool workspace, int64_t port, std::optional<int64_t> previewPort) {
  if (!action.url) return {};
  auto url = parseURL(*action.url);
  bool mainTarget = action.targetFrame && action.targetFrame->isMainFrame;
  bool subTarget = action.targetFrame && !action.targetFrame->isMainFrame;
  bool loopback = url && url->host == "127.0.0.1";
  if (workspace) {
    bool ok =
        url && url->scheme == "http" && loopback && url->port == port && url->path == "/workspace.html" && mainTarget;
    return {ok ? NavigationPolicy::allow : NavigationPolicy::cancel, std::nullopt};
  }
  if (loopback && url->port == port) return {NavigationPolicy::allow, std::nullopt};
  if (subTarget && loopback && previewPort && url->port == *previewPort && url->path.rfind("/preview/", 0) == 0)
    return {NavigationPolicy::allow, std::nullopt};
  // The default policy is cancel, so from here on nothing loads in the view; only a main-frame
  // source gets its http or https address handed on.
  Decision d;
  if (url && action.sourceFrame.isMainFrame && (url->scheme == "https" || url->scheme == "http"))
    d.openExternally = *action.url;
  return d;
}

}  // namespace qv::NavigationRules
