#include "native/companion/tovik_palette.h"

#include <cmath>
#include <utility>

#include "native/base/json.h"

namespace qv {

TovikCompanionMode tovikCompanionMode(std::string_view status) {
  if (status == "listening") return TovikCompanionMode::listening;
  if (status == "connecting" || status == "thinking" || status == "analysis") return TovikCompanionMode::thinking;
  if (status == "speaking") return TovikCompanionMode::speaking;
  return TovikCompanionMode::idle;
}

bool animates(TovikCompanionMode mode) {
  return mode == TovikCompanionMode::listening || mode == TovikCompanionMode::thinking;
}

namespace TovikPalette {

std::optional<uint32_t> rgb(std::string_view id) {
  static constexpr std::pair<std::string_view, uint32_t> colors[] = {
      {"purple", 0xB099FF}, {"blue", 0x8BCBFF}, {"mint", 0x8BDCC1},
      {"coral", 0xFFA895},  {"gold", 0xF0CD79}, {"pink", 0xF2A6D4},
  };
  for (const auto& [name, value] : colors)
    if (name == id) return value;
  return std::nullopt;
}

std::string normalized(const std::optional<std::string>& id) {
  if (id && rgb(*id)) return *id;
  return std::string(defaultID);
}

Color color(const std::string& id) {
  uint32_t value = *rgb(normalized(id));
  return Color{((value >> 16) & 255) / 255.0, ((value >> 8) & 255) / 255.0, (value & 255) / 255.0, 1};
}

}  // namespace TovikPalette

std::string TovikColorPreference::colorID() const { return TovikPalette::normalized(storage->string(key)); }

bool TovikColorPreference::select(const std::string& id) const {
  if (!TovikPalette::rgb(id)) return false;
  storage->set(Json(id), key);
  return true;
}

void TovikCursorView::setStatus(std::string status) {
  status_ = std::move(status);
  needsDisplay_ = true;
}

void TovikCursorView::setColorID(std::string id) {
  colorID_ = std::move(id);
  needsDisplay_ = true;
}

void TovikCursorView::setPhase(double phase) {
  phase_ = phase;
  if (!reduceMotion_ && animates(tovikCompanionMode(status_))) needsDisplay_ = true;
}

Path TovikCursorView::outline() {
  Path p;
  p.moveTo({8, 41});
  p.curveTo({8, 44}, {11, 45}, {13, 44});
  p.lineTo({37, 25});
  p.curveTo({40, 23}, {39, 20}, {36, 20});
  p.lineTo({26, 19});
  p.lineTo({30, 8});
  p.curveTo({31, 5}, {29, 3}, {26, 3});
  p.curveTo({24, 3}, {23, 4}, {22, 6});
  p.lineTo({18, 17});
  p.lineTo({11, 11});
  p.curveTo({8, 9}, {5, 11}, {6, 14});
  p.closePath();
  return p;
}

namespace {

// Maps drawing coordinates onto the canvas: the drawing bounds fill the view's frame.
struct CursorTransform {
  double sx = 1, sy = 1, ox = 0, oy = 0;
  Point operator()(Point p) const { return {(p.x - ox) * sx, (p.y - oy) * sy}; }
};

Path transformed(const Path& path, const CursorTransform& t) {
  Path out;
  for (const auto& e : path.elements()) {
    switch (e.op) {
      case Path::Op::move:
        out.moveTo(t(e.to));
        break;
      case Path::Op::line:
        out.lineTo(t(e.to));
        break;
      case Path::Op::quad:
        out.quadTo(t(e.control1), t(e.to));
        break;
      case Path::Op::cubic:
        out.curveTo(t(e.control1), t(e.control2), t(e.to));
        break;
      case Path::Op::close:
        out.closePath();
        break;
    }
  }
  return out;
}

Path ovalPath(Rect r) {
  Path p;
  p.addOval(r);
  return p;
}

Path roundedPath(Rect r, double radius) {
  Path p;
  p.addRoundedRect(r, radius, radius);
  return p;
}

}  // namespace

void TovikCursorView::draw(Canvas& canvas) {
  needsDisplay_ = false;
  Rect b = bounds_;
  if (b.isEmpty()) return;
  CursorTransform t{frame().width() / b.width(), frame().height() / b.height(), b.x(), b.y()};
  Color tint = TovikPalette::color(colorID_);
  Path figure = transformed(outline(), t);

  // The shadow falls under the fill only.
  canvas.setFillColor(Color::black(0.2));
  canvas.fill(transformed(outline(), CursorTransform{t.sx, t.sy, t.ox, t.oy + 1}));
  canvas.setFillColor(tint);
  canvas.fill(figure);
  canvas.setStrokeColor(Color::white(0.9));
  canvas.setLineWidth(1.5 * t.sx);
  canvas.stroke(figure);

  canvas.setFillColor(Color{0.13, 0.13, 0.13, 1});
  canvas.fill(transformed(ovalPath(Rect(14, 26, 3, 4)), t));
  canvas.fill(transformed(ovalPath(Rect(23, 26, 3, 4)), t));
  if (status_ == "listening" || status_ == "speaking") {
    canvas.setFillColor(Color::white());
    canvas.fill(transformed(ovalPath(Rect(18, 19, 4, 3)), t));
  }

  TovikCompanionMode mode = tovikCompanionMode(status_);
  if (mode == TovikCompanionMode::idle || b.width() < 76) return;
  Rect badge(44, 16, 32, 20);
  canvas.setFillColor(Color{0.1, 0.1, 0.1, 0.92});
  canvas.fill(transformed(roundedPath(badge, 10), t));
  canvas.setFillColor(tint);
  canvas.setStrokeColor(tint);
  switch (mode) {
    case TovikCompanionMode::listening: {
      static constexpr double still[] = {5, 9, 12, 9, 5};
      for (int i = 0; i < 5; ++i) {
        double h = reduceMotion_ ? still[i] : 4 + 9 * std::fabs(std::sin(phase_ * 7 + i * 0.9));
        canvas.fill(transformed(roundedPath(Rect(badge.minX() + 7 + 4 * i, badge.midY() - h / 2, 2, h), 1), t));
      }
      break;
    }
    case TovikCompanionMode::thinking:
      if (reduceMotion_) {
        for (int i = 0; i < 3; ++i)
          canvas.fill(transformed(ovalPath(Rect(badge.minX() + 9 + 5.5 * i, badge.midY() - 1.5, 3, 3)), t));
      } else {
        double a = std::fmod(phase_ * 360, 360);
        Path arc;
        arc.addArc({badge.midX(), badge.midY()}, 5.5, -a, -a + 270, false);
        canvas.setLineWidth(2 * t.sx);
        canvas.setLineCap(LineCap::round);
        canvas.stroke(transformed(arc, t));
        canvas.setLineCap(LineCap::butt);
      }
      break;
    case TovikCompanionMode::speaking:
      canvas.fill(transformed(roundedPath(Rect(badge.midX() - 4, badge.midY() - 4, 8, 8), 1.5), t));
      break;
    case TovikCompanionMode::idle:
      break;
  }
}

Canvas TovikCursorView::render(double scale) {
  Canvas canvas(frame().size, scale);
  draw(canvas);
  return canvas;
}

}  // namespace qv
