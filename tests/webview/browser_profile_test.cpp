// The browser's profile over its life, on its own: what a start's sweep removes of what killed
// programs left, and what it must leave; a start in the moment before an owner file is locked;
// the socket folders a stale profile names; and a removal cut at any step.

#include "native/platform/chromium/browser_profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "native/base/file.h"
#include "tests/support/held_lock.h"
#include "tests/support/lock_failures.h"
#include "tests/support/removal_cuts.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// The flags of this process's descriptor open on `file`; nothing when none is.
std::optional<unsigned long> openFlagsOf(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != file) continue;
    std::istringstream info(readFile("/proc/self/fdinfo/" + entry.path().filename().string()).value_or(""));
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("flags:")) return std::stoul(line.substr(6), nullptr, 8);
  }
  return std::nullopt;
}

// What a start does with its temporary folder: the sweep, then a profile of its own.
Result<BrowserProfile, std::string> start(const fs::path& temporary) {
  removeStaleProfiles(temporary);
  return BrowserProfile::make(temporary);
}

// A program killed at any moment leaves its profile, or what was made of it, behind: the next
// start removes it, and only what provably no program or browser of this user's uses. A running
// program holds the lock of its profile's owner file, which no other open takes, in this program
// or in another, whatever ids the two see each other by. The owner file is made before the
// folder and removed after it. A folder without one was written again by a browser's processes
// after its removal, or left by an earlier version, whose owner file inside tells whether it
// runs. Only this user's owner files count, also where the folder's sticky bit would not stop
// their removal.
TEST(BrowserProfile, StaleProfilesGoAtTheNextStartAndLiveOnesStay) {
  const bool root = ::geteuid() == 0;
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // no sticky bit
  auto ours = BrowserProfile::make(dir.path());
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->folder().parent_path(), dir.path());
  EXPECT_TRUE(test::lockHeld(profileOwnerFile(ours->folder())));
  // The owner file stays open here alone: no program this one starts inherits it unasked.
  auto flags = openFlagsOf(profileOwnerFile(ours->folder()));
  ASSERT_TRUE(flags) << "the owner file is not held open";
  EXPECT_NE(*flags & O_CLOEXEC, 0u);

  enum class Owner { none, free, held, pipe, anothers };
  struct Left {
    std::string name;
    Owner owner;  // beside the folder
    bool folder;
    Owner inner;  // inside it, as earlier versions kept it
    bool stays;
  } left[] = {
      // Killed while it ran, or while its profile was being removed.
      {"quorvel-chromium-ended", Owner::free, true, Owner::none, false},
      {"quorvel-chromium-living", Owner::held, true, Owner::none, true},
      // Killed before its folder was made.
      {"quorvel-chromium-making", Owner::free, false, Owner::none, false},
      {"quorvel-chromium-written", Owner::none, true, Owner::none, false},
      {"quorvel-chromium-earlier", Owner::none, true, Owner::free, false},
      {"quorvel-chromium-earlyrun", Owner::none, true, Owner::held, true},
      {"quorvel-chromium-piped", Owner::pipe, true, Owner::none, true},
      {"quorvel-chromium-anothers", Owner::anothers, true, Owner::none, true},
      {"quorvel-chromium-anothe2", Owner::anothers, false, Owner::none, true},
      {"someone-elses", Owner::free, true, Owner::none, true},
  };
  std::vector<Descriptor> held;
  auto make = [&](const fs::path& owner, Owner kind) {
    if (kind == Owner::none) return;
    if (kind == Owner::pipe) {
      ASSERT_EQ(::mkfifo(owner.c_str(), 0600), 0) << owner;
      return;
    }
    ASSERT_TRUE(atomicWrite(owner, "1\n").ok());
    if (kind == Owner::held) held.push_back(test::holdLock(owner));
    if (kind == Owner::anothers) {
      ASSERT_EQ(::chown(owner.c_str(), 65534, 65534), 0);
    }
  };
  for (const auto& l : left) {
    if (l.owner == Owner::anothers && !root) continue;  // only root can give a file away
    if (l.folder) fs::create_directories(dir / l.name / "Default");
    make(profileOwnerFile(dir / l.name), l.owner);
    make(dir / l.name / "quorvel-owner", l.inner);
  }
  // A sweep that waited for good (on a pipe named as an owner file) would hang the test: it
  // fails it instead, once what waits is let go.
  auto swept = std::async(std::launch::async, [&] { return start(dir.path()); });
  if (swept.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
    ADD_FAILURE() << "the sweep waited for good";
    for (const auto& l : left)
      if (l.owner == Owner::pipe) ::close(::open(profileOwnerFile(dir / l.name).c_str(), O_WRONLY | O_NONBLOCK));
  }
  auto next = swept.get();
  ASSERT_TRUE(next) << next.error();
  for (const auto& l : left) {
    if (l.owner == Owner::anothers && !root) continue;
    SCOPED_TRACE(l.name);
    EXPECT_EQ(fs::exists(dir / l.name), l.folder && l.stays);
    EXPECT_EQ(present(profileOwnerFile(dir / l.name)), l.owner != Owner::none && l.stays);
  }
  EXPECT_TRUE(fs::exists(ours->folder()));
  EXPECT_TRUE(test::lockHeld(profileOwnerFile(ours->folder())));

  // Each removes its own, owner file last.
  const fs::path nextFolder = next->folder();
  next->remove();
  EXPECT_FALSE(present(nextFolder));
  EXPECT_FALSE(present(profileOwnerFile(nextFolder)));
}

