#pragma once
// The platform services the application runs on, handed to the application delegate as
// one bundle. Each member is an interface of native/platform; the headless platform owns
// implementations of all of them.

namespace qv {

class Accessibility;
class AudioDevices;
class Application;
class AudioOutput;
class BundleReader;
class Dialogs;
class DisplayStreams;
class HotKeys;
class Pasteboard;
class KeyEventMonitors;
class KeyboardState;
class NetworkPathMonitor;
class PermissionSources;
class ProcessLauncher;
class ScreenCapture;
class Screens;
class SecretStore;
class SpeechRecognition;
class SpeechSynthesizer;
class StatusBar;
class SyntheticInput;
class SystemEvents;
class UserDefaults;
class WebViewFactory;
class WindowList;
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
  Pasteboard* pasteboard = nullptr;
  BundleReader* bundles = nullptr;
  ScreenCapture* screenCapture = nullptr;
  DisplayStreams* displayStreams = nullptr;
  AudioOutput* audioOutput = nullptr;
  SpeechSynthesizer* speech = nullptr;
  WindowList* windowList = nullptr;
  NetworkPathMonitor* networkPath = nullptr;
  KeyEventMonitors* keyEvents = nullptr;
  AudioDevices* audio = nullptr;
  KeyboardState* keyboard = nullptr;
  SyntheticInput* input = nullptr;
  SpeechRecognition* speechRecognition = nullptr;
};

}  // namespace qv
