#pragma once
// What the workspace controller needs of the companion, which its controller implements. The
// other neighbours (voice, assistant session, dictation, desktop automation, pairing) are
// reached through the application's operations; one nobody offers is skipped, as the steps
// for a missing companion are.

#include <functional>
#include <optional>
#include <string>

#include "native/base/json_fwd.h"
#include "native/companion/shortcut_detector.h"
#include "native/companion/shortcut_model.h"
#include "native/companion/shortcut_rules.h"
#include "native/platform/canvas.h"
#include "native/platform/geometry.h"
#include "native/platform/windows.h"

namespace qv {

class WorkspaceCompanion {
 public:
  virtual ~WorkspaceCompanion() = default;
  virtual bool visible() const = 0;
  // The stored colour id and its colour.
  virtual std::string colorID() const = 0;
  virtual Color color() const = 0;
  // The configuration the shortcut recogniser uses now, and one keyboard sample.
  virtual ShortcutConfiguration shortcuts() const = 0;
  virtual ShortcutSample shortcutSample() = 0;
  virtual void pauseShortcuts(bool paused) = 0;
  // Stores a trigger; nothing on success, else why it was refused.
  virtual std::optional<ShortcutProblem> saveShortcut(const ShortcutTrigger& trigger, ShortcutSlot slot) = 0;
  virtual void resetShortcuts() = 0;
  // The companion's notch surface follows the pointer; its hover step returns its dwell
  // progress from 0 to 1.
  virtual void trackPointer(Point pointer) = 0;
  virtual double hoverTick(Point pointer, double now) = 0;
  virtual Panel* notchPanel() const = 0;
  virtual void refreshRestingWing() = 0;
  virtual void hide(bool animated) = 0;
  virtual void forward(const Json& payload, bool replayState) = 0;
  // The companion's own onboarding, and showing it as the user asked.
  virtual void setOnboarding(bool on) = 0;
  virtual void showManually() = 0;
};

}  // namespace qv