// Another start may come in the moment before an owner file is locked, and take the file for a
// stale one's: the file of a profile being made, or one a sweep is about to take, the stale
// owner of a profile or one made for a profile without one. Whoever comes second finds the
// name no longer names its file, as it may name a new profile's by then, and takes nothing of
// it: every live profile keeps its folder and its owner file, held.
TEST(BrowserProfile, AStartInTheMomentBeforeAnOwnerFileIsLockedTakesNothingLive) {
  enum class Left { nothing, staleOwner, folderAlone };
  for (const Left left : {Left::nothing, Left::staleOwner, Left::folderAlone}) {
    SCOPED_TRACE(int(left));
    test::TempDir dir;
    const auto stale = dir / "quorvel-chromium-stale1";
    if (left == Left::folderAlone) fs::create_directories(stale / "Default");
    if (left == Left::staleOwner) {
      ASSERT_TRUE(atomicWrite(profileOwnerFile(stale), "1\n").ok());
    }
    std::optional<Result<BrowserProfile, std::string>> between;
    Descriptor renamed;
    std::function<void()> another = [&] {
      between.emplace(start(dir.path()));
      if (left == Left::nothing) return;
      // A new profile that happens to take the stale one's name.
      fs::create_directories(stale / "Default");
      ASSERT_TRUE(atomicWrite(profileOwnerFile(stale), "1\n").ok());
      renamed = test::holdLock(profileOwnerFile(stale));
    };
    test::beforeNextLock(another);
    auto first = start(dir.path());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(between && *between) << (between ? between->error() : "no start between");
    std::vector<fs::path> live = {first->folder(), (*between)->folder()};
    if (renamed.valid()) live.push_back(stale);
    for (const auto& profile : live) {
      EXPECT_TRUE(fs::exists(profile)) << profile;
      EXPECT_TRUE(test::lockHeld(profileOwnerFile(profile))) << profile;
    }
  }
}

