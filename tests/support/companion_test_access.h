/*
 * Hands tests direct access to members of the companion's objects, through static functions that
 * hold no state and change nothing. A test can go from the controller to its bubble or stroke
 * overlay and pass that to the matching peer below. Pointers obtained with get() stay owned by the
 * companion: they are null while it holds no such object, and dangle once it lets the object go.
 */
#pragma once
// Test peers of the companion's parts: the windows, views and state each keeps to itself,
// read on the main queue as their own members do.

#include <memory>
#include <vector>

#include "native/base/json.h"
#include "native/companion/tovik_bubble.h"
#include "native/companion/tovik_composer.h"
#include "native/companion/tovik_controller.h"
#include "native/companion/tovik_stroke.h"

namespace qv {

struct TovikControllerTestAccess {
  // Not const, unlike the other accessors here, so a test can also drive the bubble through it.
  static TovikBubble& bubble(TovikController& c) { return c.bubble_; }
  static WebView* web(const TovikController& c) { return c.web_.get(); }
  static NotchSurface* surface(const TovikController& c) { return c.surface_.get(); }
  static Panel* companionPanel(const TovikController& c) { return c.companion_.get(); }
  static TovikCursorView* cursorView(const TovikController& c) { return c.cursorView_.get(); }
  static const TovikStroke& stroke(const TovikController& c) { return c.stroke_; }
  static const TovikStrokeOverlay& strokeOverlay(const TovikController& c) { return c.strokeOverlay_; }
  // Refers to the live member, so a test comparing before and after must copy the value first.
  static const Json& latestState(const TovikController& c) { return c.latestState_; }
  static const NotchHoverGate& hoverGate(const TovikController& c) { return c.hover_; }
};

struct TovikBubbleTestAccess {
  static const TovikReveal& reveal(const TovikBubble& b) { return b.reveal_; }
  static bool dismissalPending(const TovikBubble& b) { return b.dismissWork_.active(); }
  static Panel* panel(const TovikBubble& b) { return b.panel_.get(); }
  static TovikBubbleView* view(const TovikBubble& b) { return b.view_.get(); }
  static TovikBubbleLabel* label(const TovikBubble& b) { return b.label_.get(); }
};

struct TovikComposerTestAccess {
  static Panel* panel(const TovikComposer& c) { return c.panel_.get(); }
  static TovikComposerField* field(const TovikComposer& c) { return c.field_.get(); }
  static TovikCursorView* avatar(const TovikComposer& c) { return c.avatar_.get(); }
};

struct TovikStrokeOverlayTestAccess {
  // The controller's overlay is reached through strokeOverlay() above. Copying an element shares
  // ownership and keeps that panel alive after the overlay drops it.
  static const std::vector<std::shared_ptr<Panel>>& panels(const TovikStrokeOverlay& o) { return o.panels_; }
};

}  // namespace qv
