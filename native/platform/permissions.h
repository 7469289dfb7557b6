#pragma once
// The system permission sources that setup reads and requests: screen capture access,
// microphone and speech authorization, notifications and the open-at-login item.
// Accessibility trust lives in accessibility.h. Completions may arrive on any thread.

#include <functional>
#include <string>
#include <vector>

#include "native/base/result.h"

namespace qv {

enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };
enum class NotificationAuthorization { notDetermined, denied, authorized, provisional, ephemeral };
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

struct UserNotification {
  std::string identifier;
  std::string title;
  std::string body;
  bool defaultSound = false;
};

class PermissionSources {
 public:
  virtual ~PermissionSources() = default;
  virtual bool screenCapturePreflight() = 0;
  virtual bool screenCaptureRequest() = 0;

  virtual AuthorizationStatus microphoneStatus() = 0;
  virtual void requestMicrophone(std::function<void(bool granted)> done) = 0;
  virtual AuthorizationStatus speechStatus() = 0;
  virtual void requestSpeech(std::function<void(AuthorizationStatus)> done) = 0;

  virtual void notificationSettings(std::function<void(NotificationAuthorization)> done) = 0;
  // Whether the user allowed notifications, or why the request itself failed.
  virtual void requestNotifications(std::function<void(Result<bool, std::string>)> done) = 0;
  virtual void addNotification(const UserNotification& notification) = 0;

  virtual LoginItemStatus loginItemStatus() = 0;
  // A failure carries the platform's description.
  virtual Result<void, std::string> registerLoginItem() = 0;
  virtual Result<void, std::string> unregisterLoginItem() = 0;
  virtual void openLoginItemsSettings() = 0;
};

}  // namespace qv
