/*
 * Gives the owner one object for the companion's windows, shortcuts and page. After construction,
 * startMonitoring begins the polling and shutdown ends it; in between, the panel opens, folds and
 * closes by calls from the owner as well as by shortcut, hover and page messages. News goes out
 * through the callbacks, and the details behind it, such as target process, display and stroke,
 * are read back through getters. The members are shared without a lock, and timed and posted work
 * runs on the main executor, so calls belong there too.
 */
#pragma once
// The companion: its notch panel with the companion page, the pointer that follows the
// mouse, the speech bubble and the circling stroke; the 30 Hz keyboard poll that feeds the
// shortcut recogniser; the talk hold; and the traffic with the companion page.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/base/json.h"
#include "native/companion/shortcut_detector.h"
#include "native/companion/shortcut_model.h"
#include "native/companion/shortcut_rules.h"
#include "native/companion/shortcut_storage.h"
#include "native/companion/tovik_bubble.h"
#include "native/companion/tovik_color_storage.h"
#include "native/companion/tovik_palette.h"
#include "native/companion/tovik_session_values.h"
#include "native/companion/tovik_stroke.h"
#include "native/companion/workspace_companion.h"
#include "native/notch/notch_hover_gate.h"
#include "native/notch/notch_menu_bar_probe.h"
#include "native/notch/notch_metrics.h"
#include "native/notch/notch_silhouette.h"
#include "native/platform/geometry.h"
#include "native/platform/screens.h"
#include "native/platform/web_view.h"
#include "native/platform/windows.h"

