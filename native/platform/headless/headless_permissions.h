/*
 * Answers permission queries from public fields and counts most requests, so that a caller can set
 * an outcome first and check afterwards what was asked. Completions run on the caller's stack,
 * before the request method returns. A request may move a stored status on, and later status
 * queries then see the new value.
 */
#pragma once
// Permission statuses set by tests.

#include <functional>
#include <string>
#include <vector>

#include "native/platform/permissions.h"

namespace qv {

// Scriptable statuses; requests answer at once (through the completion) with what the test set.
class HeadlessPermissionSources final : public PermissionSources {
 public:
  bool screenCapturePreflight() override { return screenGranted; }
  bool screenCaptureRequest() override {
    ++screenRequests;
    return screenGranted;
  }
  AuthorizationStatus microphoneStatus() override { return microphone; }
  void requestMicrophone(std::function<void(bool)> done) override {
    ++microphoneRequests;
    // Only an undecided status takes the prepared answer; one already decided stays. So
    // notDetermined with an answer of authorized reports true, while a status set to denied
    // beforehand still reports false.
    if (microphone == AuthorizationStatus::notDetermined) microphone = microphoneAnswer;
    done(microphone == AuthorizationStatus::authorized);
  }
  AuthorizationStatus speechStatus() override { return speech; }
  void requestSpeech(std::function<void(AuthorizationStatus)> done) override {
    ++speechRequests;
    if (speech == AuthorizationStatus::notDetermined) speech = speechAnswer;
    done(speech);
  }
  void notificationSettings(std::function<void(NotificationAuthorization)> done) override { done(notifications); }
  void requestNotifications(std::function<void(Result<bool, std::string>)> done) override {
    ++notificationRequests;
    // A prepared error is reported before the status is touched, so the permission stays undecided
    // and a later request can still be granted. The attempt has been counted by then.
    if (!notificationRequestError.empty()) return done(Failure{notificationRequestError});
    if (notifications == NotificationAuthorization::notDetermined)
      notifications = NotificationAuthorization::authorized;
    done(notifications == NotificationAuthorization::authorized);
  }
  void addNotification(const UserNotification& n) override { posted.push_back(n); }
  LoginItemStatus loginItemStatus() override { return login; }
  Result<void, std::string> registerLoginItem() override {
    ++loginRegistrations;
    // A failed registration is counted too but leaves the login status as it was. The error stays
    // in force until the field is emptied.
    if (!loginRegisterError.empty()) return Failure{loginRegisterError};
    login = LoginItemStatus::enabled;
    return {};
  }
  Result<void, std::string> unregisterLoginItem() override {
    // Unregistering keeps no count; on an error the item keeps its current status.
    if (!loginUnregisterError.empty()) return Failure{loginUnregisterError};
    login = LoginItemStatus::notRegistered;
    return {};
  }
  void openLoginItemsSettings() override { ++loginSettingsOpened; }

  bool screenGranted = false;
  AuthorizationStatus microphone = AuthorizationStatus::notDetermined;
  AuthorizationStatus microphoneAnswer = AuthorizationStatus::authorized;
  AuthorizationStatus speech = AuthorizationStatus::notDetermined;
  AuthorizationStatus speechAnswer = AuthorizationStatus::authorized;
  NotificationAuthorization notifications = NotificationAuthorization::notDetermined;
  std::string notificationRequestError;
  LoginItemStatus login = LoginItemStatus::notRegistered;
  std::string loginRegisterError;
  std::string loginUnregisterError;

  int screenRequests = 0, microphoneRequests = 0, speechRequests = 0, notificationRequests = 0;
  int loginRegistrations = 0, loginSettingsOpened = 0;
  std::vector<UserNotification> posted;
};

}  // namespace qv
