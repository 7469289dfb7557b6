/*
 * Exercises atomicWrite and readFile on real files in a temporary directory, covering replacement,
 * permissions, leftovers and failures.
 */
#include "native/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace qv {
namespace {

TEST(AtomicWrite, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
  test::TempDir dir;
  auto p = dir / "state.json";
  ASSERT_TRUE(atomicWrite(p, "one").ok());
  ASSERT_TRUE(atomicWrite(p, "two", 0600).ok());
  EXPECT_EQ(readFile(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicWrite, FailsIntoMissingFolderAndReadRespectsCap) {
  test::TempDir dir;
  EXPECT_FALSE(atomicWrite(dir / "no/such/file", "x").ok());
  ASSERT_TRUE(atomicWrite(dir / "f", "12345").ok());
  // The cap is inclusive: five bytes pass at 5, and at 4 the read fails instead of truncating.
  EXPECT_FALSE(readFile(dir / "f", 4));
  EXPECT_EQ(readFile(dir / "f", 5), "12345");
  EXPECT_FALSE(readFile(dir / "missing"));
}

}  // namespace
}  // namespace qv
