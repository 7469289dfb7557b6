/*
 * Wires the headless platform doubles into one consistent in-memory app and lends them to the code
 * under test. The constructor makes elements, gives them attributes and links the children, so
 * that the accessibility tree, window list and capture source agree on window 11 and its frame.
 * The Platform it hands out points at these same objects, so a change made by a test is what the
 * code under test reads next.
 */
#pragma once
// A scripted application for the screen-action and runner tests: one focused window holding
// a toolbar of buttons and a text field, listed on screen, with trust and capture granted.

#include <string>

#include "native/platform/headless/headless_accessibility.h"
#include "native/platform/headless/headless_key_events.h"
#include "native/platform/headless/headless_permissions.h"
#include "native/platform/headless/headless_screen_capture.h"
#include "native/platform/headless/headless_screens.h"
#include "native/platform/headless/headless_synthetic_input.h"
#include "native/platform/headless/headless_window_list.h"
#include "native/platform/headless/headless_workspace.h"
#include "native/platform/platform.h"
#include "tests/support/manual_executor.h"

namespace qv::testing_automation {

inline constexpr int kAppPid = 4242;
inline constexpr int kOwnPid = 777;

struct FakeApp {
  ManualClock clock;
  // Members are built in declaration order, so clock must stay above main, and screens above
  // capture, which take them as constructor arguments.
  ManualExecutor main{clock};
  HeadlessAccessibility ax;
  HeadlessWorkspace workspace;
  HeadlessPermissionSources permissions;
  HeadlessWindowList windows;
  HeadlessScreens screens;
  HeadlessScreenCapture capture{screens};
  RecordingSyntheticInput input;
  HeadlessKeyEventMonitors keys;

  // Spans x 100 to 1100 and y 50 to 850. The window list, the capture source and the window
  // element all take their frame from here.
  Rect windowFrame{100, 50, 1000, 800};
  AXElement app, window, toolbar, save, cancel, field, label;

  FakeApp() {
    permissions.screenGranted = true;
    workspace.setRunningApplications({{kAppPid, "com.example.notes", "Notes"}});
    workspace.setFrontmost(kAppPid);
    windows.setWindows({{11, kAppPid, "Notes", 0, windowFrame, 1.0}});
    app = ax.applicationElement(kAppPid);
    window = ax.makeElement(kAppPid, "AXWindow", "Notes");
    toolbar = ax.makeElement(kAppPid, "AXToolbar");
    save = button("Save", {150, 80, 60, 24});
    cancel = button("Cancel", {220, 80, 60, 24});
    field = ax.makeElement(kAppPid, "AXTextField", "Subject");
    place(field, {150, 200, 400, 30});
    ax.put(field, "AXValue", std::string("Hello world"));
    // Location 3 and length 5 select "lo Wo", so a draft lands between "Hel" and "rld".
    ax.put(field, "AXSelectedTextRange", AXTextRange{3, 5});
    ax.setSettable(field, "AXValue", true);
    label = ax.makeElement(kAppPid, "AXStaticText", "Status");
    place(label, {150, 300, 100, 20});
    place(window, windowFrame);
    ax.setChildren(toolbar, {save, cancel});
    ax.setChildren(window, {toolbar, field, label});
    ax.setChildren(app, {window});
    capture.setWindows({{11, windowFrame, 0, kAppPid}});
    ax.put(app, "AXFocusedWindow", window);
    ax.put(app, "AXFocusedUIElement", field);
  }

  // Holds raw pointers into this object, so the FakeApp must outlive the result and stay where it
  // is.
  Platform platform() {
    Platform p;
    p.accessibility = &ax;
    p.workspace = &workspace;
    p.permissions = &permissions;
    p.windowList = &windows;
    p.screens = &screens;
    p.screenCapture = &capture;
    p.input = &input;
    p.keyEvents = &keys;
    return p;
  }

  void place(const AXElement& e, Rect r) {
    ax.put(e, "AXPosition", r.origin);
    ax.put(e, "AXSize", r.size);
  }
  // The new button has no parent yet: a search from the window finds it only after setChildren
  // lists it. Its AXPress action is what lets a click be proposed on it.
  AXElement button(const std::string& title, Rect r) {
    AXElement b = ax.makeElement(kAppPid, "AXButton", title);
    place(b, r);
    ax.setActions(b, {"AXPress"});
    return b;
  }
};

}  // namespace qv::testing_automation
