// Where the program finds its own folder, which holds the backend it runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "native/platform/headless/headless_application.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The link /proc/self/exe stands for is read first; without it, the path the program was
// started by, followed to the real file, wherever the working folder is; and without that, no
// folder at all, with the reason.
TEST(ProgramFolder, FromTheExecutableLinkElseTheStartPathNeverTheWorkingFolder) {
  test::TempDir dir;
  const fs::path app = fs::canonical(dir.path()) / "app";
  fs::create_directories(app);
  fs::create_directories(dir / "links");
  std::ofstream(app / "quorvel") << "";
  fs::create_symlink(app / "quorvel", dir / "exe");
  fs::create_symlink("../app/quorvel", dir / "links" / "quorvel");
  const fs::path noLink = dir / "no-proc" / "exe";
  const std::string unread = noLink.string() + " cannot be read (No such file or directory), ";
  // A relative start path is read against the working folder, as the kernel read it.
  const std::string relative = fs::relative(dir / "links" / "quorvel", fs::current_path()).string();
  const std::string missing = (dir / "gone" / "quorvel").string();
  const std::string dotted = (app / ".." / "app" / "quorvel").string();
  const std::string linked = (dir / "links" / "quorvel").string();
  struct Case {
    std::string name;
    fs::path selfLink;
    const char* startedBy;
    std::optional<fs::path> folder;  // nothing: none, with `reason`
    std::string reason;
  } cases[] = {
      {"the link, whatever the start path", dir / "exe", missing.c_str(), app, ""},
      {"an absolute start path", noLink, dotted.c_str(), app, ""},
      {"a start path through a link", noLink, linked.c_str(), app, ""},
      {"a relative start path", noLink, relative.c_str(), app, ""},
      {"no start path", noLink, nullptr, std::nullopt,
       unread + "and the system did not give the path it was started by"},
      {"an empty start path", noLink, "", std::nullopt,
       unread + "and the system did not give the path it was started by"},
      {"a start path that names nothing now", noLink, missing.c_str(), std::nullopt,
       unread + "and the path it was started by, " + missing + ", cannot be followed (No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = HeadlessApplication::programFolder(c.selfLink, c.startedBy);
    if (c.folder) {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(*folder, *c.folder);
    } else {
      ASSERT_FALSE(folder) << *folder;
      EXPECT_EQ(folder.error(), c.reason);
    }
  }
}

}  // namespace
}  // namespace qv