// Where its temporary folder is too long for one inside the profile, a browser keeps its
// socket in a folder of its own beside the profile, named by the profile's link to the socket,
// and recorded in the owner file. A stale profile goes with that folder, and only a profile
// this user made, judged on the folder itself: one of theirs, not a link, that no one else may
// write to. Its link or record removes only what it may name: a folder directly in the
// temporary folder, as spelled there, named as the browser names it and owned by this user. A
// live profile keeps its own, and removes its own socket folder with itself. The temporary
// folder is taken as the user spells it: with trailing slashes, or as a link to the folder.
TEST(BrowserProfile, AStaleProfilesSocketFolderGoesWithItAndNothingElseItsLinkNames) {
  const bool root = ::geteuid() == 0;
  enum class Profile { plain, others, linked };
  enum class Names { link, record, recordCut };  // how the profile names its socket
  struct Case {
    std::string profile;
    std::string socketFolder;  // below the temporary folder: what the profile names the socket in
    bool profileGoes, folderGoes;
    Profile kind = Profile::plain;
    mode_t mode = 0700;
    bool held = false;  // its owner runs
    bool needsRoot = false;
    Names names = Names::link;
  } cases[] = {
      {"quorvel-chromium-gone", "org.chromium.Chromium.goneAA", true, true},
      {"quorvel-chromium-living", "org.chromium.Chromium.livin1", false, false, Profile::plain, 0700, true},
      {"quorvel-chromium-deeper", "elsewhere/org.chromium.Chromium.deeper", true, false},
      {"quorvel-chromium-misnamed", "someone-elses", true, false},
      {"quorvel-chromium-linked", "org.chromium.Chromium.linked", true, false},
      {"quorvel-chromium-others", "org.chromium.Chromium.others", true, false, Profile::plain, 0700, false, true},
      // Through a link in the temporary folder (another user's, in a shared one) to it.
      {"quorvel-chromium-via", "via/org.chromium.Chromium.viaAAA", true, false},
      // The link gone, the socket recorded: whole, or cut short by a kill while it was written.
      {"quorvel-chromium-record", "org.chromium.Chromium.record", true, true, Profile::plain, 0700, false, false,
       Names::record},
      {"quorvel-chromium-cut", "org.chromium.Chromium.cutAAA", true, false, Profile::plain, 0700, false, false,
       Names::recordCut},
      {"quorvel-chromium-recdeep", "elsewhere/org.chromium.Chromium.recdee", true, false, Profile::plain, 0700, false,
       false, Names::record},
      // Profiles this user did not make alone, whatever they name.
      {"quorvel-chromium-planted", "org.chromium.Chromium.plant1", false, false, Profile::others, 0700, false, true},
      {"quorvel-chromium-open", "org.chromium.Chromium.plant2", false, false, Profile::plain, 0777},
      {"quorvel-chromium-group", "org.chromium.Chromium.plant3", false, false, Profile::plain, 0770},
      {"quorvel-chromium-world", "org.chromium.Chromium.plant4", false, false, Profile::plain, 0707},
      {"quorvel-chromium-pointer", "org.chromium.Chromium.plant5", false, false, Profile::linked},
  };
  struct Spelling {
    const char* name;
    bool throughLink;
    const char* end;
  } spellings[] = {{"as it is", false, ""},
                   {"with a trailing slash", false, "/"},
                   {"with two trailing slashes", false, "//"},
                   {"as a link", true, ""},
                   {"as a link with a trailing slash", true, "/"}};
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(std::string("the temporary folder given ") + spelling.name);
    test::TempDir outer;
    const fs::path dir = outer / "real";
    fs::create_directory(dir);
    if (spelling.throughLink) fs::create_directory_symlink(dir, outer / "named");
    // As a browser given it spells it: without trailing slashes.
    const fs::path spelled = spelling.throughLink ? outer / "named" : dir;
    const fs::path temporary = spelled.string() + spelling.end;
    fs::create_directory_symlink(dir, dir / "via");
    std::vector<Descriptor> held;
    for (const auto& c : cases) {
      if (c.needsRoot && !root) continue;  // only root can give a folder away
      // A profile in the browser's name that links to a profile folder elsewhere.
      const auto profile = c.kind == Profile::linked ? dir / "elsewhere" / c.profile : dir / c.profile;
      const auto socketFolder = dir / c.socketFolder;
      const std::string socket = (spelled / c.socketFolder / "SingletonSocket").string();
      fs::create_directories(profile / "Default");
      if (c.kind == Profile::linked) fs::create_directory_symlink(profile, dir / c.profile);
      const std::string record = c.names == Names::record      ? "1\n" + socket + "\n"
                                 : c.names == Names::recordCut ? "1\n" + socket
                                                               : "1\n";
      ASSERT_TRUE(atomicWrite(profileOwnerFile(dir / c.profile), record).ok());
      if (c.held) held.push_back(test::holdLock(profileOwnerFile(dir / c.profile)));
      if (c.names == Names::link) fs::create_symlink(socket, profile / "SingletonSocket");
      if (c.kind == Profile::others) {
        ASSERT_EQ(::chown(profile.c_str(), 65534, 65534), 0);
      }
      ASSERT_EQ(::chmod(profile.c_str(), c.mode), 0);
      if (c.profile.ends_with("linked")) {
        // A link in the browser's name, to a folder of the user's.
        fs::create_directories(dir / "kept");
        fs::create_directory_symlink(dir / "kept", socketFolder);
        continue;
      }
      fs::create_directories(socketFolder);
      ASSERT_TRUE(atomicWrite(socketFolder / "SingletonCookie", "1").ok());
      if (c.profile.ends_with("others")) {
        ASSERT_EQ(::chown(socketFolder.c_str(), 65534, 65534), 0);
      }
    }
    auto own = start(temporary);
    ASSERT_TRUE(own) << own.error();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.profile);
      if (c.needsRoot && !root) continue;
      EXPECT_NE(present(dir / c.profile), c.profileGoes);
      EXPECT_NE(present(dir / c.socketFolder), c.folderGoes);
    }
    EXPECT_TRUE(fs::exists(dir / "kept"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "quorvel-chromium-pointer"));
    // Its own socket folder, as its link names it, is recorded once, however often it is looked
    // for (at every message of the browser), and goes with it.
    const auto ownSocket = dir / "org.chromium.Chromium.ownAAA";
    fs::create_directories(ownSocket);
    const fs::path ownLinked = spelled / ownSocket.filename() / "SingletonSocket";
    fs::create_symlink(ownLinked, own->folder() / "SingletonSocket");
    for (int message = 0; message < 5; ++message) own->noteSocket();
    EXPECT_EQ(readFile(profileOwnerFile(own->folder())).value_or("no owner file"),
              std::to_string(::getpid()) + "\n" + ownLinked.string() + "\n");
    const fs::path ownFolder = own->folder();
    own->remove();
    EXPECT_FALSE(present(ownSocket));
    EXPECT_FALSE(present(ownFolder));
  }
}

