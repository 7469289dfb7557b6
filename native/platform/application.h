#pragma once
// The running application: its bundle and resources, its process facts and environment,
// activation and termination.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using Environment = std::map<std::string, std::string>;

// What a process activity asks of the system.
struct ActivityOptions {
  bool userInitiated = false;    // the system does not idle the process, display sleep aside
  bool latencyCritical = false;  // timers and input are not coalesced
  friend bool operator==(const ActivityOptions&, const ActivityOptions&) = default;
};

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
  // Addresses of the application's own scheme the user opened; delivered on the main thread.
  virtual void onOpenURLs(std::function<void(const std::vector<std::string>&)> handler) = 0;

  // Holds a process activity until endActivity with the token returned.
  virtual int beginActivity(ActivityOptions options, const std::string& reason) = 0;
  virtual void endActivity(int token) = 0;
};

}  // namespace qv
