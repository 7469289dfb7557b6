#pragma once
// The interface through which the phone link drives the desktop sharing media host, and
// the values that cross it. Every operation and event names its session; each side acts
// only for its live session, so late results of an ended session fall away.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native/base/json_fwd.h"
#include "native/base/result.h"
#include "native/remote/share_commands/screen_display.h"

namespace qv {

struct ScreenPreflight {
  bool screenRecording = false;  // Screen Recording is granted
  bool accessibility = false;    // trusted for Accessibility, so input can be posted
  bool awake = false;            // displays awake, screen unlocked, session on the console

  friend bool operator==(const ScreenPreflight&, const ScreenPreflight&) = default;
};

struct ScreenMediaStart {
  std::string sessionId;
  std::optional<std::string> displayId;  // ScreenDisplay::idText of the display asked for
  int64_t maxWidth = 0;
  bool control = false;
  std::vector<Json> iceServers;  // each with "urls", and "username"/"credential" for relays
  std::string phoneName;

  friend bool operator==(const ScreenMediaStart&, const ScreenMediaStart&) = default;
};

struct ScreenOffer {
  std::string sdp;  // begins with "v=0"
  std::vector<ScreenDisplay> displays;
  std::string displayId;  // the display being shared

  friend bool operator==(const ScreenOffer&, const ScreenOffer&) = default;
};

// "display", "capture", "webrtc" or "stopped".
struct ScreenMediaError {
  std::string code;

  friend bool operator==(const ScreenMediaError&, const ScreenMediaError&) = default;
};

using ScreenMediaResult = Result<ScreenOffer, ScreenMediaError>;

struct ScreenMediaEvent {
  // The peer connection's ICE state, as the sharing page reports it (cut to 20 characters).
  struct Ice {
    std::string sessionId;
    std::string state;
    friend bool operator==(const Ice&, const Ice&) = default;
  };
  // Input from the phone produced events; at most one a second.
  struct Activity {
    std::string sessionId;
    friend bool operator==(const Activity&, const Activity&) = default;
  };
  // The shared display changed at the phone's request.
  struct Display {
    std::string sessionId;
    std::string displayId;
    friend bool operator==(const Display&, const Display&) = default;
  };
  // The host ended the session itself: "asleep", "locked" or "error".
  struct SystemEnded {
    std::string reason;
    friend bool operator==(const SystemEnded&, const SystemEnded&) = default;
  };
  // The user pressed Stop on the on-screen indicator.
  struct StopPressed {
    friend bool operator==(const StopPressed&, const StopPressed&) = default;
  };
  using Value = std::variant<Ice, Activity, Display, SystemEnded, StopPressed>;

  Value value;

  static ScreenMediaEvent ice(std::string sessionId, std::string state) {
    return {Ice{std::move(sessionId), std::move(state)}};
  }
  static ScreenMediaEvent activity(std::string sessionId) { return {Activity{std::move(sessionId)}}; }
  static ScreenMediaEvent display(std::string sessionId, std::string displayId) {
    return {Display{std::move(sessionId), std::move(displayId)}};
  }
  static ScreenMediaEvent systemEnded(std::string reason) { return {SystemEnded{std::move(reason)}}; }
  static ScreenMediaEvent stopPressed() { return {StopPressed{}}; }

  friend bool operator==(const ScreenMediaEvent&, const ScreenMediaEvent&) = default;
};

// Implemented by the media host. The link calls every operation from its own queue;
// preflight() answers at once, the others return at once and are carried out in call
// order, with completions and events on the host's main thread.
class RemoteScreenMedia {
 public:
  using EventHandler = std::function<void(const ScreenMediaEvent&)>;
  using StartCompletion = std::function<void(ScreenMediaResult)>;
  // Fails with "stopped" when the session is not live, "webrtc" when the page refused it.
  using Answered = Result<void, ScreenMediaError>;
  using AnswerCompletion = std::function<void(Answered)>;

  virtual ~RemoteScreenMedia() = default;

  // The host's only channel back to the link; empty until the link installs it.
  virtual EventHandler onEvent() const = 0;
  virtual void setOnEvent(EventHandler handler) = 0;

  // Readiness, without side effects.
  virtual ScreenPreflight preflight() = 0;
  // Opens the media of a new session and answers with its first offer; at most once.
  virtual void start(const ScreenMediaStart& start, StartCompletion completion) = 0;
  // Applies the phone's answer.
  virtual void answer(const std::string& sessionId, const std::string& sdp, AnswerCompletion completion) = 0;
  // A new offer with an ICE restart.
  virtual void restart(const std::string& sessionId, StartCompletion completion) = 0;
  // Grants or withdraws pointer and keyboard control; withdrawing releases held buttons.
  virtual void setControl(const std::string& sessionId, bool control) = 0;
  // Tears the media of that session down.
  virtual void stop(const std::string& sessionId) = 0;
};

}  // namespace qv