// The socket's folder of a stale profile (or of one being removed by its own program) is named
// by the profile's link, by the owner file's record, or by both. A removal cut at any step (a
// kill of the start that sweeps, or of the program that stops) leaves what the next sweep needs
// to find what is left: the socket folders go before the profile's link, the owner file last.
// Each cut is shown to fall right after the removal it names, and the removals to be all the
// kind makes: the socket folder's socket, cookie and itself, the profile's preferences, their
// folder, its link (none where only the record names the socket) and itself, then the owner file.
TEST(BrowserProfile, ARemovalCutAtAnyStepLeavesWhatTheNextSweepClears) {
  enum class Kind { linked, recorded, both, ownStop };
  const struct {
    Kind kind;
    long removals;
  } kinds[] = {{Kind::linked, 8}, {Kind::recorded, 7}, {Kind::both, 8}, {Kind::ownStop, 8}};
  // What the child's exit status says: cut right after its n-th removal (n), or run to its end
  // after n removals (kWhole + n).
  constexpr int kWhole = 100, kNotMade = 255;
  for (const auto& [kind, removals] : kinds) {
    for (long step = 1; step <= removals + 1; ++step) {
      SCOPED_TRACE("kind " + std::to_string(int(kind)) + ", cut after removal " + std::to_string(step));
      test::TempDir dir;
      const auto socketFolder = dir / "org.chromium.Chromium.cutAAA";
      const auto socket = socketFolder / "SingletonSocket";
      auto plant = [&](const fs::path& profile) {
        fs::create_directories(profile / "Default");
        ASSERT_TRUE(atomicWrite(profile / "Default" / "Preferences", "{}").ok());
        fs::create_directories(socketFolder);
        ASSERT_TRUE(atomicWrite(socket, "").ok());
        ASSERT_TRUE(atomicWrite(socketFolder / "SingletonCookie", "1").ok());
        if (kind != Kind::recorded) fs::create_symlink(socket, profile / "SingletonSocket");
      };
      if (kind != Kind::ownStop) {
        const auto stale = dir / "quorvel-chromium-stale1";
        plant(stale);
        const std::string record = kind == Kind::linked ? "1\n" : "1\n" + socket.string() + "\n";
        ASSERT_TRUE(atomicWrite(profileOwnerFile(stale), record).ok());
      }
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::optional<BrowserProfile> own;
        if (kind == Kind::ownStop) {
          auto made = BrowserProfile::make(dir.path());
          if (!made) ::_exit(kNotMade);
          own.emplace(*std::move(made));
          plant(own->folder());
        }
        qvTestAfterRemovals(
            step, [](void*) { ::_exit(int(qvTestRemovals())); }, nullptr);
        if (own)
          own->remove();
        else
          removeStaleProfiles(dir.path());
        ::_exit(kWhole + int(qvTestRemovals()));
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), step <= removals ? step : kWhole + removals)
          << "the exit status tells: cut after removal n (n), or run to the end after n (" << kWhole << " + n)";
      removeStaleProfiles(dir.path());
      EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace qv
