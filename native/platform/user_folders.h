#pragma once
// The user's home folder, and the folders that keep what no other user may see or swap: the
// settings, the secrets and the hand-off socket.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/base/result.h"
#include "native/platform/application.h"

namespace qv {

// The home the password database gives the real user; nothing when it has no entry for them.
[[nodiscard]] std::optional<std::filesystem::path> passwordDatabaseHome();
using PasswordHome = std::function<std::optional<std::filesystem::path>()>;

// HOME when it is set: why it cannot be the home when it is no absolute path to a folder.
// Unset, the password database's home when that is a folder; otherwise why there is none.
// Never another folder in place of a missing home.
[[nodiscard]] Result<std::filesystem::path, std::string> homeFolder(
    const Environment& environment, const PasswordHome& passwordHome = passwordDatabaseHome);

// Makes `folder` and the missing folders above it owner-only. False when it is no folder after.
[[nodiscard]] bool makeOwnerOnlyFolders(const std::filesystem::path& folder);

// Who belongs to a group: the accounts whose primary group it is and its listed members,
// each once; a listed name no account answers to counts as kUnknownMember.
struct GroupFacts {
  std::string name;  // its number when it has none
  std::vector<uid_t> members;
};
inline constexpr uid_t kUnknownMember = static_cast<uid_t>(-1);
// From the group and password databases. `owner` is among the members when its own account
// names the group as its primary one, whether or not the database lists its accounts (a
// directory service often does not).
[[nodiscard]] GroupFacts groupFacts(gid_t gid, uid_t owner);
using GroupLookup = std::function<GroupFacts(gid_t gid, uid_t owner)>;

// Inside a user namespace, the owner and group that every file whose owner is not mapped
// into it shows: the system's files, root's among them, as seen from a sandbox.
struct UnmappedOwner {
  uid_t uid;
  gid_t gid;
};
// Nothing outside a user namespace (the identity map), or when it cannot be told.
[[nodiscard]] std::optional<UnmappedOwner> unmappedOwner();

// Makes `folder` as makeOwnerOnlyFolders does, then the reason when someone other than `uid`
// could change what it holds or where its path leads, or when it cannot be made: `folder`
// must be owned by `uid` and writable by it alone, and every folder and link on the way to it
// owned by `uid` or the system (root, or inside a user namespace `unmapped`) and writable by
// no one else, save a sticky folder the system owns such as /tmp, where only an entry's owner
// may replace it. A folder its group may write counts as its owner's alone when the group's
// only member is the owner (a private group). An access list that lets another user or group
// write counts as theirs. Nothing when that holds.
[[nodiscard]] std::optional<std::string> privateFolderProblem(
    const std::filesystem::path& folder, uid_t uid = ::geteuid(), const GroupLookup& groups = groupFacts,
    const std::optional<UnmappedOwner>& unmapped = unmappedOwner());

// Why this process cannot make entries in `folder` (a read-only mount, no right), or nothing.
[[nodiscard]] std::optional<std::string> unwritableFolderProblem(const std::filesystem::path& folder);

}  // namespace qv
