/*
 * Turns window, timer and phone link events into state changes and a list of effects for the
 * caller to carry out in order. A request for a shown offer moves its id into waiting, a pressed
 * Allow moves it to allowing, and success records it in approved and ends the session. After a
 * failed or denied request, advance() picks what comes next. While waiting or allowing is set, a
 * new offer is held and further requests are queued. closingAfterAllow survives a close, so an
 * Allow still running can end its session later.
 */
#include "native/remote/pairing/remote_pairing_flow.h"

#include <algorithm>

#include "native/remote/pairing/remote_pairing_policy.h"

namespace qv {
namespace {

bool same(const std::optional<std::string>& field, const std::string& id) { return field && *field == id; }

}  // namespace

using Effect = RemotePairingFlow::Effect;
using Effects = RemotePairingFlow::Effects;

void RemotePairingFlow::clearOffer() {
  offerID.reset();
  offerExpiresAt.reset();
}

void RemotePairingFlow::clearHeld() {
  heldID.reset();
  heldExpiresAt.reset();
}

bool RemotePairingFlow::isShown(const std::string& id) const {
  return std::find(shown.begin(), shown.end(), id) != shown.end();
}

// Keeps the newest 32 ids. A 33rd drops the oldest, and a late request for that one is then
// rejected because isShown() no longer finds it.
void RemotePairingFlow::remember(const std::string& id) {
  shown.push_back(id);
  if (shown.size() > maxShown) shown.erase(shown.begin(), shown.end() - static_cast<long>(maxShown));
}

Effects RemotePairingFlow::open() {
  if (isOpen) return {};
  // The assignment below resets every field, so the id of an Allow still running from the previous
  // window has to be carried across it.
  auto keep = closingAfterAllow;
  *this = RemotePairingFlow();
  isOpen = true;
  requesting = true;
  closingAfterAllow = keep;
  // A running Allow asks for the first offer when it finishes.
  if (closingAfterAllow) return {Effect::display()};
  return {Effect::requestOffer(), Effect::display()};
}

Effects RemotePairingFlow::close() {
  if (!isOpen) return {};
  // One id names the session to end, taken from the pairing that got furthest; it stays empty when
  // nothing was ever offered.
  std::string end;
  if (allowing)
    end = *allowing;
  else if (waiting)
    end = *waiting;
  else if (offerID)
    end = *offerID;
  else if (heldID)
    end = *heldID;
  else if (!queued.empty())
    end = queued.front();
  else if (!shown.empty())
    end = shown.back();
  // If the window was closed, reopened and closed again during one Allow, allowing is empty and
  // the earlier id must be kept.
  auto keep = allowing ? allowing : closingAfterAllow;
  Effects out;
  if (waiting) out.push_back(Effect::endSheet());
  *this = RemotePairingFlow();
  closingAfterAllow = keep;
  // While an Allow runs, pairing on the phone link is left alone until it finishes.
  if (!keep) out.push_back(Effect::endSession(end));
  return out;
}

Effects RemotePairingFlow::offerArrived(const std::string& id, double expiresAt, double /*now*/) {
  if (!isOpen) {
    // An offer asked for before the window closed can still arrive. Its session is ended here,
    // unless a running Allow is going to end it in allowFinished().
    if (!closingAfterAllow) return {Effect::endSession(id)};
    return {};
  }
  requesting = false;
  if (same(offerID, id) || same(heldID, id) || approved.count(id)) return {};
  if (finished || locked) return {Effect::endSession(id)};
  lapsed = false;
  expectingSince.reset();
  // The offer on display stays put during an approval. A later offer replaces the held one, and a
  // held id joins shown only when advance() promotes it.
  if (paused()) {
    heldID = id;
    heldExpiresAt = expiresAt;
    return {};
  }
  offerID = id;
  offerExpiresAt = expiresAt;
  remember(id);
  return {Effect::display()};
}

Effects RemotePairingFlow::offerFailed(bool tooManyTries) {
  requesting = false;
  if (!isOpen) return {};
  if (tooManyTries) return lock();
  return {Effect::display()};
}

// Locked stays set until the window is closed and opened again, since restart() refuses while it
// is set.
Effects RemotePairingFlow::lock() {
  Effects out;
  if (waiting) out.push_back(Effect::endSheet());
  locked = true;
  requesting = false;
  waiting.reset();
  queued.clear();
  expectingSince.reset();
  clearOffer();
  clearHeld();
  out.push_back(Effect::tooManyTries());
  return out;
}

Effects RemotePairingFlow::restart() {
  if (!isOpen || paused() || requesting || locked || closingAfterAllow) return {};
  finished = false;
  lapsed = false;
  requesting = true;
  clearOffer();
  clearHeld();
  expectingSince.reset();
  return {Effect::requestOffer(), Effect::display()};
}

Effects RemotePairingFlow::requestArrived(const std::string& id) {
  // A repeat for an id already approved or being allowed is ignored; falling through would reject
  // a phone the user has accepted.
  if (approved.count(id) || same(allowing, id) || same(closingAfterAllow, id)) return {};
  if (isOpen && !finished && !locked && isShown(id)) {
    if (same(waiting, id)) return {Effect::presentSheet(id)};
    if (paused()) {
      if (std::find(queued.begin(), queued.end(), id) == queued.end()) queued.push_back(id);
      return {};
    }
    waiting = id;
    lapsed = false;
    return {Effect::presentSheet(id), Effect::display()};
  }
  if (same(heldID, id)) clearHeld();
  return {Effect::reject(id)};
}

Effects RemotePairingFlow::allowStarted(const std::string& id) {
  if (!isOpen || !same(waiting, id)) return {};
  waiting.reset();
  allowing = id;
  return {Effect::display()};
}

Effects RemotePairingFlow::allowFinished(const std::string& id, bool ok, double now) {
  // This Allow outlived the window that started it. The session ends whether or not it succeeded,
  // and a reopened window now gets the first offer that open() put off.
  if (same(closingAfterAllow, id)) {
    closingAfterAllow.reset();
    Effects out{Effect::endSession(id)};
    if (isOpen && requesting) out.push_back(Effect::requestOffer());
    return out;
  }
  if (!same(allowing, id)) return {};
  allowing.reset();
  if (ok) {
    approved.insert(id);
    finished = true;
    clearOffer();
    clearHeld();
    expectingSince.reset();
    queued.clear();  // dropped, not rejected: the phone link ends them with the session
    return {Effect::endSession(id), Effect::display()};
  }
  // Must come before advance(), which would otherwise put the refused offer back on display while
  // it has time left.
  if (same(offerID, id)) clearOffer();
  Effects out{Effect::reject(id)};
  Effects next = advance(now);
  out.insert(out.end(), next.begin(), next.end());
  return out;
}

// Expects waiting and allowing to be clear. Queued requests go first, then a held offer, then the
// current one. Expiry is strict: a held offer that ends at 100 is dropped when now is 100.
Effects RemotePairingFlow::advance(double now) {
  if (!queued.empty()) {
    std::string next = queued.front();
    queued.erase(queued.begin());
    waiting = next;
    return {Effect::presentSheet(next), Effect::display()};
  }
  if (heldID && heldExpiresAt) {
    std::string id = *heldID;
    double expires = *heldExpiresAt;
    clearHeld();
    if (expires > now) {
      offerID = id;
      offerExpiresAt = expires;
      remember(id);
      return {Effect::display()};
    }
  }
  if (offerExpiresAt && *offerExpiresAt > now) return {Effect::display()};
  clearOffer();
  // Starts the clock tick() uses when there is no offer. An outstanding request needs none, as its
  // answer arrives through offerArrived() or offerFailed().
  if (!requesting) expectingSince = now;
  return {Effect::display()};
}

Effects RemotePairingFlow::denied(const std::string& id, double now) {
  if (!isOpen || !same(waiting, id)) return {};
  waiting.reset();
  if (same(offerID, id)) clearOffer();
  Effects out{Effect::reject(id)};
  Effects next = advance(now);
  out.insert(out.end(), next.begin(), next.end());
  return out;
}

Effects RemotePairingFlow::cancelled(const std::string& id, const std::string& reason, double now) {
  if (!isOpen) return {};
  // Once Allow was pressed the cancellation cannot be handled as a plain removal, so the loss is
  // reported and the state stays as it is.
  if (approved.count(id) || same(allowing, id)) return {Effect::lostApproval(id)};
  if (reason == "attempts") return lock();
  if (same(waiting, id)) {
    // waiting stays set, so new offers are still held while the contested sheet is up.
    if (reason == "contested") return {Effect::presentContested(id)};
    waiting.reset();
    if (same(offerID, id)) clearOffer();
    Effects out{Effect::endSheet()};
    Effects next = advance(now);
    out.insert(out.end(), next.begin(), next.end());
    return out;
  }
  if (auto it = std::find(queued.begin(), queued.end(), id); it != queued.end()) {
    queued.erase(it);
    return {};
  }
  if (same(heldID, id)) {
    clearHeld();
    return {};
  }
  if (reason == "contested" && !paused() && isShown(id)) {
    if (same(offerID, id)) clearOffer();
    // No request was up for this id, but the contested sheet needs one in waiting to pause the
    // flow and to let denied() match it.
    waiting = id;
    return {Effect::presentContested(id), Effect::display()};
  }
  if (same(offerID, id)) {
    clearOffer();
    if (!requesting) expectingSince = now;
    return {Effect::display()};
  }
  return {};
}

Effects RemotePairingFlow::tick(double now) {
  if (!isOpen) return {};
  if (heldExpiresAt && now > *heldExpiresAt) clearHeld();
  if (!paused() && !requesting && !finished && !lapsed && !locked) {
    std::optional<double> deadline = offerExpiresAt ? offerExpiresAt : expectingSince;
    // The grace leaves time for a replacement: an offer expiring at 100 lapses on the first tick
    // after 115. Setting lapsed makes this fire once, until an offer, request or restart clears
    // it.
    if (deadline && now > *deadline + RemotePairingPolicy::rotationGrace) {
      lapsed = true;
      clearOffer();
      expectingSince.reset();
      return {Effect::lapsed()};
    }
  }
  return {};
}

}  // namespace qv
