#pragma once
// The window that shows one backend page inside a notch outline at the top centre of a
// display: a borderless, click-through panel covering the display, a black outline drawn by a
// shape layer, and the page clipped to that outline. Changes of outline morph with springs.
// Animations are records with a begin time on the clock's uptime, so what the screen shows
// at any moment is a pure function of that time (`presentedPath`, `presentedOpacity`, ...).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "native/base/executor.h"
#include "native/notch/notch_metrics.h"
#include "native/notch/notch_silhouette.h"
#include "native/platform/canvas.h"
#include "native/platform/screens.h"
#include "native/platform/system_events.h"
#include "native/platform/web_view.h"
#include "native/platform/windows.h"

namespace qv {

// A damped spring from 0 to 1 with no initial velocity.
struct NotchSpring {
  double mass = 1;
  double stiffness = 0;
  double damping = 0;
  // The time after which the spring stays within 0.1 % of its target.
  double settlingDuration() const;
  // The spring's fraction of the way at `t` seconds after it began (may pass 1).
  double fraction(double t) const;
};

// One running animation of a layer property. Path animations morph between two outlines
// (global outlines drawn at `origin`); scalar ones between two numbers.
struct NotchAnimation {
  std::string keyPath;
  double beginTime = 0;  // uptime
  double duration = 0;
  std::optional<NotchSpring> spring;  // none: linear over `duration`
  double fromValue = 0;
  double toValue = 0;
  std::optional<NotchSilhouette> fromPath;
  std::optional<NotchSilhouette> toPath;

  // 0 before the begin, the spring's (or linear) fraction during, 1 once finished.
  double fraction(double now) const;
  bool finished(double now) const { return now >= beginTime + duration; }
  double value(double now) const;
  NotchSilhouette path(double now) const;
};

namespace NotchMotion {
inline constexpr double openingResponse = 0.41, openingDamping = 0.84;
inline constexpr double closingResponse = 0.36, closingDamping = 0.88;
// A spring animation of `keyPath`: mass 1, stiffness (2π / response)², damping
// 4π × ratio / response, lasting its own settling duration.
NotchAnimation spring(const std::string& keyPath, bool opening);
// Linear interpolation of every measure of two outlines; the kind is the target's.
NotchSilhouette interpolate(const NotchSilhouette& from, const NotchSilhouette& to, double fraction);
}  // namespace NotchMotion

// The model state of one shape layer (the outline, or the page's mask) and its animations.
struct NotchLayer {
  std::optional<NotchSilhouette> path;  // drawn at `origin`
  Point origin;
  double opacity = 1;
  double contentsScale = 1;
  Color fill = Color::black();
  double shadowOpacity = 0;
  double shadowRadius = 0;
  Point shadowOffset;
  std::optional<NotchSilhouette> shadowPath;
  Rect frame;
  std::map<std::string, NotchAnimation> animations;  // by key

  // The values on screen at `now`: a running animation's, else the model's.
  std::optional<NotchSilhouette> presentedPath(double now) const;
  double presentedOpacity(double now) const;
  double presentedShadowOpacity(double now) const;
  std::optional<NotchSilhouette> presentedShadowPath(double now) const;
  const NotchAnimation* animation(const std::string& key) const;
};

// Draws the outline; never takes a click.
class NotchShapeView final : public View {
 public:
  explicit NotchShapeView(Rect frame = {});
  NotchLayer shape;
};

// Clips the page to the outline and refuses hits outside it.
class NotchClipView final : public View {
 public:
  explicit NotchClipView(Rect frame = {}) : View(frame) {}
  NotchLayer mask;
  std::optional<Path> hitPath;  // in the view's coordinates
  // Whether a point in the superview's coordinates reaches the page.
  bool hitTest(Point pointInSuperview) const;
};

class NotchSurface {
 public:
  struct Services {
    WindowSystem& windows;
    Executor& main;
    const Clock& clock;
    Screens* screens = nullptr;            // backing scale of the display; 1 without
    SystemEvents* systemEvents = nullptr;  // reduce motion; off without
  };
  using Layout = std::function<void(const NotchSilhouette&, const NotchMetrics&)>;

  // Builds the panel around the owner's web view; the panel is not shown.
  NotchSurface(std::shared_ptr<WebView> web, Services services);
  NotchSurface(const NotchSurface&) = delete;
  NotchSurface& operator=(const NotchSurface&) = delete;

  Panel& panel() const { return *panel_; }
  WebView& web() const { return *web_; }
  bool isVisible() const { return panel_->isVisible(); }
  bool isKey() const { return panel_->isKeyWindow(); }

  // To the front without activating the application.
  void show();
  // Gives up key status, orders out and lets the mouse through.
  void hide();
  // Loses key status but stays on screen.
  void releaseKey();
  // Takes mouse events and becomes the key window.
  void makeKey();
  // Whether the point (global) lies in the live outline.
  bool contains(Point p) const;
  // Takes mouse events exactly while the pointer is inside; returns whether it is.
  bool trackPointer(Point p);
  // Applies an outline on a display, morphing when it may.
  void update(const NotchSilhouette& silhouette, const NotchMetrics& metrics, bool animated);

  // Told when the page has its final frame for an outline.
  Layout onLayout;

  const std::optional<NotchSilhouette>& silhouette() const { return silhouette_; }
  const std::optional<NotchMetrics>& metrics() const { return metrics_; }
  int generation() const { return generation_; }
  // The page's alpha on screen at `now` (uptime).
  double webAlpha(double now) const;

 private:
  struct Fade {
    double from = 1;
    double to = 1;
    double begin = 0;
    double duration = 0;
  };
  void fadeWeb(double to, double duration);
  void callLayout(const NotchSilhouette& silhouette, const NotchMetrics& metrics);
  double backingScale(const NotchMetrics& metrics) const;

  Services services_;
  std::shared_ptr<Panel> panel_;
  std::shared_ptr<WebView> web_;
  std::shared_ptr<NotchShapeView> shapeView_;
  std::shared_ptr<NotchClipView> clipView_;
  std::optional<NotchSilhouette> silhouette_;
  std::optional<NotchMetrics> metrics_;
  int generation_ = 0;
  Fade webFade_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
