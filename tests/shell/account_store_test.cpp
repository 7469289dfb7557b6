/*
 * Checks how AccountStore keeps one session as JSON text in a secret store. The tests write
 * through AccountStore, then read back through it or go straight to the SecretStore beneath to see
 * which items are really there. A file-backed store shows that a session outlives the object that
 * wrote it, and the in-memory store can be told to fail a chosen operation with a chosen status.
 */
#include "native/shell/account_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "native/base/json.h"
#include "native/platform/file_secret_store.h"
#include "native/platform/headless/memory_secret_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

Json session(std::string access = "A", std::string refresh = "R") {
  return Json{{"access_token", access}, {"refresh_token", refresh}, {"user", {{"id", "u1"}}}, {"extra", 1}};
}

// Stores raw text under the service and account AccountStore uses, going round the checks in its
// write(). In an empty store the update fails, and add then creates the item.
void put(SecretStore& s, const std::string& text) {
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (s.update(AccountStore::kService, AccountStore::kAccount, b) != 0)
    s.add(AccountStore::kService, AccountStore::kAccount, b);
}

TEST(AccountStore, ReadWriteClearThroughTheFileStore) {
  test::TempDir dir;
  FileSecretStore secrets(dir / "secrets");
  AccountStore store(secrets);
  auto r = store.read();
  ASSERT_TRUE(r);
  // The outer result says whether the read worked, the inner one whether a session exists, so an
  // empty store is a success that holds nothing.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(store.clear().ok());

  EXPECT_TRUE(store.write(session("", "")).ok());  // empty texts are fine
  EXPECT_TRUE(store.write(session()).ok());        // a second write replaces the first
  r = store.read();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, session());

  // A fresh store over the same files sees the same session.
  FileSecretStore again(dir / "secrets");
  EXPECT_EQ(AccountStore(again).read().value(), session());

  EXPECT_TRUE(store.clear().ok());
  EXPECT_FALSE(store.read().value());
  EXPECT_TRUE(store.clear().ok());
}

TEST(AccountStore, RefusedWritesKeepTheEarlierSession) {
  MemorySecretStore secrets;
  AccountStore store(secrets);
  ASSERT_TRUE(store.write(session()).ok());
  Json noRefresh = session();
  noRefresh.erase("refresh_token");
  Json userText = session();
  userText["user"] = "u1";
  Json tokenNumber = session();
  tokenNumber["access_token"] = 5;
  for (const Json& bad : {noRefresh, userText, tokenNumber, Json::array(), Json("x")}) {
    auto e = store.write(bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_EQ(e.error().code, -50);
    EXPECT_EQ(e.error().description, AccountError::message);
  }
  EXPECT_EQ(store.read().value(), session());

  // The size limit: 63,999 bytes are stored, 64,000 are not.
  Json big = session();
  big["pad"] = "";
  // With an empty pad the dump is base bytes long and each x adds one byte, so kSizeLimit - base
  // letters give exactly 64,000.
  size_t base = big.dump().size();
  big["pad"] = std::string(AccountStore::kSizeLimit - base, 'x');
  ASSERT_EQ(big.dump().size(), 64000u);
  EXPECT_EQ(store.write(big).error().code, -50);
  big["pad"] = std::string(AccountStore::kSizeLimit - base - 1, 'x');
  EXPECT_TRUE(store.write(big).ok());
  EXPECT_EQ(store.read().value(), big);
}

// An unreadable session used to read as none, or fail, and the next sign-in wrote over it.
TEST(AccountStore, AnUnreadableItemIsKeptWhereNoSignInWritesOverIt) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"(["s3cret"])", "not a JSON object"},
      {R"({"access_token": "s3cret")", "truncated JSON"},
      {"s3cret", "not JSON"},
      {std::string(100000, '[') + std::string(100000, ']'), "JSON nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    MemorySecretStore secrets;
    AccountStore store(secrets);
    put(secrets, c.text);
    test::LogCapture log;
    auto r = store.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    ASSERT_TRUE(store.write(session()).ok());
    EXPECT_EQ(store.read().value(), session());
    std::vector<std::string> accounts;
    ASSERT_EQ(secrets.accounts(AccountStore::kService, accounts), SecretStatus::success);
    // The unreadable text now sits under a second account, out of reach of the write. "session"
    // sorts ahead of that account's name, which makes accounts[1] the kept copy.
    std::sort(accounts.begin(), accounts.end());
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0], "session");
    Bytes kept;
    ASSERT_EQ(secrets.read(AccountStore::kService, accounts[1], kept), SecretStatus::success);
    EXPECT_EQ(toString(kept), c.text);
    // Two reads leave one line, because the second finds a good session. The line gives the reason
    // and the account names but none of the stored text.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Quorvel: the secret item session of com.quorvel.account could "
                                                    "not be read (" +
                                                    c.reason + "); it is kept as " + accounts[1]});
  }

  // When no copy can be made, the item stays and the read fails with the store's status.
  MemorySecretStore secrets;
  AccountStore store(secrets);
  put(secrets, "s3cret");
  // The copy is made with add, so failing that operation leaves read() nowhere to keep the text,
  // while the direct read below still works.
  secrets.failWith(MemorySecretStore::Op::add, -34018);
  EXPECT_EQ(store.read().error().code, -34018);
  Bytes left;
  ASSERT_EQ(secrets.read(AccountStore::kService, AccountStore::kAccount, left), SecretStatus::success);
  EXPECT_EQ(toString(left), "s3cret");
}

TEST(AccountStore, StoreFailures) {
  MemorySecretStore secrets;
  AccountStore store(secrets);
  secrets.failWith(MemorySecretStore::Op::read, -36);
  EXPECT_EQ(store.read().error().code, -36);
  secrets.failWith(MemorySecretStore::Op::update, -25308);
  // The store is empty here, yet write() reports the failed update and does not turn it into a
  // success by adding the item.
  EXPECT_EQ(store.write(session()).error().code, -25308);
  secrets.failWith(MemorySecretStore::Op::remove, -36);
  EXPECT_EQ(store.clear().error().code, -36);
}

}  // namespace
}  // namespace qv
