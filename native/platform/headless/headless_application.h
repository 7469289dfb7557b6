#pragma once
// The application as facts given at construction; activation recorded.

#include <functional>
#include <map>
#include <string>

#include "native/base/result.h"
#include "native/platform/application.h"

namespace qv {

// The process's own environment as a map.
Environment processEnvironment();

// Headless: facts given at construction; activation recorded; terminate calls a hook.
class HeadlessApplication final : public Application {
 public:
  struct Facts {
    std::filesystem::path bundlePath;
    std::filesystem::path resourceFolder;
    // Why both are empty: the program's own folder could not be found. Empty when they name it.
    std::string unfound;
    Environment environment;
    std::map<std::string, std::string, std::less<>> info{
        {"CFBundleShortVersionString", "1.0.0"}, {"CFBundleVersion", "1"}, {"CFBundleIdentifier", "com.quorvel.app"}};
  };
  explicit HeadlessApplication(Facts facts) : facts_(std::move(facts)) {}
  // Facts of this process: the executable's folder as the bundle, "resources" beside it, or
  // neither, with the reason. Taken before the working folder changes, which a relative start
  // path is read against.
  static Facts currentProcessFacts();
  // The folder of the executable `selfLink` names ("/proc/self/exe"), else of `startedBy`, the
  // path the kernel was given at exec, resolved; never the working folder, which anyone may
  // fill. The reason, a clause, when neither names it.
  [[nodiscard]] static Result<std::filesystem::path, std::string> programFolder(const std::filesystem::path& selfLink,
                                                                                const char* startedBy);

  std::filesystem::path bundlePath() const override { return facts_.bundlePath; }
  std::filesystem::path resourceFolder() const override { return facts_.resourceFolder; }
  std::optional<std::string> infoValue(std::string_view key) const override;
  Environment environment() const override { return facts_.environment; }
  int processId() const override;
  std::string hostName() const override;
  void setActivationPolicyAccessory() override { accessory_ = true; }
  void activateIgnoringOtherApps() override { ++activations_; }
  void terminate() override;

  void onOpenURLs(std::function<void(const std::vector<std::string>&)> handler) override {
    openURLs_ = std::move(handler);
  }
  // Delivers addresses as the system would (main thread); nothing when nobody listens.
  void openURLs(const std::vector<std::string>& urls) {
    if (openURLs_) openURLs_(urls);
  }

  // Recorded: every activity begun, with whether it has ended.
  struct Activity {
    int token = 0;
    ActivityOptions options;
    std::string reason;
    bool ended = false;
  };
  int beginActivity(ActivityOptions options, const std::string& reason) override {
    int token = int(activities_.size()) + 1;
    activities_.push_back({token, options, reason, false});
    return token;
  }
  void endActivity(int token) override {
    if (token >= 1 && size_t(token) <= activities_.size()) activities_[size_t(token) - 1].ended = true;
  }
  const std::vector<Activity>& activities() const { return activities_; }

  void onTerminate(std::function<void()> hook) { terminateHook_ = std::move(hook); }
  bool isAccessory() const { return accessory_; }
  int activations() const { return activations_; }

 private:
  Facts facts_;
  bool accessory_ = false;
  int activations_ = 0;
  std::vector<Activity> activities_;
  std::function<void()> terminateHook_;
  std::function<void(const std::vector<std::string>&)> openURLs_;
};

}  // namespace qv
