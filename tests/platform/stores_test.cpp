/*
 * Takes the secret stores and the defaults stores through missing, added, changed, removed,
 * reopened and unreadable items. One fixture runs the file and memory secret stores through the
 * same steps, and separate tests cover file modes and injected failures. The persistence test
 * writes through one object and reads the path back through a second, so the values have to come
 * from disk. Where stored data cannot be read, the tests compare the captured log line in full
 * with the place the data was kept.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "native/base/file.h"
#include "native/base/json.h"
#include "native/base/stored_file.h"
#include "native/platform/file_secret_store.h"
#include "native/platform/file_user_defaults.h"
#include "native/platform/headless/memory_secret_store.h"
#include "native/platform/headless/memory_user_defaults.h"
#include "tests/support/kept_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits, so 0100600
// becomes 0600 and a stray special bit would show. A failed stat is reported and gives 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Both stores keep the same item semantics.
class SecretStoreContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam())
      store_ = std::make_unique<FileSecretStore>(dir_ / "secrets");
    else
      store_ = std::make_unique<MemorySecretStore>();
  }
  // Declared before the store, so it is destroyed after it: the folder is still there for as long
  // as the file store lives.
  test::TempDir dir_;
  std::unique_ptr<SecretStore> store_;
};

TEST_P(SecretStoreContract, ItemLifecycle) {
  Bytes out;
  std::vector<std::string> accounts;
  // With nothing added yet, listing a service's accounts answers itemNotFound too, not success
  // with an empty list.
  EXPECT_EQ(store_->read("svc", "a", out), SecretStatus::itemNotFound);
  EXPECT_EQ(store_->accounts("svc", accounts), SecretStatus::itemNotFound);
  EXPECT_EQ(store_->update("svc", "a", asBytes("x")), SecretStatus::itemNotFound);
  EXPECT_EQ(store_->remove("svc", "a"), SecretStatus::itemNotFound);

  EXPECT_EQ(store_->add("svc", "a", asBytes("one")), SecretStatus::success);
  EXPECT_EQ(store_->add("svc", "a", asBytes("two")), SecretStatus::duplicateItem);
  // An empty value is still an item: the read after it must succeed with no bytes, which is
  // different from itemNotFound.
  EXPECT_EQ(store_->update("svc", "a", asBytes("")), SecretStatus::success);
  ASSERT_EQ(store_->read("svc", "a", out), SecretStatus::success);
  EXPECT_TRUE(out.empty());
  // A name with path parts has to come back unchanged from accounts(), and the item under "other"
  // must not show in the list for "svc". The list is sorted first because the stores are not held
  // to an order.
  EXPECT_EQ(store_->add("svc", "../../escape", asBytes("b")), SecretStatus::success);
  EXPECT_EQ(store_->add("other", "c", asBytes("c")), SecretStatus::success);
  ASSERT_EQ(store_->accounts("svc", accounts), SecretStatus::success);
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"../../escape", "a"}));
  EXPECT_EQ(store_->remove("svc", "a"), SecretStatus::success);
  EXPECT_EQ(store_->read("svc", "a", out), SecretStatus::itemNotFound);
}

INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(FileSecretStore, OwnerOnlyAndInsideRoot) {
  test::TempDir dir;
  FileSecretStore store(dir / "secrets");
  ASSERT_EQ(store.add("com.quorvel.account", "../session", asBytes("{}")), SecretStatus::success);
  EXPECT_EQ(modeOf(dir / "secrets"), 0700u);
  size_t files = 0;
  // The walk starts at the temporary folder, above the store's root, so an entry that "../session"
  // had placed outside the root would be found. rfind with position 0 matches only at the start,
  // which makes it a prefix test.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().rfind((dir / "secrets").string(), 0), 0u) << e.path();
    if (e.is_regular_file()) {
      ++files;
      EXPECT_EQ(modeOf(e.path()), 0600u);
    } else {
      EXPECT_EQ(modeOf(e.path()), 0700u);
    }
  }
  // Exactly one file: the walk did meet the item, and no temporary file was left beside it.
  EXPECT_EQ(files, 1u);
}

TEST(MemorySecretStore, InjectedFailures) {
  MemorySecretStore store;
  // The injected status comes back as it was given and nothing is stored; setting the operation's
  // status to 0 lifts the failure.
  store.failWith(MemorySecretStore::Op::add, -34018);
  EXPECT_EQ(store.add("s", "a", asBytes("x")), -34018);
  EXPECT_EQ(store.count(), 0u);
  store.failWith(MemorySecretStore::Op::add, 0);
  EXPECT_EQ(store.add("s", "a", asBytes("x")), SecretStatus::success);
}

TEST(UserDefaults, TypedReadsAndFilePersistence) {
  test::TempDir dir;
  auto path = dir / "defaults.json";
  {
    // The block ends this object's life before the path is opened again, so nothing below can be
    // answered from its memory.
    FileUserDefaults d(path);
    d.set("flag", true);
    d.set("count", 3);
    d.set("ratio", 0.5);
    d.set("name", "Ada");
    d.setData("blob", Bytes{1, 2, 3});
    d.set("gone", 1);
    d.remove("gone");
    // Reads do not convert between kinds: true is not 1, 3 is not a boolean and 0.5 is not cut to
    // 0. The one widening allowed is an integer read as a number, 3 as 3.0.
    EXPECT_FALSE(d.integer("flag"));
    EXPECT_FALSE(d.boolValue("count"));
    EXPECT_FALSE(d.integer("ratio"));
    EXPECT_EQ(d.number("count"), 3.0);
  }
  EXPECT_EQ(modeOf(path), 0600u);
  FileUserDefaults d(path);
  EXPECT_EQ(d.boolValue("flag"), true);
  EXPECT_EQ(d.integer("count"), 3);
  EXPECT_EQ(d.string("name"), "Ada");
  EXPECT_EQ(d.data("blob"), (Bytes{1, 2, 3}));
  EXPECT_FALSE(d.exists("gone"));
  EXPECT_FALSE(d.data("name"));
}

// The first change after an unreadable file used to write it over with that change alone.
TEST(UserDefaults, AnUnreadableFileIsKeptAndTheStoreStartsEmpty) {
  // Well-formed JSON, 11 bytes over the limit with the text around the padding, so size is the
  // only reason to refuse it.
  const std::string tooLarge = R"({"pad": ")" + std::string(FileUserDefaults::kMaxBytes, 'x') + R"("})";
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  } cases[] = {
      {"malformed", R"({"TovikColor": "mint", token: "s3cret"})", "not JSON"},
      {"truncated", R"({"TovikColor": "mint", "token": "s3cret", "qv.remote.enabled": tr)", "truncated JSON"},
      {"too large", tooLarge, "larger than " + std::to_string(FileUserDefaults::kMaxBytes) + " bytes"},
      {"not an object", R"(["TovikColor", "s3cret"])", "not a JSON object"},
      {"empty", "", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    auto path = dir / "defaults.json";
    ASSERT_TRUE(atomicWrite(path, c.text).ok());
    // Capturing starts before the store opens the file, so a line logged while loading is caught
    // as well. The full comparison below also proves that none of the file's text, such as the
    // token, reaches the log.
    test::LogCapture log;
    {
      FileUserDefaults d(path);
      EXPECT_FALSE(d.exists("TovikColor"));
      d.set("x", "y");
    }
    auto kept = test::keptCopies(dir.path(), "defaults.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), c.text);
    EXPECT_EQ(parseJson(readFile(path).value_or("")), (Json{{"x", "y"}}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Quorvel: the settings file " + path.string() + " could not be read (" +
                                       c.reason + "); it is kept as " + kept[0].string()});
  }

  // A missing file is no fault: nothing is kept or told.
  test::TempDir dir;
  test::LogCapture log;
  FileUserDefaults(dir / "defaults.json").set("x", "y");
  EXPECT_TRUE(test::keptCopies(dir.path(), "defaults.json").empty());
  EXPECT_TRUE(log.lines().empty());
}

// Defaults where an earlier copy has each of the first hundred names a kept value is offered
// (a hundred and not all, so that a search without a bound fails here instead of hanging).
class CrowdedDefaults final : public UserDefaults {
 public:
  std::optional<Json> object(std::string_view key) const override {
    // Only names with the prefix are counted, since && stops before the increment for others.
    // Looks 1 to 100 answer "taken" and look 101 falls through to the real contents.
    if (key.starts_with(unreadablePrefix("audit")) && ++looks_ <= 100) return Json("earlier");
    return inner.object(key);
  }
  void set(std::string_view key, Json value) override { inner.set(key, std::move(value)); }
  void remove(std::string_view key) override { inner.remove(key); }
  MemoryUserDefaults inner;

 private:
  mutable int looks_ = 0;
};

// Looking for a free name used to go on for as long as every name was taken.
TEST(UserDefaults, AnUnreadableValueIsMovedToAFreeNameOrLeftWhereItIs) {
  MemoryUserDefaults defaults;
  defaults.set("audit", Json::array({"s3cret"}));
  test::LogCapture log;
  defaults.keepUnreadable("audit", "not data");
  // A key that holds nothing is neither moved nor logged, hence the single line expected below.
  defaults.keepUnreadable("missing", "not data");
  const std::string prefix = "Quorvel: the setting audit could not be read (not data); it is kept as ";
  ASSERT_EQ(log.lines().size(), 1u);
  ASSERT_TRUE(log.lines()[0].starts_with(prefix + unreadablePrefix("audit"))) << log.lines()[0];
  // What follows the prefix in the log line is the new name itself, so the value is looked up
  // under the name the user is told.
  EXPECT_EQ(defaults.object(log.lines()[0].substr(prefix.size())), Json::array({"s3cret"}));
  EXPECT_FALSE(defaults.exists("audit"));
  EXPECT_FALSE(defaults.exists("missing"));

  CrowdedDefaults crowded;
  crowded.set("audit", Json::array({"s3cret"}));
  test::LogCapture crowdedLog;
  // The search has to give up within 100 looks. A 101st would find a free name and move the value,
  // and both checks below would fail.
  crowded.keepUnreadable("audit", "not data");
  EXPECT_EQ(crowded.object("audit"), Json::array({"s3cret"}));
  EXPECT_EQ(crowdedLog.lines(), std::vector<std::string>{"Quorvel: the setting audit could not be read (not data) nor "
                                                         "kept aside (every name tried is taken)"});
}

}  // namespace
}  // namespace qv
