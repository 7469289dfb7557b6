#pragma once
// How far a closed notch's wings may reach beside the camera housing without covering
// menu-bar items: status items and the frontmost application's menus.

#include <cstdint>
#include <optional>
#include <vector>

#include "native/base/executor.h"
#include "native/notch/notch_metrics.h"
#include "native/platform/accessibility.h"
#include "native/platform/screens.h"
#include "native/platform/window_list.h"
#include "native/platform/workspace.h"

namespace qv {

class NotchMenuBarProbe {
 public:
  // [left, right] in global x, taken by one menu-bar item.
  struct Span {
    double left = 0;
    double right = 0;
    friend bool operator==(const Span&, const Span&) = default;
  };
  struct Cache {
    int32_t pid = 0;
    Rect frame;
    double at = 0;
    std::vector<Span> spans;
  };
  struct Services {
    Screens* screens = nullptr;
    WindowList* windows = nullptr;
    Accessibility* accessibility = nullptr;
    const Clock& clock;
    Workspace* workspace = nullptr;
    // This application's own process.
    int32_t ownProcess = 0;
  };

  explicit NotchMenuBarProbe(Services services);

  // The wing to use on the display, never more than `desired`.
  double wing(const NotchMetrics& metrics, double desired);
  double wing(const NotchMetrics& metrics, double desired, double now);

  const std::optional<Cache>& cache() const { return cache_; }

  // Menu spans are remembered this long for the same application and display.
  static constexpr double cacheLifetime = 2.0;
  // Space kept between a wing's end and the nearest item.
  static constexpr double gap = 14;

  std::vector<Span> statusItemSpans(const NotchMetrics& metrics) const;
  std::vector<Span> menuSpans(int32_t pid, const NotchMetrics& metrics) const;
  // One width for both sides: the nearest item left or right of the housing decides.
  static double clearWing(double notchLeft, double notchRight, double desired, const std::vector<Span>& spans);

 private:
  Services services_;
  std::optional<Cache> cache_;
};

}  // namespace qv
