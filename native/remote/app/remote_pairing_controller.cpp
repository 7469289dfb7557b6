/*
 * Runs the window in which a phone is paired: it shows a QR code, asks the user about a phone's
 * request and reports the outcome. The decisions lie in flow_: events from the link, the buttons
 * and the timer go into it, and apply() carries out the effects it returns. phase_ and note_ hold
 * what is to be shown, and render() turns them into body_ and the views. Offers, drawn codes and
 * requests are kept by pairing id, and must be stored before the flow is told of them, since its
 * effects look them up. Link answers are posted to the main queue.
 */
#include "native/remote/app/remote_pairing_controller.h"

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/platform/application.h"
#include "native/platform/dialogs.h"
#include "native/platform/screens.h"
#include "native/platform/windows.h"
#include "native/remote/link/remote_link.h"
#include "native/remote/pairing/remote_pairing_policy.h"
#include "native/remote/protocol/remote_link_error.h"

namespace qv {

namespace {

constexpr double panelWidth = 360;
constexpr double panelHeight = 560;
// The main-menu level plus 5.
constexpr int pairingLevel = 29;
// Used by both render() and updateStatus(), so the text stays the same when a code runs out
// between renders.
constexpr std::string_view gettingNewCode = "Getting a new code\u2026";

}  // namespace

// The views are made once here and placed in the panel later by makePanel(). The retry button
// starts hidden, and render() shows it for failures that allow another try; Escape is the key for
// Done.
RemotePairingController::RemotePairingController(RemoteLink& link, AppHost& host)
    : link_(link),
      host_(host),
      qrView_(std::make_shared<RemoteQRView>(Rect{0, 0, 232, 232})),
      retryButton_(std::make_shared<Button>("Show a new code", Rect{88, 20, 152, 28})),
      doneButton_(std::make_shared<Button>("Done", Rect{248, 20, 88, 28})) {
  retryButton_->setHidden(true);
  retryButton_->setAction([this] { retry(); });
  doneButton_->setKeyEquivalent("\x1b");
  doneButton_->setAction([this] { done(); });
}

RemotePairingController::~RemotePairingController() = default;

double RemotePairingController::now() const { return host_.clock().now(); }

// The window and its questions come forward even while another application is active.
void RemotePairingController::activate() {
  if (Application* application = host_.platform().application) application->activateIgnoringOtherApps();
}

void RemotePairingController::makePanel() {
  // The panel is made once and reused on later openings. Without a window system panel_ stays
  // null, which is why the other methods test it.
  if (panel_ || !host_.platform().windows) return;
  panel_ = host_.platform().windows->makePanel(Rect{0, 0, panelWidth, panelHeight},
                                               PanelStyle{.borderless = false, .nonActivating = false, .titled = true});
  // The window must stay visible when the user turns to another application; the next settings
  // also let it appear over a full-screen window.
  panel_->setHidesOnDeactivate(false);
  panel_->setLevel(pairingLevel);
  CollectionBehavior behavior;
  behavior.fullScreenAuxiliary = true;
  panel_->setCollectionBehavior(behavior);
  // Left out of screen sharing and screenshots.
  panel_->setExcludedFromCapture(true);
  auto content = std::make_shared<View>(Rect{0, 0, panelWidth, panelHeight});
  // Centres the code across the panel: a side of 232 would put it at x = 64.
  qrView_->setFrame(Rect{(panelWidth - RemoteQRView::side) / 2, 96, RemoteQRView::side, RemoteQRView::side});
  content->addSubview(qrView_);
  content->addSubview(retryButton_);
  content->addSubview(doneButton_);
  panel_->setContentView(content);
  // The controller owns the panel, so the panel never outlives it.
  panel_->setShouldClose([this] { return windowShouldClose(); });
  panel_->setWillClose([this] { windowWillClose(); });
}

// Centres the panel on the screen under the pointer, or on the main screen if none contains it.
// The panel's own frame is used, not the content size. On a visible frame starting at x = 0 and
// 1440 wide, a 360 wide panel goes to x = 540.
void RemotePairingController::placePanel() {
  const Screens* screens = host_.platform().screens;
  if (!panel_ || !screens) return;
  auto screen = screens->screenContaining(screens->pointerLocation());
  if (!screen) screen = screens->mainScreen();
  const Size size = panel_->frame().size;
  if (!screen) return;
  const Rect& v = screen->visibleFrame;
  panel_->setFrameOrigin(
      Point{v.origin.x + v.size.width / 2 - size.width / 2, v.origin.y + v.size.height / 2 - size.height / 2});
}

void RemotePairingController::open() {
  // A second call keeps the running session and its code, and just brings the window forward.
  if (flow_.isOpen) {
    activate();
    if (panel_) panel_->makeKeyAndOrderFront();
    return;
  }
  // A delayed close left from an earlier success must not shut the new session.
  closeWork_.cancel();
  phase_ = Phase{};
  note_.clear();
  // Comes before the flow's effects, because render() and present() do nothing without a panel.
  makePanel();
  apply(flow_.open());
  placePanel();
  activate();
  if (panel_) panel_->makeKeyAndOrderFront();
  ticker_ = host_.mainQueue().repeat(1.0, anchor_.bind([this] { tick(); }));
}

void RemotePairingController::close() {
  if (!flow_.isOpen) return;
  // The effects are applied before teardown clears requests_, since a rejection needs the stored
  // request.
  apply(flow_.close());
  teardown(true);
}

// The window's close control is refused while a question is open or an approval is under way.
bool RemotePairingController::windowShouldClose() const { return !sheet_ && !flow_.allowing; }

// The panel is closing already, so it is not ordered out again.
void RemotePairingController::windowWillClose() {
  if (!flow_.isOpen) return;
  apply(flow_.close());
  teardown(false);
}

void RemotePairingController::tick() {
  if (!flow_.isOpen) return;
  apply(flow_.tick(now()));
  // Called directly because a tick may bring no effects, and the countdown must still move.
  updateStatus();
}

// Stops the timers and drops what belongs to this session, including the drawn code. The panel
// itself is kept for the next open().
void RemotePairingController::teardown(bool orderOut) {
  ticker_.cancel();
  closeWork_.cancel();
  endSheet();
  offers_.clear();
  images_.clear();
  requests_.clear();
  note_.clear();
  qrView_->setImage(std::nullopt);
  body_.typedCode.clear();
  if (orderOut && panel_) panel_->orderOut();
}

// Carries out the flow's effects in the order given. Those that change phase_ do so before
// render(), which reads it.
void RemotePairingController::apply(const RemotePairingFlow::Effects& effects) {
  using Kind = RemotePairingFlow::Effect::Kind;
  for (const auto& effect : effects) {
    switch (effect.kind) {
      case Kind::endSession:
        link_.cancelPairing(effect.id);
        forget(effect.id);
        prune();
        break;
      case Kind::reject:
        // The link needs the whole request, so it is rejected before forget() can erase it. An id
        // with no stored request is just forgotten.
        if (auto it = requests_.find(effect.id); it != requests_.end()) link_.reject(it->second);
        forget(effect.id);
        break;
      case Kind::presentSheet:
        if (auto it = requests_.find(effect.id); it != requests_.end())
          present(RemotePairingPrompt::make(it->second), effect.id);
        break;
      case Kind::presentContested:
        present(RemotePairingPrompt::contested(), effect.id);
        break;
      case Kind::lostApproval:
        // The success message may already be up with its delayed close running; cancelling that
        // keeps the window open to show the failure.
        closeWork_.cancel();
        phase_ = Phase{
            Phase::Kind::failed, "", "Pairing didn't finish",
            "The phone didn't finish in time, so it wasn't signed in or paired. Show a new code to try again.", true};
        render();
        break;
      case Kind::requestOffer:
        requestOffer();
        break;
      case Kind::display:
        render();
        break;
      case Kind::endSheet:
        endSheet();
        break;
      case Kind::lapsed:
        phase_ = Phase{Phase::Kind::failed, "", "This code expired", "Show a new code to keep pairing.", true};
        render();
        break;
      case Kind::tooManyTries:
        // The last value is false, so this failure offers no retry button, unlike the expired code
        // above.
        phase_ = Phase{Phase::Kind::failed, "", "Too many tries", RemoteLinkError::attempts.message(), false};
        render();
        break;
    }
  }
}

void RemotePairingController::receive(const RemotePairingOffer& offer) {
  offers_[offer.pairingId] = offer;
  auto effects = flow_.offerArrived(offer.pairingId, offer.expiresAt, now());
  // The phase changes only if the flow took this offer and a code was awaited, so a late offer
  // does not overwrite another message. It changes before apply(), so that a render among the
  // effects draws the code.
  if (flow_.offerID == offer.pairingId && phase_.awaitingCode()) phase_ = Phase{Phase::Kind::showing};
  apply(effects);
  prune();
}

// Drops offers and drawn codes that the flow neither shows nor holds: with a, b and c stored, c
// shown and b held, a goes. Requests are left to forget().
void RemotePairingController::prune() {
  auto keep = [this](const std::string& id) { return flow_.offerID == id || flow_.heldID == id; };
  std::erase_if(offers_, [&](const auto& e) { return !keep(e.first); });
  std::erase_if(images_, [&](const auto& e) { return !keep(e.first); });
}

void RemotePairingController::receive(const RemotePairingRequest& request) {
  requests_[request.pairingId] = request;
  apply(flow_.requestArrived(request.pairingId));
}

void RemotePairingController::cancelled(const std::string& pairingId, const std::string& reason) {
  if (reason == "contested") {
    // Marked before the flow is told, so a prompt made from this request by the effects below sees
    // the mark.
    if (auto it = requests_.find(pairingId); it != requests_.end()) it->second.contested = true;
  }
  apply(flow_.cancelled(pairingId, graphemePrefix(reason, 40), now()));
  prune();
}

void RemotePairingController::forget(const std::string& id) {
  offers_.erase(id);
  images_.erase(id);
  // The offer and its image can go at once, but the request is still needed while it is queued,
  // being asked about or being approved.
  if (std::count(flow_.queued.begin(), flow_.queued.end(), id) || flow_.waiting == id || flow_.allowing == id) return;
  requests_.erase(id);
}

void RemotePairingController::requestOffer() {
  phase_ = Phase{Phase::Kind::loading};
  render();
  link_.beginPairing(anchor_.bindPost(host_.mainQueue(), [this](RemoteLink::OfferResult r) {
    // An offer is passed on even if the window has closed meanwhile, so the flow still learns of
    // its id; a failure is then dropped.
    if (r) return receive(*r);
    if (!flow_.isOpen) return;
    const RemoteLinkError& error = r.error();
    const bool tooMany = error.code() == RemoteLinkError::attempts.code();
    // For too many tries the phase is left alone here, because the tooManyTries effect sets its
    // own text.
    if (!tooMany) {
      phase_ = Phase{Phase::Kind::failed, "", "Couldn't show a code", graphemePrefix(error.message(), 200), true};
    }
    apply(flow_.offerFailed(tooMany));
  }));
}

// Rebuilds body_ and the views from phase_, the current offer and note_. It can be called at any
// time after a change, and does nothing before the panel exists.
void RemotePairingController::render() {
  if (!panel_) return;
  body_.retryShown = false;
  bool typedAllowed = false;
  const bool hasOffer = flow_.offerID && offers_.count(*flow_.offerID);
  switch (phase_.kind) {
    case Phase::Kind::allowing:
      body_.headline = "Allowing \u201c" + phase_.name + "\u201d\u2026";
      body_.detail = "Finishing on the phone.";
      qrView_->setImage(std::nullopt);
      qrView_->setPlaceholder("Finishing\u2026");
      break;
    case Phase::Kind::success:
      body_.headline = "\u201c" + phase_.name + "\u201d is paired";
      body_.detail = "Finishing on the phone. You can manage it in Settings \u2192 Phone.";
      qrView_->setImage(std::nullopt);
      qrView_->setPlaceholder("Paired");
      break;
    case Phase::Kind::failed:
      body_.headline = phase_.title;
      body_.detail = phase_.message;
      qrView_->setImage(std::nullopt);
      qrView_->setPlaceholder("No code");
      body_.retryShown = phase_.retry;
      break;
    case Phase::Kind::loading:
    case Phase::Kind::showing:
      body_.headline = "Scan with your phone";
      body_.detail = std::string(scanText);
      // Showing without a stored offer happens between two codes. Leaving here also ensures that
      // the lookup below finds its offer.
      if (phase_.kind == Phase::Kind::loading || !hasOffer) {
        qrView_->setImage(std::nullopt);
        qrView_->setPlaceholder(phase_.kind == Phase::Kind::loading ? "Getting a code\u2026"
                                                                    : std::string(gettingNewCode));
        break;
      }
      const auto& offer = offers_.at(*flow_.offerID);
      // The drawn code is kept by pairing id, so later renders reuse it. A code that could not be
      // drawn leaves no entry and is tried again at the next render.
      if (!images_.count(offer.pairingId)) {
        if (auto image = RemoteQRCode::image(offer.qrPayload)) images_[offer.pairingId] = std::move(*image);
      }
      auto image = images_.find(offer.pairingId);
      qrView_->setImage(image != images_.end() ? std::optional<RgbaImage>(image->second) : std::nullopt);
      qrView_->setPlaceholder(image != images_.end() ? "Paused while you answer on this Mac"
                                                     : "This code couldn't be drawn. Show a new code.");
      body_.typedCode = RemotePairingPolicy::typedCode(offer.typedCode).value_or("");
      typedAllowed = image != images_.end();
      break;
  }
  // The note, such as a failed approval, replaces the scanning instructions only while a code is
  // being shown, so it does not cover other messages.
  if (!note_.empty() && phase_.kind == Phase::Kind::showing) body_.detail = note_;
  body_.doneEnabled = !flow_.allowing;
  qrView_->setDimmed(flow_.paused());
  // The typed code appears only beside a drawn, unpaused code. Otherwise it is cleared below, so
  // one from an earlier render does not linger.
  const bool typedShown = typedAllowed && !flow_.paused() && !body_.typedCode.empty();
  body_.typedTitle = typedShown ? "Phone already signed in? Enter this code instead:" : "";
  if (!typedShown) body_.typedCode.clear();
  retryButton_->setHidden(!body_.retryShown);
  doneButton_->setEnabled(body_.doneEnabled);
  // Comes last because it may dim an expired code, which the setDimmed above would undo.
  updateStatus();
}

void RemotePairingController::updateStatus() {
  if (phase_.kind != Phase::Kind::showing) {
    body_.status.clear();
  } else if (flow_.paused()) {
    body_.status = "Code paused while you answer";
  } else if (!flow_.offerID) {
    body_.status.clear();
  } else {
    // With an expiry of 1000, at 955 there are 45 left and the countdown shows; at 1000 nothing is
    // left, and the old code is dimmed while a new one is awaited.
    const double left = flow_.offerExpiresAt.value_or(now()) - now();
    if (left > 0) {
      body_.status = "New code in " + RemotePairingPolicy::countdown(left);
    } else {
      body_.status = std::string(gettingNewCode);
      qrView_->setDimmed(true);
      qrView_->setPlaceholder(std::string(gettingNewCode));
    }
  }
}

void RemotePairingController::present(const RemotePairingPrompt& prompt, const std::string& id) {
  if (!panel_ || !flow_.isOpen) return;
  // Ends an earlier sheet first, so one question is open at a time.
  endSheet();
  note_.clear();
  Alert alert;
  auto request = requests_.find(id);
  alert.style = prompt.canAllow && request != requests_.end() && request->second.wantsSignin
                    ? Alert::Style::warning
                    : Alert::Style::informational;
  alert.messageText = prompt.title;
  alert.informativeText = prompt.detail + "\n\n" + prompt.note;
  if (prompt.warning) alert.informativeText += "\n\n" + *prompt.warning;
  // Where Allow is offered it has no key, and Escape picks the other button, so Return cannot
  // approve a phone. Otherwise Return picks the first button.
  alert.buttons = {{prompt.primary, prompt.canAllow ? "" : "\r"}, {prompt.secondary, prompt.canAllow ? "\x1b" : ""}};
  // Allow takes no click in its first second on screen (counted when the sheet begins): a
  // click or key meant for something else, just as the sheet appears, never approves a phone.
  if (prompt.canAllow) alert.buttons[0].state = std::make_shared<AlertButtonState>(AlertButtonState{.enabled = false});
  alert.excludedFromCapture = true;
  // Set before the sheet is on screen, so windowShouldClose() already refuses in the meantime.
  sheet_ = std::pair(id, alert);
  const uint64_t serial = ++sheetSerial_;
  render();
  activate();
  if (panel_) panel_->makeKeyAndOrderFront();
  // The sheet begins after this turn of the main queue, so the flow's effects finish first.
  host_.mainQueue().post(anchor_.bind([this, serial, id, prompt, alert] {
    // The serial tells whether this question is still the current one. The first sheet has 1;
    // replacing it raises the counter to 2 and then 3, so work posted for 1 stops here.
    if (!sheet_ || sheetSerial_ != serial || !panel_ || !host_.platform().dialogs) return;
    if (prompt.canAllow)
      host_.mainQueue().postAfter(RemotePairingPolicy::allowDelay, [button = std::weak_ptr(alert.buttons[0].state)] {
        // The weak pointer lets the alert go away before the delay is over; there is then nothing
        // to enable.
        if (auto shown = button.lock()) shown->enabled = true;
      });
    host_.platform().dialogs->beginSheet(*panel_, alert, anchor_.bind([this, serial, id, prompt](int button) {
      if (!sheet_ || sheetSerial_ != serial) return;
      // Cleared before the answer is handled, so a close that follows does not try to end the same
      // sheet again.
      sheet_.reset();
      if (button != Dialogs::abortResponse) answer(id, prompt, button);
    }));
  }));
}

// The meaning of a button depends on the prompt. With Allow on offer, 0 approves and 1 denies;
// without it, 0 denies and 1 closes the window. Other values do nothing.
void RemotePairingController::answer(const std::string& id, const RemotePairingPrompt& prompt, int button) {
  if (button == 0 && prompt.canAllow) return allow(id);
  if ((button == 0 && !prompt.canAllow) || (button == 1 && prompt.canAllow)) return apply(flow_.denied(id, now()));
  if (button == 1) close();
}

void RemotePairingController::endSheet() {
  if (!sheet_) return;
  // The state is cleared and the serial raised before the dialog is ended, so its callback finds
  // itself outdated and gives no answer.
  sheet_.reset();
  ++sheetSerial_;
  if (panel_ && host_.platform().dialogs) host_.platform().dialogs->endSheet(*panel_);
}

void RemotePairingController::allow(const std::string& id) {
  auto it = requests_.find(id);
  // A request that has gone meanwhile cannot be approved, so the flow is told it was denied.
  if (it == requests_.end()) return apply(flow_.denied(id, now()));
  // A copy, because the effects applied below may erase the entry that the iterator points to.
  const RemotePairingRequest request = it->second;
  const std::string name = RemotePairingPolicy::phoneName(request.phoneName);
  apply(flow_.allowStarted(id));
  phase_ = Phase{Phase::Kind::allowing, name};
  render();
  link_.approve(request, anchor_.bindPost(host_.mainQueue(), [this, id, name](Result<void, RemoteLinkError> approved) {
    // Read before allowFinished(), which may change flow_.allowing. If the flow has moved on to
    // something else, the window's phase is left alone, but the flow still hears the result.
    const bool current = flow_.allowing == id;
    if (approved) {
      if (current) phase_ = Phase{Phase::Kind::success, name};
      apply(flow_.allowFinished(id, true, now()));
      if (current) scheduleCloseAfterSuccess();
    } else {
      if (current) {
        note_ = "Pairing didn't finish (" + graphemePrefix(approved.error().message(), 120) +
                "). Scan the new code to try again.";
        phase_ = Phase{Phase::Kind::showing};
      }
      apply(flow_.allowFinished(id, false, now()));
    }
    // Erased after the effects, which may still look the request up; forget() keeps it while it is
    // being approved.
    requests_.erase(id);
  }));
}

void RemotePairingController::scheduleCloseAfterSuccess() {
  closeWork_ = host_.mainQueue().postAfter(RemotePairingPolicy::successLinger, anchor_.bind([this] {
    // Checked again after the delay: the window stays if the phase has changed, a question has
    // paused the code or another request is queued.
    if (phase_.kind == Phase::Kind::success && !flow_.paused() && flow_.queued.empty()) close();
  }));
}

void RemotePairingController::retry() {
  // The note spoke of the previous attempt, so the new code appears with the normal instructions.
  note_.clear();
  apply(flow_.restart());
}

void RemotePairingController::done() {
  // Closing is held back while an approval runs, matching the disabled button. An open question
  // does not hold it back, since teardown ends the sheet.
  if (!flow_.allowing) close();
}

}  // namespace qv
