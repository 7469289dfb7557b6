/*
 * Collects phones reported as not approved, shows them in one floating panel and carries out the
 * user's choice. present() filters each report against alerted_, the ids already announced, and
 * adds the rest to devices_, the list that the text and the Remove button work from. hide()
 * empties devices_ but keeps alerted_, so a dismissed phone stays quiet until reset() clears both.
 */
#include "native/remote/app/remote_unapproved_alert.h"

#include <algorithm>

#include "native/base/json.h"
#include "native/platform/screens.h"
#include "native/platform/windows.h"
#include "native/remote/pairing/remote_pairing_policy.h"

namespace qv {

namespace {

constexpr double defaultHeight = 120;
// The main-menu level plus 4.
constexpr int alertLevel = 28;
constexpr double hideDelay = 4;

}  // namespace

RemoteUnapprovedAlert::RemoteUnapprovedAlert(const Platform& platform, Executor& main)
    : platform_(platform),
      main_(main),
      removeButton_(std::make_shared<Button>("Remove", Rect{18, 14, 100, 24})),
      reviewButton_(std::make_shared<Button>("Review", Rect{126, 14, 80, 24})),
      laterButton_(std::make_shared<Button>("Not now", Rect{214, 14, 80, 24})) {
  removeButton_->setAction([this] { remove(); });
  reviewButton_->setAction([this] { review(); });
  laterButton_->setAction([this] { later(); });
}

RemoteUnapprovedAlert::~RemoteUnapprovedAlert() = default;

// Names at most three phones and counts the rest: five phones give three quoted names and "and 2
// more". The list must not be empty; present() calls this only after finding a new phone.
std::string RemoteUnapprovedAlert::message(const std::vector<RemoteDeviceInfo>& devices) {
  std::vector<std::string> quoted;
  for (size_t i = 0; i < devices.size() && i < 3; ++i)
    quoted.push_back("\u201c" + RemotePairingPolicy::phoneName(devices[i].name) + "\u201d");
  if (devices.size() == 1) {
    return "A phone you didn't approve here is signed in to your account: " + quoted[0] +
           ". If you don't recognise it, remove it.";
  }
  std::string names;
  for (const auto& q : quoted) names += (names.empty() ? "" : ", ") + q;
  std::string text =
      std::to_string(devices.size()) + " phones you didn't approve here are signed in to your account: " + names;
  if (devices.size() > 3) text += " and " + std::to_string(devices.size() - 3) + " more";
  return text + ". If you don't recognise them, remove them.";
}

void RemoteUnapprovedAlert::present(const std::vector<RemoteDeviceInfo>& reported) {
  std::vector<RemoteDeviceInfo> fresh;
  for (const auto& d : reported) {
    const Json id = d.deviceId;
    if (d.status != "not_approved" || !RemotePairingPolicy::deviceID(&id) || alerted_.count(d.deviceId)) continue;
    // alerted_ is filled only after this loop, so an id repeated within one report has to be
    // caught here.
    if (std::any_of(fresh.begin(), fresh.end(), [&](const auto& f) { return f.deviceId == d.deviceId; })) continue;
    fresh.push_back(d);
  }
  // With nothing new, a notice that is already up keeps its text and buttons, and a pending hide
  // still runs.
  if (fresh.empty()) return;
  for (const auto& d : fresh) {
    alerted_.insert(d.deviceId);
    if (devices_.size() < maxListed) devices_.push_back(d);
  }
  // A hide left over from an earlier removal would otherwise take the new notice down and clear
  // its list.
  hideWork_.cancel();
  if (!panel_ && platform_.windows) {
    panel_ = platform_.windows->makePanel(Rect{0, 0, width, defaultHeight}, PanelStyle{});
    panel_->setHidesOnDeactivate(false);
    panel_->setLevel(alertLevel);
    CollectionBehavior behavior;
    behavior.canJoinAllSpaces = true;
    behavior.fullScreenAuxiliary = true;
    panel_->setCollectionBehavior(behavior);
    panel_->setOpaque(false);
    panel_->setClearBackground(true);
    panel_->setHasShadow(true);
    auto content = std::make_shared<View>(Rect{0, 0, width, defaultHeight});
    content->setAccessibility(true, "group", "Not approved on this Mac");
    for (const auto& button : {removeButton_, reviewButton_, laterButton_}) content->addSubview(button);
    panel_->setContentView(content);
  }
  // The text covers the whole list, not just the new phones: two still listed plus one new read as
  // three.
  body_ = message(devices_);
  removeButton_->setTitle(devices_.size() == 1 ? "Remove" : "Remove all");
  setButtonsEnabled(true);
  // Without a window service there is no panel, but the list, text and buttons are already up to
  // date.
  if (!panel_) return;
  place();
  panel_->orderFrontRegardless();
}

void RemoteUnapprovedAlert::place() {
  const Screens* screens = platform_.screens;
  if (!screens) return;
  auto screen = screens->screenContaining(screens->pointerLocation());
  if (!screen) screen = screens->mainScreen();
  if (!screen) return;
  const Size size = panel_->contentView() ? panel_->contentView()->frame().size : Size{width, defaultHeight};
  // Uses the taller of the safe area and the status bar. On a 1440 by 900 screen at origin 0, with
  // the visible top at 875 and a reserve of 32, the ceiling is min(875, 868) = 868; a 380 by 120
  // panel then sits at x 530, y 740.
  const double reserve = std::max(screen->safeAreaTop, screens->statusBarThickness());
  const Rect& f = screen->frame;
  const Rect& v = screen->visibleFrame;
  const double ceiling = std::min(v.origin.y + v.size.height, f.origin.y + f.size.height - reserve);
  panel_->setFrame(
      Rect{f.origin.x + f.size.width / 2 - size.width / 2, ceiling - 8 - size.height, size.width, size.height}, true);
}

void RemoteUnapprovedAlert::setButtonsEnabled(bool enabled) {
  for (const auto& button : {removeButton_, reviewButton_, laterButton_}) button->setEnabled(enabled);
}

void RemoteUnapprovedAlert::remove() {
  if (devices_.empty() || !onRemove) return;
  setButtonsEnabled(false);
  const size_t count = devices_.size();
  body_ = count == 1 ? "Removing\u2026" : "Removing " + std::to_string(count) + " phones\u2026";
  struct Tally {
    size_t remaining;
    size_t failed = 0;
  };
  // Shared by all the answers and set to the full count before the first request, so an early
  // answer can't look like the last one. With three phones and one failure, remaining reaches 0
  // with failed at 1, and the text says "a phone".
  auto tally = std::make_shared<Tally>(Tally{count});
  // The loop walks a copy, so a change to devices_ during a request can't disturb it.
  const auto listed = devices_;
  for (const auto& d : listed) {
    onRemove(d.deviceId, anchor_.bind([this, tally, count](const Removed& removed) {
      --tally->remaining;
      if (!removed) ++tally->failed;
      if (tally->remaining != 0) return;
      if (tally->failed > 0) {
        body_ = "Couldn't remove " +
                (tally->failed == 1 ? std::string("a phone") : std::to_string(tally->failed) + " phones") +
                ". Check your connection, then try again or open Settings \u2192 Phone.";
        // After a failure the list is kept and the buttons work again, so the user can retry.
        setButtonsEnabled(true);
        return;
      }
      body_ = count == 1 ? "Removed. It's signed out and can't reach this Mac."
                         : "Removed. They're signed out and can't reach this Mac.";
      // Leaves the result up for hideDelay seconds; the buttons stay disabled meanwhile.
      hideWork_ = main_.postAfter(hideDelay, anchor_.bind([this] { hide(); }));
    }));
  }
}

// Hides first, so the notice is gone before onReview opens anything.
void RemoteUnapprovedAlert::review() {
  hide();
  if (onReview) onReview();
}

void RemoteUnapprovedAlert::later() { hide(); }

void RemoteUnapprovedAlert::hide() {
  hideWork_.cancel();
  devices_.clear();
  if (panel_) panel_->orderOut();
}

void RemoteUnapprovedAlert::reset() {
  hide();
  alerted_.clear();
}

}  // namespace qv
