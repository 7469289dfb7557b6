/*
 * Keeps one session at most and moves it from admit() and begin() through offered() to answer();
 * restart() goes back to waiting for an offer under a new generation. No timer runs here: due()
 * and policy() only report what should happen, and the caller carries it out with end() or
 * downgrade(). Calls that name a session do nothing to a different one, so late news about a
 * replaced session is harmless.
 */
#include "native/remote/share_commands/screen_session.h"

#include <algorithm>

#include "native/remote/share_commands/screen_wire.h"

namespace qv {

// A phone that already holds the session may replace it; another phone is turned away. begin()
// does not repeat this test, so ask here first.
ScreenAdmission ScreenSessionMachine::admit(const std::string& deviceId) const {
  if (!session_) return ScreenAdmission::fresh();
  if (session_->deviceId == deviceId) return ScreenAdmission::replace(*session_);
  return ScreenAdmission::busy();
}

ScreenSession ScreenSessionMachine::begin(const ScreenStart& start, const std::string& deviceId,
                                          const std::string& deviceName, bool control,
                                          std::optional<std::string> controlReason, double now) {
  ScreenSession s;
  s.sessionId = start.sessionId;
  s.deviceId = deviceId;
  s.deviceName = deviceName;
  s.requestedControl = start.control;
  s.control = control;
  s.controlReason = std::move(controlReason);
  s.displayId = start.displayId;
  s.maxWidth = start.maxWidth;
  // The first deadline covers preparing the offer: begun at 100, the session is due at 120 unless
  // offered() moves the deadline.
  s.deadline = now + ScreenWire::prepareTimeout;
  s.lastActivity = now;
  session_ = s;
  return s;
}

bool ScreenSessionMachine::owned(const std::string& sessionId, const std::string& deviceId) const {
  return session_ && session_->sessionId == sessionId && session_->deviceId == deviceId;
}

// The pointer leads into `session_`, so do not keep it across begin() or end().
ScreenSession* ScreenSessionMachine::live(const std::string& sessionId) {
  return session_ && session_->sessionId == sessionId ? &*session_ : nullptr;
}

void ScreenSessionMachine::offered(const std::string& sessionId, int64_t gen, double now) {
  ScreenSession* s = live(sessionId);
  // An offer prepared before a restart arrives with the old generation; accepting it would mark
  // the new one as offered too early.
  if (!s || s->gen != gen) return;
  s->offered = true;
  s->answered = false;
  s->deadline = now + ScreenWire::answerTimeout;
}

ScreenAnswerResult ScreenSessionMachine::answer(const std::string& sessionId, const std::string& deviceId, int64_t gen,
                                                double now) {
  if (!owned(sessionId, deviceId)) return ScreenAnswerResult::notFound;
  ScreenSession& s = *session_;
  // An answer counts once, after the offer and for the current generation; a repeat or a stale one
  // is invalid and changes nothing.
  if (!s.offered || s.answered || s.gen != gen) return ScreenAnswerResult::invalid;
  s.answered = true;
  s.lastActivity = now;
  return ScreenAnswerResult::ok;
}

std::optional<int64_t> ScreenSessionMachine::restart(const std::string& sessionId, const std::string& deviceId,
                                                     double now) {
  if (!owned(sessionId, deviceId)) return std::nullopt;
  ScreenSession& s = *session_;
  // Raising the generation makes offers and answers still under way for the old one fail their
  // checks. Clearing `answered` puts the deadline back in force in due().
  s.gen += 1;
  s.offered = false;
  s.answered = false;
  s.lastActivity = now;
  s.deadline = now + ScreenWire::prepareTimeout;
  // The lost-connection grace starts over with the new offer.
  if (s.lostSince) s.lostSince = now;
  return s.gen;
}

bool ScreenSessionMachine::keepalive(const std::string& sessionId, const std::string& deviceId, double now) {
  if (!owned(sessionId, deviceId)) return false;
  // Only the idle span is renewed; a session still waiting for its answer runs into its deadline
  // all the same.
  session_->lastActivity = now;
  return true;
}

void ScreenSessionMachine::ice(const std::string& sessionId, const std::string& state, double now) {
  ScreenSession* s = live(sessionId);
  if (!s) return;
  if (state == "connected" || state == "completed") {
    s->lostSince.reset();
  } else if (state == "disconnected" || state == "failed") {
    // The first loss keeps its time: disconnected at 10 and failed at 15 still ends the grace at
    // 70. States not named here leave the mark as it is.
    if (!s->lostSince) s->lostSince = now;
  }
}

void ScreenSessionMachine::input(const std::string& sessionId, double now) {
  ScreenSession* s = live(sessionId);
  if (!s) return;
  s->lastInput = now;
  s->lastActivity = now;
}

void ScreenSessionMachine::display(const std::string& sessionId, const std::string& displayId) {
  if (ScreenSession* s = live(sessionId)) s->displayId = displayId;
}

void ScreenSessionMachine::downgrade(const std::string& reason) {
  if (!session_) return;
  // `requestedControl` keeps what the phone asked for; only the granted control is withdrawn.
  session_->control = false;
  session_->controlReason = reason;
}

std::optional<ScreenSession> ScreenSessionMachine::end() {
  std::optional<ScreenSession> s = std::move(session_);
  // A moved-from optional still holds a value, so without the reset a hollow session would remain
  // and block other phones.
  session_.reset();
  return s;
}

std::optional<std::string> ScreenSessionMachine::due(double now) const {
  if (!session_) return std::nullopt;
  const ScreenSession& s = *session_;
  // The order picks the reason when several spans have run out. Once answered, the deadline no
  // longer matters and only loss and idleness can end the session.
  if (!s.answered && now >= s.deadline) return "timeout";
  if (s.lostSince && now - *s.lostSince >= ScreenWire::lostGrace) return "connection_lost";
  if (now - s.lastActivity >= ScreenWire::idleTimeout) return "timeout";
  return std::nullopt;
}

ScreenPolicyAction ScreenSessionMachine::policy(const ScreenPolicyInput& in) const {
  if (!session_) return ScreenPolicyAction::keep();
  // The first failed condition names the reason, so signed out wins over paused. `scopes` has to
  // be tested before `has` dereferences it.
  if (!in.signedIn) return ScreenPolicyAction::end("signed_out");
  if (!in.scopes) return ScreenPolicyAction::end("revoked");
  if (!in.enabled || in.paused) return ScreenPolicyAction::end("paused");
  if (!in.sharing) return ScreenPolicyAction::end("sharing_off");
  auto has = [&](std::string_view scope) {
    return std::find(in.scopes->begin(), in.scopes->end(), scope) != in.scopes->end();
  };
  if (!has(ScreenWire::viewScope)) return ScreenPolicyAction::end("scope");
  // Applies only while control is on, so after downgrade() the next call returns keep instead of
  // asking again.
  if (session_->control && (!has(ScreenWire::controlScope) || !in.accessibility))
    return ScreenPolicyAction::downgrade();
  return ScreenPolicyAction::keep();
}

bool ScreenSessionMachine::controlling(double now) const {
  // The window excludes its end: input at 100 counts as controlling up to but not at 110. A
  // session without input is not controlling.
  return session_ && session_->control && session_->lastInput &&
         now - *session_->lastInput < ScreenWire::controllingWindow;
}

}  // namespace qv
