#pragma once
// The outline each workspace presentation takes on a display, and the panel sizes a page may ask for.

#include <optional>

#include "native/notch/native_workspace_presentation.h"
#include "native/notch/notch_geometry.h"

namespace qv::NativeWorkspaceGeometry {

inline constexpr Size defaultDesired{875, 559};

NotchSilhouette silhouette(const NotchMetrics& metrics, NativeWorkspacePresentation presentation,
                           double wing = NotchGeometry::wing, Size desired = defaultDesired);
// The expanded size clamped to 700...1400 × 430...1000; none unless both are finite and positive.
std::optional<Size> validSize(double width, double height);

}  // namespace qv::NativeWorkspaceGeometry
