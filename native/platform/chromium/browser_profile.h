#pragma once
// The browser's profile folder in the temporary folder over its whole life: made, owned, its
// socket recorded, removed; and the sweep that removes the profiles killed programs left.
//
// The rules, which every step below keeps, so that a kill at any moment leaves nothing the
// next start cannot judge:
// - Made first, removed last. Beside each profile folder lies its owner file (the folder's
//   name with ".owner"), made and locked before the folder and removed after it. The folder the
//   browser makes for its socket in the temporary folder is recorded in the owner file as soon
//   as the profile links it, and removed before the profile folder and its link.
// - Only what this user made: an owner file of theirs, a profile folder of theirs that no one
//   else may write to and that is not a link, a socket folder directly in the temporary folder
//   as spelled, named as the browser names it, of theirs and not a link.
// - Only on proof that its owner ended: the lock of the owner file, which the program holds
//   while the profile lives and hands to its browser too, is taken here. No process id is
//   trusted: it names another process, or none, in another pid namespace.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native/base/descriptor.h"
#include "native/base/result.h"

namespace qv {

// How the browser names what it makes for its local socket: a folder in its temporary folder,
// named with this prefix and six characters of its choosing, holding the socket, which the
// profile links to under the socket's own name.
inline constexpr std::string_view kBrowserSocketFolderPrefix = "org.chromium.Chromium.";
inline constexpr size_t kBrowserSocketFolderChosen = 6;
inline constexpr std::string_view kBrowserSocketName = "SingletonSocket";

// A folder as the browser spells it in the paths it makes there: without trailing slashes.
std::string asBrowserSpells(const std::filesystem::path& folder);

// The owner file beside the profile folder `profile`.
std::filesystem::path profileOwnerFile(const std::filesystem::path& profile);

class BrowserProfile {
 public:
  // A new profile folder in `temporary`, named as this program's, with its owner file made and
  // locked first; or why none can be made there ("The temporary folder … cannot be used: …").
  // A folder whose owner file cannot be written or locked is not used: were this program
  // killed, no later start could tell it is stale.
  static Result<BrowserProfile, std::string> make(const std::filesystem::path& temporary);

  BrowserProfile(BrowserProfile&&) = default;
  BrowserProfile& operator=(BrowserProfile&&) = delete;
  BrowserProfile(const BrowserProfile&) = delete;
  BrowserProfile& operator=(const BrowserProfile&) = delete;
  // Removes the profile, as remove() does.
  ~BrowserProfile();

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& temporary() const { return temporary_; }
  // The owner file, open and locked; its browser is handed it, so the profile stays in use while
  // the browser runs, even past a killed program.
  int ownerDescriptor() const { return owner_.get(); }

  // Looks for the browser's socket, which the browser links from the profile once it made it,
  // and records it in the owner file when it lies in a folder of its own in the temporary folder
  // (one inside the profile goes with it). Once known, it is neither looked for nor recorded
  // again: this runs at every message of the browser.
  void noteSocket();

  // Removes the browser's socket folder, then the profile folder, then the owner file, whose
  // lock goes last. Call once the browser has ended. Idempotent.
  void remove();

 private:
  friend struct BrowserProfileTestAccess;
  BrowserProfile(std::filesystem::path temporary, std::filesystem::path folder, Descriptor owner)
      : temporary_(std::move(temporary)), folder_(std::move(folder)), owner_(std::move(owner)) {}

  std::filesystem::path temporary_;
  std::filesystem::path folder_;
  Descriptor owner_;
  std::optional<std::filesystem::path> socket_;
};

// Removes the profiles in `temporary` whose owners provably ended, each with the folder its
// browser made for its socket there, and leaves everything else alone.
void removeStaleProfiles(const std::filesystem::path& temporary);

}  // namespace qv
