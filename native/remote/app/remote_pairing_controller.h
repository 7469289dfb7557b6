#pragma once
// The "Pair a phone" window: a floating panel with the pairing QR code, the typed code, a
// status line with the code's countdown and the buttons "Show a new code" and "Done". The
// pairing flow decides what follows each event; this controller carries out its effects on the
// phone link and on the panel. Main thread only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/base/executor.h"
#include "native/bridge/app_host.h"
#include "native/platform/dialogs.h"
#include "native/platform/windows.h"
#include "native/remote/pairing/remote_pairing_flow.h"
#include "native/remote/pairing/remote_pairing_prompt.h"
#include "native/remote/pairing/remote_qr_code.h"
#include "native/remote/protocol/remote_link_state.h"

namespace qv {

class RemoteLink;

class RemotePairingController {
 public:
  struct Phase {
    enum class Kind { allowing, success, failed, loading, showing };
    Kind kind = Kind::loading;
    std::string name = {};  // allowing, success
    std::string title = {}, message = {};
    bool retry = false;
    bool awaitingCode() const { return kind == Kind::loading || kind == Kind::failed; }
  };
  // The body's texts as last rendered; a hidden line is empty.
  struct Body {
    std::string headline, detail, status, typedTitle, typedCode;
    bool retryShown = false;
    bool doneEnabled = true;
  };

  static constexpr std::string_view scanText =
      "Use your phone's camera or the Quorvel app. Scanning signs the phone in and pairs it, but only after you "
      "click Allow on this Mac.";

  RemotePairingController(RemoteLink& link, AppHost& host);
  ~RemotePairingController();

  void open();
  void close();
  void tick();
  void receive(const RemotePairingOffer& offer);
  void receive(const RemotePairingRequest& request);
  void cancelled(const std::string& pairingId, const std::string& reason);

 private:
  friend struct RemotePairingControllerTestAccess;

  // The panel's close button: refused while a sheet is up or an approval runs.
  bool windowShouldClose() const;
  void windowWillClose();
  // The buttons.
  void retry();
  void done();

  void apply(const RemotePairingFlow::Effects& effects);
  void teardown(bool orderOut);
  void prune();
  void forget(const std::string& id);
  void requestOffer();
  void render();
  void updateStatus();
  void present(const RemotePairingPrompt& prompt, const std::string& id);
  void answer(const std::string& id, const RemotePairingPrompt& prompt, int button);
  void endSheet();
  void allow(const std::string& id);
  void scheduleCloseAfterSuccess();
  void makePanel();
  void placePanel();
  void activate();
  double now() const;

  RemoteLink& link_;
  AppHost& host_;
  RemotePairingFlow flow_;
  Phase phase_;
  Body body_;
  std::string note_;
  std::map<std::string, RemotePairingOffer> offers_;
  std::map<std::string, RgbaImage> images_;
  std::map<std::string, RemotePairingRequest> requests_;
  std::optional<std::pair<std::string, Alert>> sheet_;
  uint64_t sheetSerial_ = 0;
  ScopedTask ticker_;
  ScopedTask closeWork_;
  std::shared_ptr<Panel> panel_;
  std::shared_ptr<RemoteQRView> qrView_;
  std::shared_ptr<Button> retryButton_;
  std::shared_ptr<Button> doneButton_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
