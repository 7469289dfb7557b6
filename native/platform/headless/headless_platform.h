#pragma once
// Every headless platform service in one place, for the application and for tests.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "native/base/result.h"
#include "native/platform/chromium/chromium_browser.h"
#include "native/platform/chromium/chromium_web_view.h"
#include "native/platform/headless/headless_accessibility.h"
#include "native/platform/headless/headless_application.h"
#include "native/platform/headless/headless_audio.h"
#include "native/platform/headless/headless_audio_engine.h"
#include "native/platform/headless/headless_bundles.h"
#include "native/platform/headless/headless_dialogs.h"
#include "native/platform/headless/headless_display_streams.h"
#include "native/platform/headless/headless_key_events.h"
#include "native/platform/headless/headless_keyboard_state.h"
#include "native/platform/headless/headless_network_path.h"
#include "native/platform/headless/headless_pasteboard.h"
#include "native/platform/headless/headless_permissions.h"
#include "native/platform/headless/headless_screen_capture.h"
#include "native/platform/headless/headless_screens.h"
#include "native/platform/headless/headless_status_bar.h"
#include "native/platform/headless/headless_synthetic_input.h"
#include "native/platform/headless/headless_system_events.h"
#include "native/platform/headless/headless_web_view.h"
#include "native/platform/headless/headless_window_list.h"
#include "native/platform/headless/headless_windows.h"
#include "native/platform/headless/headless_workspace.h"
#include "native/platform/headless/scripted_speech_recognition.h"
#include "native/platform/platform.h"
#include "native/platform/posix_process_launcher.h"
#include "native/platform/secret_store.h"
#include "native/platform/user_defaults.h"

namespace qv {

class HeadlessPlatform {
  // Read by the scripted keyboard state; tests may point it at their manual clock.
  SystemClock systemClock_;

 public:
  struct Options {
    HeadlessApplication::Facts facts = HeadlessApplication::currentProcessFacts();
    // Where the secret store keeps its files; empty means in memory.
    std::filesystem::path secretsRoot;
    // The user-defaults file; empty means in memory.
    std::filesystem::path defaultsFile;
    // Speech rendered by espeak-ng into the recorded audio output; otherwise the texts
    // to speak are only recorded.
    bool renderSpeech = false;
  };
  explicit HeadlessPlatform(Options options);
  // The platform of this process: real secret store under the user's data home and the
  // user defaults beside it, in a settings folder made owner-only. Fails with the sentence
  // to show when there is no home to put it in, the folder cannot be made or another user
  // could change it.
  [[nodiscard]] static Result<Options, std::string> processOptions();
  // The sentence to show when the settings folders of `options` take no writes (a read-only
  // mount, say); nothing when they do. Apart from processOptions so that a launch with
  // addresses can still hand them to an instance first.
  [[nodiscard]] static std::optional<std::string> unwritableSettings(const Options& options);

  Platform platform();

  // Whether the environment asks for web views that run pages: QV_WEB_VIEW=chromium does,
  // headless, empty or unset does not; any other value fails with the reason.
  static Result<bool, std::string> wantsChromium(const Environment& environment);
  // From now on, web views run on a headless Chromium, started when the first web view is
  // made and again after it exits; it stops with the platform. The reason when it cannot
  // be started: the headless web views stay in place. Once it stopped too often to be
  // started again, the web views go on as headless ones.
  std::optional<std::string> useChromium(Executor& main, ChromiumOptions options = {});

  HeadlessApplication application;
  PosixProcessLauncher processes;
  HeadlessDialogs dialogs;
  std::unique_ptr<SecretStore> secrets;
  std::unique_ptr<UserDefaults> defaults;
  HeadlessScreens screens;
  HeadlessWindowSystem windows;
  // Configure with the main queue and a page loader before the first web view is made.
  HeadlessWebViewFactory webViews;
  HeadlessStatusBar statusBar;
  HeadlessHotKeys hotKeys;
  HeadlessPermissionSources permissions;
  HeadlessAccessibility accessibility;
  HeadlessWorkspace workspace;
  HeadlessSystemEvents systemEvents;
  HeadlessPasteboard pasteboard;
  HeadlessBundleReader bundles;
  HeadlessScreenCapture screenCapture{screens};
  HeadlessAudioOutput audioOutput;
  // A HeadlessSpeechSynthesizer unless the options ask for rendered speech.
  std::unique_ptr<SpeechSynthesizer> speech;
  HeadlessSpeechSynthesizer* speechRecorder() { return dynamic_cast<HeadlessSpeechSynthesizer*>(speech.get()); }
  HeadlessWindowList windowList;
  HeadlessNetworkPathMonitor networkPath;
  HeadlessKeyEventMonitors keyEvents;
  HeadlessAudio audio;
  ScriptedKeyboardState keyboard{systemClock_};
  RecordingSyntheticInput input;
  ScriptedSpeechRecognition speechRecognition;
  // Display streams painted on `queue`; none until this is called.
  HeadlessDisplayStreams& paintDisplays(
      Executor& queue, HeadlessDisplayStreams::Painter painter = HeadlessDisplayStreams::movingMarker());
  std::unique_ptr<HeadlessDisplayStreams> displayStreams;
  // Set by useChromium.
  std::shared_ptr<ChromiumBrowserSource> browsers;
  std::unique_ptr<ChromiumWebViewFactory> chromiumWebViews;
};

}  // namespace qv
