/*
 * Shows a page inside a notch outline and moves both from one outline to the next. update() writes
 * the target into the shape and mask layers at once and lays animation records over it, which the
 * presented functions evaluate for a given time. The page is not stretched along: it gets its new
 * frame at a moment when it is faded out or its size barely changes. Each applied change raises a
 * generation number, and delayed page steps run only while theirs is current.
 */
#include "native/notch/notch_surface.h"

#include <cmath>
#include <numbers>

namespace qv {

namespace {

constexpr double kSettleTolerance = 0.001;

// f may exceed 1, which carries a spring's overshoot past b.
double lerp(double a, double b, double f) { return a + (b - a) * f; }

}  // namespace

// ---- Springs and animations ----

double NotchSpring::settlingDuration() const {
  // A spring that cannot settle gets duration 0, so an animation built on it counts as finished
  // from its begin time.
  if (!(mass > 0) || !(stiffness > 0) || !(damping > 0)) return 0;
  double omega = std::sqrt(stiffness / mass);
  double zeta = damping / (2 * std::sqrt(stiffness * mass));
  // The opening spring has ω = 2π / 0.41 ≈ 15.3 and ζ = 0.84, so the amplitude is about 1.84 and
  // the result ln(1843) / 12.9 ≈ 0.58 s.
  if (zeta < 1) {
    // The motion stays inside the envelope e^(-ζωt) / sqrt(1 - ζ²).
    double amplitude = 1 / std::sqrt(1 - zeta * zeta);
    return std::log(amplitude / kSettleTolerance) / (zeta * omega);
  }
  // Over-damped or critical: the slower rate decides.
  double rate = omega * (zeta - std::sqrt(std::max(0.0, zeta * zeta - 1)));
  return std::log(2 / kSettleTolerance) / rate;
}

double NotchSpring::fraction(double t) const {
  if (t <= 0) return 0;
  if (!(mass > 0) || !(stiffness > 0)) return 1;
  double omega = std::sqrt(stiffness / mass);
  double zeta = damping / (2 * std::sqrt(stiffness * mass));
  if (zeta < 1) {
    double wd = omega * std::sqrt(1 - zeta * zeta);
    return 1 - std::exp(-zeta * omega * t) * (std::cos(wd * t) + zeta * omega / wd * std::sin(wd * t));
  }
  // Critical damping needs its own formula: r1 and r2 would coincide below and the division by r1
  // - r2 would fail.
  if (zeta == 1) return 1 - std::exp(-omega * t) * (1 + omega * t);
  double s = std::sqrt(zeta * zeta - 1);
  double r1 = -omega * (zeta - s), r2 = -omega * (zeta + s);
  // x(t) = 1 + A e^{r1 t} + B e^{r2 t} with x(0) = 0 and x'(0) = 0.
  double a = r2 / (r1 - r2), b = -r1 / (r1 - r2);
  return 1 + a * std::exp(r1 * t) + b * std::exp(r2 * t);
}

double NotchAnimation::fraction(double now) const {
  if (now <= beginTime) return 0;
  // Ends exactly at 1, dropping the small remainder a spring still has at its settling time.
  if (finished(now)) return 1;
  double t = now - beginTime;
  if (spring) return spring->fraction(t);
  return duration > 0 ? t / duration : 1;
}

double NotchAnimation::value(double now) const { return lerp(fromValue, toValue, fraction(now)); }

NotchSilhouette NotchAnimation::path(double now) const {
  // With one end missing the other is shown unchanged; with neither, a default outline.
  if (!fromPath || !toPath) return toPath ? *toPath : (fromPath ? *fromPath : NotchSilhouette{});
  return NotchMotion::interpolate(*fromPath, *toPath, fraction(now));
}

NotchAnimation NotchMotion::spring(const std::string& keyPath, bool opening) {
  double response = opening ? openingResponse : closingResponse;
  double ratio = opening ? openingDamping : closingDamping;
  NotchSpring s;
  s.mass = 1;
  // These values make ω equal 2π / response and the damping ratio ζ equal `ratio`, as fraction()
  // and settlingDuration() derive them.
  s.stiffness = std::pow(2 * std::numbers::pi / response, 2);
  s.damping = 4 * std::numbers::pi * ratio / response;
  NotchAnimation a;
  a.keyPath = keyPath;
  a.spring = s;
  a.duration = s.settlingDuration();
  return a;
}

NotchSilhouette NotchMotion::interpolate(const NotchSilhouette& from, const NotchSilhouette& to, double f) {
  // Starting from a copy of the target gives kind and hiddenAtRest their final values at once; a
  // new measure has to be added below or it will jump too.
  NotchSilhouette s = to;
  s.top = lerp(from.top, to.top, f);
  s.stemX = lerp(from.stemX, to.stemX, f);
  s.stemWidth = lerp(from.stemWidth, to.stemWidth, f);
  s.junction = lerp(from.junction, to.junction, f);
  s.bodyX = lerp(from.bodyX, to.bodyX, f);
  s.width = lerp(from.width, to.width, f);
  s.height = lerp(from.height, to.height, f);
  s.ear = lerp(from.ear, to.ear, f);
  s.fillet = lerp(from.fillet, to.fillet, f);
  s.shoulder = lerp(from.shoulder, to.shoulder, f);
  s.radius = lerp(from.radius, to.radius, f);
  s.wing = lerp(from.wing, to.wing, f);
  return s;
}

// ---- Layers ----

const NotchAnimation* NotchLayer::animation(const std::string& key) const {
  auto it = animations.find(key);
  return it == animations.end() ? nullptr : &it->second;
}

std::optional<NotchSilhouette> NotchLayer::presentedPath(double now) const {
  // Finished records stay in the map until replaced or cleared, so the end time has to be checked
  // before using one.
  if (auto* a = animation("morph"); a && !a->finished(now)) return a->path(now);
  return path;
}

std::optional<NotchSilhouette> NotchLayer::presentedShadowPath(double now) const {
  if (auto* a = animation("shadowMorph"); a && !a->finished(now)) return a->path(now);
  return shadowPath;
}

double NotchLayer::presentedOpacity(double now) const {
  if (auto* a = animation("fade"); a && !a->finished(now)) return a->value(now);
  return opacity;
}

double NotchLayer::presentedShadowOpacity(double now) const {
  if (auto* a = animation("shadowFade"); a && !a->finished(now)) return a->value(now);
  return shadowOpacity;
}

NotchShapeView::NotchShapeView(Rect frame) : View(frame) {
  shape.fill = Color::black();
  shape.shadowOpacity = 0;
  shape.shadowRadius = 5.7;
  shape.shadowOffset = Point{0, -3.2};
}

bool NotchClipView::hitTest(Point p) const {
  // Before the first update() there is no outline, and no point reaches the page.
  if (!hitPath) return false;
  Point local{p.x - frame().x(), p.y - frame().y()};
  return hitPath->contains(local, FillRule::nonZero);
}

// ---- Surface ----

NotchSurface::NotchSurface(std::shared_ptr<WebView> web, Services services)
    : services_(services),
      web_(std::move(web)),
      shapeView_(std::make_shared<NotchShapeView>()),
      clipView_(std::make_shared<NotchClipView>()) {
  panel_ = services_.windows.makePanel(Rect(), PanelStyle{true, true, false});
  panel_->setLevel(24 + 3);  // above the menu bar
  panel_->setOpaque(false);
  panel_->setClearBackground(true);
  panel_->setHasShadow(false);  // the outline's shadow is the shape layer's
  panel_->setHidesOnDeactivate(false);
  panel_->setMovable(false);
  // Starts click-through; trackPointer() and makeKey() turn mouse events on.
  panel_->setIgnoresMouseEvents(true);
  panel_->setAcceptsMouseMovedEvents(true);
  CollectionBehavior behavior;
  behavior.canJoinAllSpaces = true;
  behavior.stationary = true;
  behavior.ignoresCycle = true;
  behavior.fullScreenAuxiliary = true;
  panel_->setCollectionBehavior(behavior);

  auto content = std::make_shared<View>(Rect());
  shapeView_->setAutoresizingMask(View::flexibleWidth | View::flexibleHeight);
  clipView_->setAutoresizingMask(View::flexibleWidth | View::flexibleHeight);
  // The clip view is added after the shape view, so the page lies over the black outline.
  content->addSubview(shapeView_);
  content->addSubview(clipView_);
  clipView_->addSubview(web_);
  panel_->setContentView(content);
}

void NotchSurface::show() { panel_->orderFrontRegardless(); }

void NotchSurface::hide() {
  // releaseKey() may bring a visible panel back to the front, so the orderOut below has to come
  // after it.
  releaseKey();
  panel_->orderOut();
  panel_->setIgnoresMouseEvents(true);
}

void NotchSurface::releaseKey() {
  if (!panel_->isKeyWindow()) return;
  bool wasVisible = panel_->isVisible();
  // Ordering the window out is what takes key status away; it returns without asking for it again.
  panel_->orderOut();
  if (wasVisible) panel_->orderFrontRegardless();
}

void NotchSurface::makeKey() {
  panel_->setIgnoresMouseEvents(false);
  panel_->makeKeyAndOrderFront();
}

bool NotchSurface::contains(Point p) const {
  if (!panel_->isVisible() || !silhouette_ || !metrics_) return false;
  const NotchSilhouette& s = *silhouette_;
  if (s.kind != NotchSilhouette::Kind::closed) return s.contains(p);
  // A closed outline takes the pointer only over the housing's width, not over its wings, and not
  // at all on a display without a housing.
  if (!metrics_->hasNotch || s.hiddenAtRest) return false;
  if (p.y > s.top) return false;
  Rect notch(metrics_->frame.midX() - metrics_->notchWidth / 2, s.top - s.height, metrics_->notchWidth, s.height + 1);
  return notch.contains(p);
}

bool NotchSurface::trackPointer(Point p) {
  bool inside = contains(p);
  // Equal values mean the panel's setting is the opposite of what is needed, so it is written only
  // on a change.
  if (panel_->ignoresMouseEvents() == inside) panel_->setIgnoresMouseEvents(!inside);
  return inside;
}

double NotchSurface::backingScale(const NotchMetrics& metrics) const {
  if (!services_.screens) return 1;
  // The display is recognised by an exactly equal frame; without a match the scale is 1.
  for (const auto& screen : services_.screens->screens())
    if (screen.frame == metrics.frame) return screen.backingScale;
  return 1;
}

double NotchSurface::webAlpha(double now) const {
  // Testing for the end first also covers a zero duration, so the division below never sees one. A
  // fade from 1 to 0 over 0.08 s stands at 0.5 after 0.04 s.
  if (webFade_.duration <= 0 || now >= webFade_.begin + webFade_.duration) return webFade_.to;
  if (now <= webFade_.begin) return webFade_.from;
  return lerp(webFade_.from, webFade_.to, (now - webFade_.begin) / webFade_.duration);
}

void NotchSurface::fadeWeb(double to, double duration) {
  double now = services_.clock.uptime();
  // Starts from the alpha on screen now, so interrupting a fade causes no jump.
  webFade_ = Fade{webAlpha(now), to, now, duration};
}

void NotchSurface::callLayout(const NotchSilhouette& silhouette, const NotchMetrics& metrics) {
  if (onLayout) onLayout(silhouette, metrics);
}

void NotchSurface::update(const NotchSilhouette& silhouette, const NotchMetrics& metrics, bool animated) {
  std::optional<NotchSilhouette> previous = silhouette_;
  bool displayChanged = panel_->frame() != metrics.frame;
  // A repeated request leaves running animations and the generation alone but still reports the
  // layout.
  if (silhouette_ == silhouette && metrics_ == metrics && !displayChanged) {
    callLayout(silhouette, metrics);
    return;
  }
  silhouette_ = silhouette;
  metrics_ = metrics;
  // Makes page steps still waiting from earlier updates stale, whether or not this one morphs.
  int generation = ++generation_;

  NotchLayer& shape = shapeView_->shape;
  NotchLayer& mask = clipView_->mask;
  if (displayChanged) {
    panel_->setFrame(metrics.frame, false);
    mask.frame = Rect(0, 0, metrics.frame.width(), metrics.frame.height());
  }
  Point origin = metrics.frame.origin;
  // Layers and views use panel coordinates, so the display's origin is taken off the global
  // outline.
  Path path = silhouette.path(origin);
  Rect body = silhouette.body().offsetBy(-origin.x, -origin.y);
  // Hits follow the target outline from the start of a morph, not the shape on screen.
  clipView_->hitPath = path;
  double scale = backingScale(metrics);
  bool reduceMotion = services_.systemEvents && services_.systemEvents->reduceMotion();
  double opacity = silhouette.hiddenAtRest ? 0 : 1;
  double shadowOpacity = silhouette.kind == NotchSilhouette::Kind::sheet ? 0.2f : 0.0f;
  double now = services_.clock.uptime();

  // Morphing needs an earlier outline on the same display frame and a visible panel; otherwise
  // everything jumps to its final state.
  bool morph = animated && !reduceMotion && !displayChanged && previous && panel_->isVisible();
  if (!morph) {
    for (NotchLayer* layer : {&shape, &mask}) {
      // Leftover records would hide the new model values until they ran out.
      layer->animations.clear();
      layer->path = silhouette;
      layer->origin = origin;
      layer->contentsScale = scale;
      layer->opacity = opacity;
    }
    shape.shadowPath = silhouette;
    shape.shadowOpacity = shadowOpacity;
    shape.fill = Color::black();
    web_->setFrame(body);
    webFade_ = Fade{1, 1, now, 0};
    callLayout(silhouette, metrics);
    return;
  }

  // Compares areas with a margin of one: from 200 × 32 = 6400 the new area must exceed 6401 to
  // count as opening. Equal areas use the closing spring.
  bool opening = previous->width * previous->height + 1 < silhouette.width * silhouette.height;
  NotchAnimation spring = NotchMotion::spring("path", opening);
  spring.beginTime = now;
  for (NotchLayer* layer : {&shape, &mask}) {
    NotchAnimation a = spring;
    // Read before path and the "morph" record are overwritten, so an interrupted morph continues
    // from the outline on screen.
    a.fromPath = layer->presentedPath(now).value_or(silhouette);
    a.toPath = silhouette;
    layer->path = silhouette;
    layer->origin = origin;
    layer->contentsScale = scale;
    layer->animations["morph"] = a;
  }
  NotchAnimation shadow = spring;
  shadow.keyPath = "shadowPath";
  shadow.fromPath = shape.presentedShadowPath(now).value_or(silhouette);
  shadow.toPath = silhouette;
  shape.shadowPath = silhouette;
  shape.animations["shadowMorph"] = shadow;
  // Compared with the model value, which already holds the target, so a fade heading there is not
  // restarted.
  if (shape.shadowOpacity != shadowOpacity) {
    NotchAnimation fade;
    fade.keyPath = "shadowOpacity";
    fade.beginTime = now;
    fade.duration = 0.25;
    fade.fromValue = shape.presentedShadowOpacity(now);
    fade.toValue = shadowOpacity;
    shape.shadowOpacity = shadowOpacity;
    shape.animations["shadowFade"] = fade;
  }
  for (NotchLayer* layer : {&shape, &mask}) {
    if (layer->opacity == opacity) continue;
    NotchAnimation fade;
    fade.keyPath = "opacity";
    fade.beginTime = now;
    fade.duration = 0.18;
    fade.fromValue = layer->presentedOpacity(now);
    fade.toValue = opacity;
    layer->opacity = opacity;
    layer->animations["fade"] = fade;
  }

  Rect current = web_->frame();
  // Only the size matters: a page that merely moves, or changes by less than a point, is placed at
  // once without fading out.
  bool stable = std::abs(body.width() - current.width()) < 1 && std::abs(body.height() - current.height()) < 1;
  if (stable) {
    web_->setFrame(body);
    // An earlier closing step may have left the page faded or fading; its delayed fade-in is now
    // stale, so it is brought back here.
    if (webAlpha(now) < 1 || webFade_.to < 1) fadeWeb(1, 0.14);
    callLayout(silhouette, metrics);
  } else if (opening) {
    // The page gets its full size at once while invisible, so it can lay out before the fade-in
    // 0.05 s later; the growing mask uncovers it.
    web_->setFrame(body);
    webFade_ = Fade{0, 0, now, 0};
    callLayout(silhouette, metrics);
    services_.main.postAfter(0.05, anchor_.bind([this, generation] {
      if (generation_ == generation) fadeWeb(1, 0.2);
    }));
  } else {
    fadeWeb(0, 0.08);
    // The closing spring lasts about 0.50 s, so the page changes size after roughly 0.27 s, well
    // after its 0.08 s fade-out.
    double wait = spring.duration * 0.55;
    services_.main.postAfter(wait, anchor_.bind([this, generation, body, silhouette, metrics] {
      // A newer update has set its own frame and fade, which this step would overwrite.
      if (generation_ != generation) return;
      web_->setFrame(body);
      callLayout(silhouette, metrics);
      fadeWeb(1, 0.14);
    }));
  }
}

}  // namespace qv
