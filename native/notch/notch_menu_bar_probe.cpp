/*
 * Collects the horizontal spans that menu-bar items occupy on one display and shrinks the wanted
 * wing until it clears the nearest of them. Status items come from the window list at each call,
 * while the frontmost application's menus come through accessibility and are held in a one-entry
 * cache.
 */
#include "native/notch/notch_menu_bar_probe.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv {

NotchMenuBarProbe::NotchMenuBarProbe(Services services) : services_(std::move(services)) {}

double NotchMenuBarProbe::wing(const NotchMetrics& metrics, double desired) {
  return wing(metrics, desired, services_.clock.now());
}

double NotchMenuBarProbe::wing(const NotchMetrics& metrics, double desired, double now) {
  // With no housing, or no space reserved for a menu bar, the wanted wing is returned without
  // looking for items.
  if (!metrics.hasNotch || !metrics.menuBarReserved) return desired;
  std::vector<Span> spans = statusItemSpans(metrics);
  std::optional<int32_t> front;
  if (services_.workspace)
    if (auto app = services_.workspace->frontmostApplication()) front = app->pid;
  // Menus count only with accessibility trust and another process in front; otherwise status items
  // alone limit the wing.
  if (services_.accessibility && services_.accessibility->isTrusted() && front && *front != services_.ownProcess) {
    if (cache_ && cache_->pid == *front && cache_->frame == metrics.frame && now - cache_->at < cacheLifetime) {
      spans.insert(spans.end(), cache_->spans.begin(), cache_->spans.end());
    } else {
      std::vector<Span> m = menuSpans(*front, metrics);
      // An empty result is cached too, so an application that yields no menus is not asked again,
      // with blocking reads, until the entry expires.
      cache_ = Cache{*front, metrics.frame, now, m};
      spans.insert(spans.end(), m.begin(), m.end());
    }
  }
  double notchLeft = metrics.frame.midX() - metrics.notchWidth / 2;
  double notchRight = metrics.frame.midX() + metrics.notchWidth / 2;
  return clearWing(notchLeft, notchRight, desired, spans);
}

std::vector<NotchMenuBarProbe::Span> NotchMenuBarProbe::statusItemSpans(const NotchMetrics& metrics) const {
  if (!services_.screens || !services_.windows) return {};
  auto screens = services_.screens->screens();
  if (screens.empty()) return {};
  double primaryTop = screens.front().frame.maxY();
  auto windows = services_.windows->onScreenWindows(true);
  if (!windows) return {};
  // The display's top edge in window-list coordinates (y downwards from the primary's top).
  double topY = primaryTop - metrics.frame.maxY();
  int statusLevel = services_.windows->statusWindowLevel();
  std::vector<Span> spans;
  for (const auto& w : *windows) {
    if (w.layer != statusLevel || !w.bounds) continue;
    double x = w.bounds->x(), y = w.bounds->y(), width = w.bounds->width(), height = w.bounds->height();
    if (!(width > 0 && width < 400)) continue;
    if (!(height <= metrics.band + 2)) continue;
    if (!(std::abs(y - topY) <= 2)) continue;
    // Keeps windows that overlap this display horizontally, even partly.
    if (!(x < metrics.frame.maxX() && metrics.frame.minX() < x + width)) continue;
    spans.push_back({x, x + width});
  }
  return spans;
}

std::vector<NotchMenuBarProbe::Span> NotchMenuBarProbe::menuSpans(int32_t pid, const NotchMetrics& metrics) const {
  Accessibility* ax = services_.accessibility;
  if (!ax) return {};
  double primaryTop = metrics.frame.maxY();
  if (services_.screens) {
    auto screens = services_.screens->screens();
    if (!screens.empty()) primaryTop = screens.front().frame.maxY();
  }
  AXElement app = ax->applicationElement(pid);
  if (!app) return {};
  // Reads block on the other application; keep them short.
  ax->setMessagingTimeout(app, 0.05);
  auto menuBar = ax->copyAttributeAs<AXElement>(app, AXAttribute::menuBar);
  if (!menuBar || !*menuBar) return {};
  ax->setMessagingTimeout(*menuBar, 0.05);
  auto children = ax->copyAttributeAs<std::vector<AXElement>>(*menuBar, AXAttribute::children);
  if (!children) return {};
  std::vector<Span> spans;
  for (const auto& child : *children) {
    ax->setMessagingTimeout(child, 0.05);
    auto position = ax->copyAttributeAs<Point>(child, AXAttribute::position);
    if (!position) continue;
    auto size = ax->copyAttributeAs<Size>(child, AXAttribute::size);
    if (!size) continue;
    double x = position->x, y = position->y, width = size->width;
    if (!(width > 0)) continue;
    // Position counts y downwards, so primaryTop - y gives the global y; items more than two
    // points from this display's top edge are dropped.
    if (!(std::abs(primaryTop - y - metrics.frame.maxY()) <= 2)) continue;
    if (!(x < metrics.frame.maxX() && metrics.frame.minX() < x + width)) continue;
    spans.push_back({x, x + width});
  }
  return spans;
}

// For a housing from 700 to 890 and 35.5 wanted, an item ending at 660 leaves 700 - 660 - 14 = 26.
// Another starting at 900 would leave -4, which is raised to 0 and decides both sides.
double NotchMenuBarProbe::clearWing(double notchLeft, double notchRight, double desired,
                                    const std::vector<Span>& spans) {
  double wing = desired;
  for (const auto& s : spans) {
    // One point of overlap with the housing is tolerated; a span reaching further in belongs to
    // neither side and is ignored.
    if (s.right <= notchLeft + 1) {
      wing = std::min(wing, std::max(0.0, notchLeft - s.right - gap));
    } else if (s.left >= notchRight - 1) {
      wing = std::min(wing, std::max(0.0, s.left - notchRight - gap));
    }
  }
  return wing;
}

}  // namespace qv
