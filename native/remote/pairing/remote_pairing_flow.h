#pragma once
// What the "Pair a phone" window does, as a value: each event is one operation that updates the
// flow and returns the effects the window controller carries out in order. Holds pairing ids
// only; time enters as `now` (seconds).

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {

struct RemotePairingFlow {
  struct Effect {
    enum class Kind {
      endSession,
      reject,
      presentSheet,
      presentContested,
      lostApproval,
      requestOffer,
      display,
      endSheet,
      lapsed,
      tooManyTries
    };
    Kind kind = Kind::display;
    std::string id;  // the pairing id for the first five kinds, else empty

    static Effect endSession(std::string id) { return {Kind::endSession, std::move(id)}; }
    static Effect reject(std::string id) { return {Kind::reject, std::move(id)}; }
    static Effect presentSheet(std::string id) { return {Kind::presentSheet, std::move(id)}; }
    static Effect presentContested(std::string id) { return {Kind::presentContested, std::move(id)}; }
    static Effect lostApproval(std::string id) { return {Kind::lostApproval, std::move(id)}; }
    static Effect requestOffer() { return {Kind::requestOffer, {}}; }
    static Effect display() { return {Kind::display, {}}; }
    static Effect endSheet() { return {Kind::endSheet, {}}; }
    static Effect lapsed() { return {Kind::lapsed, {}}; }
    static Effect tooManyTries() { return {Kind::tooManyTries, {}}; }

    friend bool operator==(const Effect&, const Effect&) = default;
  };
  using Effects = std::vector<Effect>;

  static constexpr size_t maxShown = 32;

  bool isOpen = false;
  std::optional<std::string> offerID;
  std::optional<double> offerExpiresAt;
  std::optional<std::string> heldID;
  std::optional<double> heldExpiresAt;
  std::vector<std::string> shown;
  std::set<std::string> approved;
  std::optional<std::string> waiting;
  std::optional<std::string> allowing;
  std::vector<std::string> queued;
  bool requesting = false;
  std::optional<double> expectingSince;
  bool finished = false;
  bool lapsed = false;
  bool locked = false;
  std::optional<std::string> closingAfterAllow;

  // An approval is in progress: a sheet is up or an Allow runs.
  bool paused() const { return waiting.has_value() || allowing.has_value(); }

  Effects open();
  Effects close();
  Effects offerArrived(const std::string& id, double expiresAt, double now);
  Effects offerFailed(bool tooManyTries = false);
  Effects restart();
  Effects requestArrived(const std::string& id);
  Effects allowStarted(const std::string& id);
  Effects allowFinished(const std::string& id, bool ok, double now);
  Effects denied(const std::string& id, double now);
  Effects cancelled(const std::string& id, const std::string& reason, double now);
  Effects tick(double now);

 private:
  void remember(const std::string& id);
  Effects lock();
  Effects advance(double now);
  void clearOffer();
  void clearHeld();
  bool isShown(const std::string& id) const;
};

}  // namespace qv
