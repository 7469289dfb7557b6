/*
 * Reads the system's permission states into one JSON event, and asks for a permission or opens its
 * settings pane by name. Requests and the login removal finish in `status`, which fetches the
 * notification state asynchronously; `report` then reads the other states on the main queue and
 * emits everything together with the outcome's error. The task notification takes the same
 * asynchronous read but emits no event.
 */
#include "native/shell/setup_permissions.h"

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv {

namespace {
// False means the user was not asked yet; every state but granted and undetermined, a denial
// included, reads as "pending".
Json authorization(AuthorizationStatus s) {
  switch (s) {
    case AuthorizationStatus::authorized:
      return true;
    case AuthorizationStatus::notDetermined:
      return false;
    default:
      return "pending";
  }
}
Json notificationValue(NotificationAuthorization n) {
  switch (n) {
    case NotificationAuthorization::authorized:
      return true;
    case NotificationAuthorization::notDetermined:
      return false;
    default:
      return "pending";
  }
}
// Unlike the two mappings above, only a login item awaiting approval is "pending"; every other
// state that is not enabled is false.
Json loginValue(LoginItemStatus s) {
  switch (s) {
    case LoginItemStatus::enabled:
      return true;
    case LoginItemStatus::requiresApproval:
      return "pending";
    default:
      return false;
  }
}
SetupPermissions::Outcome failure(std::string reason) { return Failure{std::move(reason)}; }
}  // namespace

SetupPermissions::SetupPermissions(PermissionSources& sources, Accessibility& accessibility, Workspace& workspace,
                                   Executor& main)
    : sources_(sources), accessibility_(accessibility), workspace_(workspace), main_(main) {}

SetupPermissions::~SetupPermissions() = default;

void SetupPermissions::status(Outcome outcome) {
  // The settings answer on the platform's queue; everything else is read on the main queue.
  sources_.notificationSettings(anchor_.bindPost(
      main_, [this, outcome = std::move(outcome)](NotificationAuthorization n) { report(n, outcome); }));
}

// The states are read when the notification answer arrives, not when `status` was called, so a
// change in between shows. Success gives an empty error string.
void SetupPermissions::report(NotificationAuthorization notifications, const Outcome& outcome) {
  Json permissions = Json::object();
  permissions["microphone"] = authorization(sources_.microphoneStatus());
  permissions["speech"] = authorization(sources_.speechStatus());
  permissions["login"] = loginValue(sources_.loginItemStatus());
  permissions["screen"] = sources_.screenCapturePreflight();
  permissions["accessibility"] = accessibility_.isTrusted();
  permissions["notifications"] = notificationValue(notifications);
  if (event) event(Json{{"permissions", permissions}, {"error", outcome ? std::string() : outcome.error()}});
}

void SetupPermissions::settings(const std::string& pane) { workspace_.openURL(kPanePrefix + pane); }

void SetupPermissions::request(const std::string& name) {
  // Callable from any thread: it captures nothing of this object.
  auto onMain = anchor_.bindPost(main_, [this](Outcome outcome) { status(std::move(outcome)); });
  if (name == "screen") {
    // The preflight is read again after the request, so the error follows the state at that
    // moment: still not granted gives `kScreenSentence` beside "screen": false.
    if (!sources_.screenCaptureRequest()) settings("Privacy_ScreenCapture");
    status(sources_.screenCapturePreflight() ? Outcome{} : failure(kScreenSentence));
  } else if (name == "accessibility") {
    accessibility_.requestTrust();
    if (!accessibility_.isTrusted()) settings("Privacy_Accessibility");
    status();
  } else if (name == "microphone") {
    // Only a denial leads to the settings pane; every other state asks. The answer's value is
    // dropped because `report` reads the state afresh.
    if (sources_.microphoneStatus() == AuthorizationStatus::denied) {
      settings("Privacy_Microphone");
      status();
    } else {
      sources_.requestMicrophone([onMain](bool) { onMain(Outcome{}); });
    }
  } else if (name == "speech") {
    if (sources_.speechStatus() == AuthorizationStatus::denied) {
      settings("Privacy_SpeechRecognition");
      status();
    } else {
      sources_.requestSpeech([onMain](AuthorizationStatus) { onMain(Outcome{}); });
    }
  } else if (name == "notifications") {
    // Whether notifications were denied is known only in this callback, so the request is nested
    // in it. A failed request carries its reason into the event.
    sources_.notificationSettings(anchor_.bindPost(main_, [this, onMain](NotificationAuthorization n) {
      if (n == NotificationAuthorization::denied) {
        workspace_.openURL(kNotificationsPane);
        status();
        return;
      }
      sources_.requestNotifications(
          [onMain](Result<bool, std::string> answer) { onMain(answer ? Outcome{} : failure(answer.error())); });
    }));
  } else if (name == "login") {
    if (sources_.loginItemStatus() == LoginItemStatus::requiresApproval) {
      sources_.openLoginItemsSettings();
      status();
    } else {
      auto registered = sources_.registerLoginItem();
      status(registered ? Outcome{} : failure(kLoginPrefix + registered.error()));
    }
  } else {
    // An unknown name still produces an event, with the current states and this error.
    status(failure(kUnavailable));
  }
}

void SetupPermissions::disableLogin() {
  auto unregistered = sources_.unregisterLoginItem();
  status(std::move(unregistered));
}

void SetupPermissions::notifyTask(const std::string& id) {
  UserNotification note;
  note.identifier = "task-" + graphemePrefix(id, 64);
  note.title = "Your task is ready";
  note.body = "Open Quorvel to see the result.";
  note.defaultSound = true;
  // The answer comes later, so the callback keeps its own copy of the note; without authorization
  // the note is dropped.
  sources_.notificationSettings(anchor_.bindPost(main_, [this, note](NotificationAuthorization n) {
    if (n == NotificationAuthorization::authorized) sources_.addNotification(note);
  }));
}

}  // namespace qv
