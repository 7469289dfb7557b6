#pragma once
// The running application: its bundle and resources, its process facts and environment,
// activation and termination.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Environment = std::map<std::string, std::string>;

class Application {
 public:
  virtual ~Application() = default;
  // The application bundle; on Linux the folder that holds the executable.
  virtual std::filesystem::path bundlePath() const = 0;
  // The bundle's resources folder (holds "server.py").
  virtual std::filesystem::path resourceFolder() const = 0;
  // Bundle info values ("CFBundleShortVersionString", "CFBundleVersion", "CFBundleIdentifier").
  virtual std::optional<std::string> infoValue(std::string_view key) const = 0;
  virtual Environment environment() const = 0;
  virtual int processId() const = 0;
  virtual std::string hostName() const = 0;

  // No Dock icon and no menu bar of its own.
  virtual void setActivationPolicyAccessory() = 0;
  virtual void activateIgnoringOtherApps() = 0;
  // Asks the event loop to end; the termination sequence runs before it does.
  virtual void terminate() = 0;
};

// The process's own environment as a map.
Environment processEnvironment();

// Headless: facts given at construction; activation recorded; terminate calls a hook.
class HeadlessApplication final : public Application {
 public:
  struct Facts {
    std::filesystem::path bundlePath;
    std::filesystem::path resourceFolder;
    Environment environment;
    std::map<std::string, std::string, std::less<>> info{{"CFBundleShortVersionString", "1.0.0"},
                                                         {"CFBundleVersion", "1"},
                                                         {"CFBundleIdentifier", "com.quorvel.app"}};
  };
  explicit HeadlessApplication(Facts facts) : facts_(std::move(facts)) {}
  // Facts of this process: the executable's folder as the bundle, "resources" beside it.
  static Facts currentProcessFacts();

  std::filesystem::path bundlePath() const override { return facts_.bundlePath; }
  std::filesystem::path resourceFolder() const override { return facts_.resourceFolder; }
  std::optional<std::string> infoValue(std::string_view key) const override;
  Environment environment() const override { return facts_.environment; }
  int processId() const override;
  std::string hostName() const override;
  void setActivationPolicyAccessory() override { accessory_ = true; }
  void activateIgnoringOtherApps() override { ++activations_; }
  void terminate() override;

  void onTerminate(std::function<void()> hook) { terminateHook_ = std::move(hook); }
  bool isAccessory() const { return accessory_; }
  int activations() const { return activations_; }

 private:
  Facts facts_;
  bool accessory_ = false;
  int activations_ = 0;
  std::function<void()> terminateHook_;
};

}  // namespace qv
