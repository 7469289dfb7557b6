/*
 * Computes the resting outline, a flush panel centred on the frame, and a sheet whose body may
 * slide sideways under a fixed stem. Flush and sheet sizes are fitted to the visible area with
 * 12-unit margins, though their band-based minimum heights win over that limit.
 */
#include "native/notch/notch_geometry.h"

#include <algorithm>
#include <cmath>

#include "native/base/json.h"

namespace qv::NotchGeometry {

NotchSilhouette closed(const NotchMetrics& m, double wingRequest) {
  NotchSilhouette s;
  s.kind = NotchSilhouette::Kind::closed;
  s.top = m.frame.maxY();
  s.stemX = s.bodyX = m.frame.midX();
  if (!m.hasNotch && m.menuBarReserved) {
    s.stemWidth = s.width = 120;
    s.junction = 0;
    s.height = 5;
    s.ear = 0;
    s.radius = 2.5;
    return s;
  }
  // NaN asks for nothing, like a negative request.
  double reach = m.menuBarReserved && wingRequest > 0 ? wingRequest : 0;
  s.width = s.stemWidth = std::min(m.notchWidth + 2 * reach, m.frame.width());
  s.junction = s.ear = m.menuBarReserved ? ear : 0;
  s.height = m.band;
  s.radius = std::min(17.0, 0.52 * m.band);
  // Taken from the final width, since the frame's width may have cut the requested wings short.
  s.wing = (s.width - m.notchWidth) / 2;
  s.hiddenAtRest = !m.hasNotch;
  return s;
}

NotchSilhouette flush(const NotchMetrics& m, Size size) {
  // The nearer visible side limits both halves, because this outline stays centred: with a frame
  // of 0 to 1440 and a visible area starting at 80, half is 640 and the width at most 1256.
  double half = std::min(m.frame.midX() - m.visible.minX(), m.visible.maxX() - m.frame.midX());
  NotchSilhouette s;
  s.kind = NotchSilhouette::Kind::flush;
  s.top = m.frame.maxY();
  s.stemX = s.bodyX = m.frame.midX();
  s.width = std::max(m.notchWidth + 20, std::min({size.width, 2 * (half - 12), m.visible.width() - 24}));
  s.height = std::max(m.band, std::min(size.height, m.frame.maxY() - m.visible.minY() - 12));
  s.stemWidth = s.width;
  s.junction = 10;
  s.ear = 10;
  s.radius = 18;
  return s;
}

NotchSilhouette sheet(const NotchMetrics& m, Size size) {
  constexpr double filletRadius = 14, shoulderRadius = 25.5;
  double stem = m.notchWidth + 2;
  double w = std::min(std::max(size.width, m.notchWidth + 103), m.visible.width() - 24);
  double h = std::max(m.band + 60, std::min(size.height + m.band, m.frame.maxY() - m.visible.minY() - 12));
  // How far the body's centre may move before a fillet and shoulder no longer fit beside the stem:
  // width 875 and notch 200 give 437.5 - 101 - 14 - 25.5 = 297.
  double reach = std::max(0.0, w / 2 - stem / 2 - filletRadius - shoulderRadius);
  double mid = m.frame.midX();
  double c0 = std::min(std::max(mid, m.visible.minX() + 12 + w / 2), m.visible.maxX() - 12 - w / 2);
  // Comes after the fit to the visible area, so staying attached to the stem takes priority over
  // the side margins.
  double c = std::min(std::max(c0, mid - reach), mid + reach);
  double left = std::round(c - w / 2);  // halves away from zero

  NotchSilhouette s;
  s.kind = NotchSilhouette::Kind::sheet;
  s.top = m.frame.maxY();
  s.stemX = mid;
  s.stemWidth = stem;
  s.junction = m.band;
  // Rebuilt from the rounded left edge, so the centre can shift by up to half a unit.
  s.bodyX = left + w / 2;
  s.width = w;
  s.height = h;
  s.ear = ear;
  s.fillet = filletRadius;
  s.shoulder = shoulderRadius;
  s.radius = shoulderRadius;
  return s;
}

Json payload(const NotchSilhouette& silhouette, const NotchMetrics& metrics) {
  Json out = silhouette.payload();
  out["band"] = metrics.band;
  out["physicalTopInset"] = metrics.band;
  out["notchWidth"] = metrics.notchWidth;
  out["hasNotch"] = metrics.hasNotch;
  return out;
}

}  // namespace qv::NotchGeometry
