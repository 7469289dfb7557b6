#pragma once
// The desktop sharing media host behind RemoteScreenMedia: for one session at a time it
// captures a display to JPEG frames, runs the sharing page that streams them to the phone
// over WebRTC, posts the phone's input while control is granted, shows the stop pills and
// ends the session on sleep, lock, session switch and quit.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json_fwd.h"
#include "native/platform/platform.h"
#include "native/remote/share_commands/remote_screen_media.h"
#include "native/remote/share_commands/screen_display.h"
#include "native/remote/share_commands/screen_input_planner.h"
#include "native/remote/share_commands/screen_rate_limiter.h"

namespace qv::share {

class ScreenCapture;
class ScreenFrameStore;
class ScreenHost;
class ScreenPills;

class ScreenShare final : public RemoteScreenMedia {
 public:
  // Work runs on `main`, which must be the thread the platform's views and events use.
  // Captured frames are encoded on `captureQueue`, or on each capture's own serial queue.
  ScreenShare(const Platform& platform, Executor& main, const Clock& clock, Executor* captureQueue = nullptr);
  static constexpr const char* activityReason = "Desktop session with a paired phone";
  ~ScreenShare() override;

  EventHandler onEvent() const override;
  void setOnEvent(EventHandler handler) override;
  ScreenPreflight preflight() override;
  void start(const ScreenMediaStart& start, StartCompletion completion) override;
  void answer(const std::string& sessionId, const std::string& sdp, AnswerCompletion completion) override;
  void restart(const std::string& sessionId, StartCompletion completion) override;
  void setControl(const std::string& sessionId, bool control) override;
  void stop(const std::string& sessionId) override;
  // The application quits: the live session ends at once, without an event. Main thread.
  void appWillTerminate();

  // Receives each "stats" page message; nothing installs one by default.
  std::function<void(const Json&)> onStats;

  // The shareable displays: one per display number, the primary one marked main.
  std::vector<ScreenDisplay> displays() const;
  static std::string cleanName(const std::string& name);
  // The current layout's printable ASCII characters, or none when it reaches fewer than 40.
  std::optional<ScreenKeyLayout> layoutMap() const;
  std::string pillText() const;
  // Posts one synthetic event at the system's input tap.
  void post(const ScreenSynth& event);
  ScreenHost* host() const { return host_.get(); }

 private:
  friend struct ScreenShareTestAccess;

  struct CaptureReport {
    std::optional<ScreenCaptureSize> size;
    bool superseded = false;  // a newer capture start took its place
  };
  void teardown();
  void startCapture(const ScreenDisplay& display, std::function<void(CaptureReport)> completion);
  void startTicking();
  void pageMessage(const Json& message, const std::string& sid);
  void input(const std::string& text, const std::string& sid);
  void meta(const std::string& text, const std::string& sid);
  void switchTo(const ScreenDisplay& display, const std::string& sid);
  void emit(const ScreenMediaEvent& event);
  void setFlag(bool ScreenShare::*flag, bool value, const char* reason);
  bool paused() const;
  void withdrawControl();
  void screensChanged();
  bool trusted() const;

  void pageTerminated(const std::string& sid);

  Platform platform_;
  Executor& main_;
  const Clock& clock_;
  Executor* captureQueue_;
  mutable std::mutex eventLock_;
  EventHandler onEvent_;
  mutable std::mutex stateLock_;  // guards the four flags only
  bool screensAsleep_ = false;
  bool systemAsleep_ = false;
  bool screenLocked_ = false;
  bool sessionInactive_ = false;
  std::optional<std::string> sessionId_;
  std::shared_ptr<ScreenHost> host_;
  std::shared_ptr<ScreenCapture> capture_;
  std::shared_ptr<ScreenFrameStore> frames_;
  std::unique_ptr<ScreenPills> pills_;
  ScreenInputPlanner planner_{Rect()};
  ScreenRateLimiter limiter_{200};
  bool control_ = false;
  std::string phoneName_;
  int64_t maxWidth_;
  std::optional<ScreenDisplay> display_;
  std::optional<double> lastInput_;
  double lastActivityEvent_ = -1e18;
  ScopedTask tickTimer_;
  ScopedTask pillTimer_;
  std::optional<int> activity_;  // held from start to teardown
  int64_t captureGeneration_ = 0;
  std::vector<int> observers_;
  // Made in the constructor: the commands, called on the link's queue, post through it, so
  // that thread binds nothing.
  std::function<void(Task)> onMain_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv::share