namespace qv {

// Used here only through pointers, so the names are enough.
class Accessibility;
class Application;
class KeyboardState;
class KeyEventMonitors;
class NotchSurface;
class SystemEvents;
class WindowList;
class Workspace;

namespace TovikGeometry {
// The wing asked for on each opening or collapse; the menu bar probe gives the width actually
// used.
inline constexpr double collapsedWing = 72;
// The pointer panel beside the pointer tip, inside the visible frame less 6 pt.
Rect companion(Point cursor, Rect visible, Size size = {44, 48});
NotchSilhouette silhouette(const NotchMetrics& metrics, bool collapsed, bool onboarding = false,
                           double wing = collapsedWing);
}  // namespace TovikGeometry

// Has to be owned by a shared_ptr before the first show(): the web view is given weak references
// to it as message handler and navigation delegate.
class TovikController final : public WorkspaceCompanion,
                              public ScriptMessageHandler,
                              public NavigationDelegate,
                              public std::enable_shared_from_this<TovikController> {
 public:
  // Passed to the geometry function in place of its 44 x 48 default.
  static constexpr Size companionSize{80, 48};
  // A key pressed and released between two ticks, about 33 ms apart, is in no sample's keys,
  // though lastInput still shows that something was pressed.
  static constexpr double tickInterval = 1.0 / 30;
  // Seconds the closing shape has on screen before the surface is taken away.
  static constexpr double hideDelay = 0.32;
  static constexpr uint16_t escapeKeyCode = 53;

  // The references are required. Each pointer may be null, and the feature that needs it is then
  // left out. Nothing here is owned, and the destructor still uses the event services, so they
  // have to outlive the controller.
  struct Services {
    WindowSystem& windows;
    WebViewFactory* webViews = nullptr;
    Executor& main;
    const Clock& clock;
    Screens* screens = nullptr;
    SystemEvents* systemEvents = nullptr;
    KeyboardState* keyboard = nullptr;
    KeyEventMonitors* keyEvents = nullptr;
    Workspace* workspace = nullptr;
    Application* application = nullptr;
    WindowList* windowList = nullptr;
    Accessibility* accessibility = nullptr;
  };

  TovikController(int port, Services services, std::shared_ptr<TovikColorStorage> colorStorage,
                  std::shared_ptr<ShortcutStorage> shortcutStorage);
  ~TovikController() override;
  TovikController(const TovikController&) = delete;
  TovikController& operator=(const TovikController&) = delete;

  // Set by the owner; an event with no callback set is dropped.
  std::function<void(const Json& message)> onAction;
  std::function<void(TovikActivationSource source)> onActivation;
  std::function<void(bool visible)> onVisibilityChange;
  std::function<void(const ShortcutEvent& event)> onShortcut;

  // Part of the page's address and of the checks on messages and navigation, so it is fixed for
  // the controller's life.
  const int port;

  void startMonitoring();
  // Hides the panel, then stops the tick and removes the monitors, the observer and the page's
  // message handler.
  void shutdown();

  // State read by the assistant session and the application.
  bool visible() const override { return visible_; }
  bool collapsed() const { return collapsed_; }
  bool onboarding() const { return onboarding_; }
  // The process that was in front when the panel opened or a talk hold began; 0 when there was
  // none besides our own.
  int32_t targetPID() const { return targetPID_; }
  std::optional<DisplayID> displayID() const { return displayID_; }
  // Null until the first show() has built the surface.
  Panel* notchPanel() const override;
  // The configuration the detector is running on, which is the one last applied.
  ShortcutConfiguration shortcuts() const override { return detector_.configuration(); }
  std::string colorID() const override { return colorPreference_.colorID(); }
  Color color() const override { return TovikPalette::color(colorID()); }
  bool isHolding();
  // The stroke in top-left coordinates of the primary display.
  std::vector<Point> mark() const;
  std::vector<uint32_t> excludedWindowIDs() const;

  // Shortcuts.
  ShortcutSample shortcutSample() override;
  void applyShortcuts(const ShortcutConfiguration& configuration);
  std::optional<ShortcutProblem> saveShortcut(const ShortcutTrigger& trigger, ShortcutSlot slot) override;
  void resetShortcuts() override;
  void pauseShortcuts(bool paused) override;
  void resetShortcutTaps() { detector_.resetTaps(); }
  // The talk hold must be released before it can begin again; no "ended" follows.
  void cancelHold() { detector_.cancelUntilReleased(ShortcutSlot::talk); }

  void setColor(const std::string& id);
  void setOnboarding(bool on) override;

  // Presentation.
  void show(TovikActivationSource source = TovikActivationSource::manual);
  void showManually() override { show(TovikActivationSource::manual); }
  void hide(bool animated = true) override;
  void expand(bool passive = false);
  void collapse();
  // Expected repeatedly with the current pointer and time; returns the hover progress, or 0 when
  // the panel is hidden, in onboarding or has no shape yet.
  double hoverTick(Point pointer, double now) override;
  void trackPointer(Point pointer) override;
  void refreshRestingWing() override;
  void position(bool animated);

  // Page bridge: pushes one payload into the companion page, keeping the latest state.
  void forward(const Json& payload, bool replayState = false) override;
  void didReceiveScriptMessage(const ScriptMessage& message) override;
  void decidePolicy(WebView& webView, const NavigationAction& action,
                    std::function<void(NavigationPolicy)> decide) override;
  void didFinishNavigation(WebView& webView) override;
  void didFailProvisionalNavigation(WebView& webView, const std::string& error) override;

  // The actions the companion page may send.
  static const std::vector<std::string>& pageActions();

  std::string pageAddress() const;

 private:
  friend struct TovikControllerTestAccess;

  void tick();
  void dispatch(const std::vector<ShortcutEvent>& events);
  void handleShortcut(const ShortcutEvent& event);
  void endFromEscape();
  void replayModifiers();
  void moveCompanion();
  void createWindows();
  void loadUI();
  std::optional<std::pair<NotchSilhouette, NotchMetrics>> restingShape(std::optional<double> wing);
  void deliverGeometry(const NotchSilhouette& silhouette, const NotchMetrics& metrics);
  std::optional<ScreenInfo> screenUnderCursor() const;
  std::optional<ScreenInfo> activeScreen();
  void clearStroke();
  Json talkState() const;
  Point pointer() const;
  bool reduceMotion() const;
  std::optional<int32_t> foreignFrontmostPID() const;
  bool fromCompanionPage(const FrameInfo& frame) const;
  void action(const char* name);
  void removeGlobalEscapeMonitor();

  Services services_;
  bool visible_ = false;
  bool collapsed_ = false;
  bool onboarding_ = false;
  int32_t targetPID_ = 0;
  std::optional<DisplayID> displayID_;
  std::shared_ptr<NotchSurface> surface_;
  NotchHoverGate hover_;
  // Raised by every show and hide, so that a delayed hide can tell whether it is still the latest.
  int hideToken_ = 0;
  NotchMenuBarProbe menuProbe_;
  std::shared_ptr<Panel> companion_;
  std::shared_ptr<TovikCursorView> cursorView_;
  TovikStroke stroke_;
  TovikStrokeOverlay strokeOverlay_;
  TovikBubble bubble_;
  std::shared_ptr<WebView> web_;
  ScopedTask clock_;
  std::optional<int> escapeMonitor_;
  // Present only while the panel is shown, whereas escapeMonitor_ lasts from startMonitoring to
  // shutdown.
  std::optional<int> globalEscapeMonitor_;
  ShortcutPreference shortcutPreference_;
  // Stays below shortcutPreference_: members are built in this order, and the detector's
  // initialiser loads its configuration from there.
  ShortcutDetector detector_;
  bool shortcutsPaused_ = false;
  TovikModifierUpdates modifierUpdates_;
  // The merge of the state payloads so far, held for a page that becomes ready later.
  Json latestState_;
  TovikColorPreference colorPreference_;
  Json geometry_;
  // Set by the page's own tovikReady, not by the end of navigation, since the page can take
  // payloads only once its script is running.
  bool renderedReady_ = false;
  // Loads in the current round; it also sets the retry delay.
  int loadAttempts_ = 0;
  ScopedTask loadRetry_;
  std::optional<int> screenObserver_;
  bool started_ = false;
  // Members are destroyed in reverse order, so being last it goes first, and callbacks bound
  // through it lose their anchor while the other members still exist.
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
