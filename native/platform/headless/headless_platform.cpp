/*
 * Builds the set of platform services and hands them out as one struct of pointers.
 * processOptions() works out where this process keeps its settings and refuses folders with a
 * privacy problem; the constructor then picks file-backed or in-memory stores and the kind of
 * speech from those options. useChromium() and paintDisplays() add optional services later, and
 * platform() reads what is installed at the moment it is called, so they have to come before it.
 */
#include "native/platform/headless/headless_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "native/base/json.h"
#include "native/base/log.h"
#include "native/platform/espeak_speech_synthesizer.h"
#include "native/platform/file_secret_store.h"
#include "native/platform/file_user_defaults.h"
#include "native/platform/headless/memory_secret_store.h"
#include "native/platform/headless/memory_user_defaults.h"
#include "native/platform/user_folders.h"

namespace qv {

namespace {

std::string settingsRefused(const std::filesystem::path& settings, const std::string& problem) {
  return "Quorvel cannot keep its settings in " + settings.string() + ": " + problem + ".";
}

}  // namespace

// The body runs once all members exist, which is why the speech synthesizer can be given
// audioOutput here.
HeadlessPlatform::HeadlessPlatform(Options options) : application(std::move(options.facts)) {
  if (options.secretsRoot.empty())
    secrets = std::make_unique<MemorySecretStore>();
  else
    secrets = std::make_unique<FileSecretStore>(options.secretsRoot);
  if (options.defaultsFile.empty())
    defaults = std::make_unique<MemoryUserDefaults>();
  else {
    // A failure here is only logged, so construction goes on with a file store whose folder may be
    // absent.
    if (!makeOwnerOnlyFolders(options.defaultsFile.parent_path()))
      logIgnored("making the folder of the user defaults");  // saving them reports it
    defaults = std::make_unique<FileUserDefaults>(options.defaultsFile);
  }
  if (options.renderSpeech)
    speech = std::make_unique<EspeakSpeechSynthesizer>(audioOutput);
  else
    speech = std::make_unique<HeadlessSpeechSynthesizer>();
}

Result<HeadlessPlatform::Options, std::string> HeadlessPlatform::processOptions() {
  Options o;
  auto secrets = FileSecretStore::defaultRoot(o.facts.environment);
  if (!secrets) return Failure{"Quorvel cannot keep its settings: " + secrets.error() + "."};
  o.secretsRoot = *secrets;
  // Kept beside the secrets folder, outside the data folder the backend is handed.
  const std::filesystem::path settings = o.secretsRoot.parent_path();
  // The settings folder is the parent of the secrets folder: a secrets root of /a/b/secrets puts
  // this file at /a/b/defaults.json.
  o.defaultsFile = settings / "defaults.json";
  // Checked before anything is written or handed through the socket beside them.
  for (const auto& folder : {settings, o.secretsRoot})
    if (auto problem = privateFolderProblem(folder)) return Failure{settingsRefused(settings, *problem)};
  o.renderSpeech = true;
  return o;
}

std::optional<std::string> HeadlessPlatform::unwritableSettings(const Options& options) {
  const std::filesystem::path settings = options.defaultsFile.parent_path();
  // The first folder with a problem decides the sentence, which names the settings folder in
  // either case.
  for (const auto& folder : {settings, options.secretsRoot})
    if (auto problem = unwritableFolderProblem(folder)) return settingsRefused(settings, *problem);
  return std::nullopt;
}

// The pointers refer to members of this object, so it must outlive every copy of the struct. They
// are not refreshed: displayStreams stays null in a struct taken before paintDisplays(), and
// webViews keeps the factory chosen at that time.
Platform HeadlessPlatform::platform() {
  Platform p;
  p.application = &application;
  p.processes = &processes;
  p.dialogs = &dialogs;
  p.secrets = secrets.get();
  p.defaults = defaults.get();
  p.screens = &screens;
  p.windows = &windows;
  p.webViews = chromiumWebViews ? static_cast<WebViewFactory*>(chromiumWebViews.get()) : &webViews;
  p.statusBar = &statusBar;
  p.hotKeys = &hotKeys;
  p.permissions = &permissions;
  p.accessibility = &accessibility;
  p.workspace = &workspace;
  p.systemEvents = &systemEvents;
  p.pasteboard = &pasteboard;
  p.bundles = &bundles;
  p.screenCapture = &screenCapture;
  p.displayStreams = displayStreams.get();
  p.audioOutput = &audioOutput;
  p.speech = speech.get();
  p.windowList = &windowList;
  p.networkPath = &networkPath;
  p.keyEvents = &keyEvents;
  p.audio = &audio;
  p.keyboard = &keyboard;
  p.input = &input;
  p.speechRecognition = &speechRecognition;
  return p;
}

Result<bool, std::string> HeadlessPlatform::wantsChromium(const Environment& environment) {
  // The match is exact, so "Chromium" with a capital letter fails instead of falling back to
  // headless.
  auto it = environment.find("QV_WEB_VIEW");
  if (it == environment.end() || it->second.empty() || it->second == "headless") return false;
  if (it->second == "chromium") return true;
  return Failure{std::string("it is neither headless nor chromium")};
}

HeadlessDisplayStreams& HeadlessPlatform::paintDisplays(Executor& queue, HeadlessDisplayStreams::Painter painter) {
  // A second call destroys the earlier object, which leaves references and Platform structs taken
  // before it pointing at nothing.
  displayStreams = std::make_unique<HeadlessDisplayStreams>(queue, std::move(painter));
  return *displayStreams;
}

// The checks come before either member is set, so a failure leaves platform() on the headless
// factory. The Chromium factory keeps a pointer to webViews, which is declared earlier and
// therefore destroyed later.
std::optional<std::string> HeadlessPlatform::useChromium(Executor& main, ChromiumOptions options) {
  // An empty environment means the one this process was started with, as recorded in the
  // application facts.
  if (options.environment.empty()) options.environment = application.environment();
  std::string executable = options.executable.empty() ? ChromiumBrowser::installedExecutable() : options.executable;
  if (executable.empty()) return "Chromium is not installed.";
  if (::access(executable.c_str(), X_OK) != 0)
    return "The program " + executable + " could not be started: " + std::strerror(errno) + ".";
  // Each browser's profile folder is made there.
  if (auto parent = ChromiumBrowser::profileParent(); !parent) return parent.error();
  // Started by the first web view, beside the backend, and again after it exits.
  browsers = std::make_shared<ChromiumBrowserSource>(main, systemClock_, std::move(options));
  // Past the restart limit the pages go on in the headless web views, as when none starts.
  chromiumWebViews = std::make_unique<ChromiumWebViewFactory>(browsers, main, &webViews);
  return std::nullopt;
}

}  // namespace qv
