#pragma once
// The one desktop session a phone may hold, and the pure rules that admit, time and end it.
//
// Every time here is monotonic seconds (Clock::uptime()): deadlines, loss of connection,
// idleness and the controlling window are spans, and a step of the wall clock must neither
// end a session early nor keep it alive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/remote/share_commands/screen_command.h"

namespace qv {

struct ScreenSession {
  std::string sessionId;
  std::string deviceId;
  std::string deviceName;
  bool requestedControl = false;
  bool control = false;
  std::optional<std::string> controlReason;  // "accessibility" or "scope" when control is off or withdrawn
  int64_t gen = 0;                           // offer generation; each restart adds one
  std::optional<std::string> displayId;
  int64_t maxWidth = 0;
  bool offered = false;   // the Mac's offer for `gen` is out
  bool answered = false;  // the phone answered the offer of `gen`
  double deadline = 0;    // by when the current offer must be answered
  std::optional<double> lostSince;
  double lastActivity = 0;
  std::optional<double> lastInput;

  friend bool operator==(const ScreenSession&, const ScreenSession&) = default;
};

struct ScreenAdmission {
  enum class Kind { fresh, replace, busy };
  Kind kind = Kind::fresh;
  std::optional<ScreenSession> session;  // the asking phone's live session, for `replace`

  static ScreenAdmission fresh() { return {Kind::fresh, std::nullopt}; }
  static ScreenAdmission replace(ScreenSession s) { return {Kind::replace, std::move(s)}; }
  static ScreenAdmission busy() { return {Kind::busy, std::nullopt}; }
  friend bool operator==(const ScreenAdmission&, const ScreenAdmission&) = default;
};

enum class ScreenAnswerResult { ok, notFound, invalid };

struct ScreenPolicyAction {
  enum class Kind { end, keep, downgrade };
  Kind kind = Kind::keep;
  std::string reason;  // an end reason, for `end`

  static ScreenPolicyAction end(std::string reason) { return {Kind::end, std::move(reason)}; }
  static ScreenPolicyAction keep() { return {Kind::keep, {}}; }
  static ScreenPolicyAction downgrade() { return {Kind::downgrade, {}}; }
  friend bool operator==(const ScreenPolicyAction&, const ScreenPolicyAction&) = default;
};

// The phone link's state as far as the session needs it.
struct ScreenPolicyInput {
  bool signedIn = false;
  bool enabled = false;
  bool paused = false;
  bool sharing = false;
  std::optional<std::vector<std::string>> scopes;  // none: no trust entry, or pairing not redeemed
  bool accessibility = false;                      // true when control is off
};

class ScreenSessionMachine {
 public:
  ScreenSessionMachine() = default;
  explicit ScreenSessionMachine(std::optional<ScreenSession> session) : session_(std::move(session)) {}

  const std::optional<ScreenSession>& session() const { return session_; }

  ScreenAdmission admit(const std::string& deviceId) const;
  // Builds and stores a new session, replacing any, and returns it.
  ScreenSession begin(const ScreenStart& start, const std::string& deviceId, const std::string& deviceName,
                      bool control, std::optional<std::string> controlReason, double now);
  bool owned(const std::string& sessionId, const std::string& deviceId) const;
  void offered(const std::string& sessionId, int64_t gen, double now);
  ScreenAnswerResult answer(const std::string& sessionId, const std::string& deviceId, int64_t gen, double now);
  // The new offer generation, or none when the session is not the device's.
  std::optional<int64_t> restart(const std::string& sessionId, const std::string& deviceId, double now);
  bool keepalive(const std::string& sessionId, const std::string& deviceId, double now);
  void ice(const std::string& sessionId, const std::string& state, double now);
  void input(const std::string& sessionId, double now);
  void display(const std::string& sessionId, const std::string& displayId);
  void downgrade(const std::string& reason);
  std::optional<ScreenSession> end();
  // The end reason due now, or none.
  std::optional<std::string> due(double now) const;
  ScreenPolicyAction policy(const ScreenPolicyInput& input) const;

 private:
  friend struct ScreenSessionMachineTestAccess;

  bool controlling(double now) const;
  ScreenSession* live(const std::string& sessionId);
  std::optional<ScreenSession> session_;
};

}  // namespace qv
