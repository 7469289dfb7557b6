#pragma once
// The platform services the application runs on, handed to the application delegate as
// one bundle. Each member is an interface of native/platform; the headless platform owns
// implementations of all of them.

namespace qv {

class Accessibility;
class AudioDevices;
class Application;
class Dialogs;
class HotKeys;
class PermissionSources;
class ProcessLauncher;
class Screens;
class SecretStore;
class StatusBar;
class SystemEvents;
class UserDefaults;
class WebViewFactory;
class WindowSystem;
class Workspace;

struct Platform {
  Application* application = nullptr;
  ProcessLauncher* processes = nullptr;
  Dialogs* dialogs = nullptr;
  SecretStore* secrets = nullptr;
  UserDefaults* defaults = nullptr;
  Screens* screens = nullptr;
  WindowSystem* windows = nullptr;
  WebViewFactory* webViews = nullptr;
  StatusBar* statusBar = nullptr;
  HotKeys* hotKeys = nullptr;
  PermissionSources* permissions = nullptr;
  Accessibility* accessibility = nullptr;
  Workspace* workspace = nullptr;
  SystemEvents* systemEvents = nullptr;
  AudioDevices* audio = nullptr;
};

}  // namespace qv
