#pragma once
// System notifications the application observes: screen parameters changed, sleep and
// wake, another application activated. Observers run on the main thread, in the order
// they were added.

#include <functional>

namespace qv {

enum class SystemEvent {
  screenParametersChanged,
  willSleep,
  didWake,
  didActivateApplication,
  screensDidSleep,
  screensDidWake,
  sessionDidResignActive,  // the user's login session is no longer the console's
  sessionDidBecomeActive,
  screenLocked,
  screenUnlocked,
  willTerminate,
};

// The current login session as the window server describes it.
struct ConsoleSession {
  bool screenLocked = false;
  bool onConsole = true;
  bool mainDisplayAsleep = false;
};

class SystemEvents {
 public:
  virtual ~SystemEvents() = default;
  // Returns a token for removeObserver.
  virtual int addObserver(SystemEvent event, std::function<void()> observer) = 0;
  virtual void removeObserver(int token) = 0;
  // The accessibility setting that asks for motion to be reduced.
  virtual bool reduceMotion() const = 0;
  virtual ConsoleSession consoleSession() const { return {}; }
};

}  // namespace qv
