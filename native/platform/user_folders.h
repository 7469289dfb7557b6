#pragma once
// The user's home folder, and the folders that keep what no other user may see or swap: the
// settings, the secrets and the hand-off socket.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "native/base/result.h"
#include "native/platform/application.h"

namespace qv {

// The home the password database gives the real user; nothing when it has no entry for them.
[[nodiscard]] std::optional<std::filesystem::path> passwordDatabaseHome();
using PasswordHome = std::function<std::optional<std::filesystem::path>()>;

// HOME when it is an absolute path to a folder, else the password database's home when that
// is one; otherwise why there is none. Never a shared folder in place of a missing home.
[[nodiscard]] Result<std::filesystem::path, std::string> homeFolder(
    const Environment& environment, const PasswordHome& passwordHome = passwordDatabaseHome);

// Makes `folder` and the missing folders above it owner-only. False when it is no folder after.
[[nodiscard]] bool makeOwnerOnlyFolders(const std::filesystem::path& folder);

// Makes `folder` as makeOwnerOnlyFolders does, then the reason when someone other than `uid`
// could change what it holds or where its path leads: `folder` must be owned by `uid` and
// writable by it alone, and every folder and link on the way to it owned by `uid` or root and
// writable by no one else, save a root-owned sticky folder such as /tmp, where only an
// entry's owner may replace it. Nothing when that holds, and also when the folder cannot be
// made (a file in the way, no permission): no one else can then make it either, and what
// the program writes there fails later.
[[nodiscard]] std::optional<std::string> privateFolderProblem(const std::filesystem::path& folder,
                                                              uid_t uid = ::geteuid());

}  // namespace qv
