#pragma once
// Test peers of the sharing host and its pills: the session state they keep to themselves,
// read on the main queue as their own members do.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/remote/share/screen_pills.h"
#include "native/remote/share/screen_share.h"

namespace qv::share {

struct ScreenShareTestAccess {
  static const std::optional<std::string>& sessionId(const ScreenShare& s) { return s.sessionId_; }
  static const std::optional<ScreenDisplay>& display(const ScreenShare& s) { return s.display_; }
  static int64_t maxWidth(const ScreenShare& s) { return s.maxWidth_; }
  static ScreenPills& pills(ScreenShare& s) { return *s.pills_; }
  static const std::shared_ptr<ScreenFrameStore>& frames(const ScreenShare& s) { return s.frames_; }
  static ScreenInputPlanner& planner(ScreenShare& s) { return s.planner_; }
};

struct ScreenPillsTestAccess {
  static const std::vector<ScreenPills::Pill>& pills(const ScreenPills& p) { return p.panels_; }
};

}  // namespace qv::share
