#pragma once
// Finds a newer build of the application in the update feed, downloads and verifies its
// disk image and installs it. Only a copy that is the maker's signed build may update, and
// only to an application that passes the same signature requirement. Nothing in the
// application starts it; it reports only through its callbacks, on the main queue.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native/base/executor.h"
#include "native/base/result.h"

namespace qv {

class Application;
class CodeSignature;
class DiskImages;
class HttpClient;
class ProcessLauncher;
class Workspace;

// Major, minor, patch; compared lexicographically.
using SystemVersion = std::array<int64_t, 3>;

// The hosts the updater talks to. Fixed in the build; tests replace them with a loopback
// server, whose URLs must then name exactly its port.
struct UpdateHosts {
  std::string downloadHost;
  std::optional<uint16_t> port;  // none: URLs must name no port at all

  static UpdateHosts production();
  // The host and its "www." form, lower case.
  std::set<std::string> names() const;
  std::string feedUrl() const;
};

class Updater {
 public:
  static constexpr std::string_view kTeamId = "KX3T9VR2LM";
  static constexpr std::string_view kBundleId = "com.quorvel.desktop";
  static constexpr size_t kMaxImageBytes = size_t{1} << 30;

  struct Release {
    std::string version;
    int64_t build = 0;
    std::string url;
    std::string sha256;  // lower case
    std::string minimumSystemVersion;
    friend bool operator==(const Release&, const Release&) = default;
  };

  enum class FeedError { NotJson, ManifestError };
  // No release and no error: nothing newer on offer.
  using FeedResult = Result<std::optional<Release>, FeedError>;

  struct Services {
    Application& application;
    CodeSignature& signatures;
    DiskImages& diskImages;
    ProcessLauncher& processes;  // for the relaunch; called on the main queue
    Workspace& workspace;
    HttpClient& http;
    Executor& main;
    Executor& work;  // replies, the download's file work and the installation
  };
  struct Settings {
    UpdateHosts hosts = UpdateHosts::production();
    std::filesystem::path temporaryFolder;  // empty: the system's
    std::optional<SystemVersion> system;    // none: the running system's
  };

  using CheckDone = std::function<void(Result<std::optional<Release>, std::string> message)>;
  using Progress = std::function<void(std::string)>;
  // How a run that went through ended.
  enum class RunState {
    opened,      // the app cannot be replaced in place: the system was asked to open the image
    installed,   // the new build replaced the app, which keeps running
    restarting,  // the new build replaced the app, which quits for the relaunch
  };
  // The state, or the message that says why the update stopped.
  using RunResult = Result<RunState, std::string>;
  using RunDone = std::function<void(RunResult)>;

  Updater(Services services, Settings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The code-signing requirement a bundle must satisfy.
  [[nodiscard]] static std::string requirement();
  // Chooses the release on offer from the feed's bytes.
  [[nodiscard]] static FeedResult release(std::string_view feed, int64_t currentBuild, SystemVersion system,
                                          const UpdateHosts& hosts = UpdateHosts::production());
  // Whether the updater may fetch from `url`.
  [[nodiscard]] static bool isAllowed(std::string_view url, const UpdateHosts& hosts = UpdateHosts::production());
  // A whole decimal integer within the signed 64-bit range, else 0.
  [[nodiscard]] static int64_t buildNumber(const std::optional<std::string>& text);
  // The file's SHA-256 as 64 lower-case hexadecimal digits; none when it cannot be opened.
  [[nodiscard]] static std::optional<std::string> sha256(const std::filesystem::path& file);

  // Whether this copy is the maker's signed build; worked out once.
  [[nodiscard]] bool isAvailable();
  [[nodiscard]] int64_t currentBuild() const;

  // Fetches the feed; `done` runs once on the main queue: (release, none), (none, none) when
  // nothing is newer, (none, message) on failure. Any thread.
  void check(CheckDone done);
  // Downloads, verifies and installs `release`; `done` runs once on the main queue. Any thread.
  void run(Release release, Progress progress, RunDone done);

 private:
  struct Shared;
  using Finish = RunDone;

  static void install(const std::shared_ptr<Shared>& shared, const std::filesystem::path& dmg, const Release& release,
                      const Progress& progress, const Finish& finish);
  static void relaunch(Shared& shared, const Progress& progress, const Finish& finish);

  std::shared_ptr<Shared> shared_;
  bool busy_ = false;  // main queue only
  // Made in the constructor: check and run post through it, so their callers' threads bind
  // nothing.
  std::function<void(Task)> onMain_;
  WeakAnchor anchor_;  // last member
};

}  // namespace qv
