#pragma once
// Builders of the three notch outlines from a display's metrics and a wanted size.

#include "native/base/json_fwd.h"
#include "native/notch/notch_metrics.h"
#include "native/notch/notch_silhouette.h"

namespace qv::NotchGeometry {

// The reach a closed outline asks for when nothing on the menu bar is in the way.
inline constexpr double wing = 35.5;
inline constexpr double ear = 10;

// The resting pill around the camera housing, widened by `wing` on each side where the
// menu bar leaves room; a thin bar on a display without a housing.
NotchSilhouette closed(const NotchMetrics& metrics, double wing = NotchGeometry::wing);
// A tab dropping straight down from the housing.
NotchSilhouette flush(const NotchMetrics& metrics, Size size);
// A large body below the menu bar band, hung from a stem around the housing.
NotchSilhouette sheet(const NotchMetrics& metrics, Size size);
// The silhouette's payload plus the display facts the pages lay out by.
Json payload(const NotchSilhouette& silhouette, const NotchMetrics& metrics);

}  // namespace qv::NotchGeometry
