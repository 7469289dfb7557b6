#include "native/shell/account_store.h"

#include <gtest/gtest.h>

#include "native/base/json.h"
#include "native/platform/file_secret_store.h"
#include "native/platform/headless/memory_secret_store.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

Json session(std::string access = "A", std::string refresh = "R") {
  return Json{{"access_token", access}, {"refresh_token", refresh}, {"user", {{"id", "u1"}}}, {"extra", 1}};
}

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
  size_t base = big.dump().size();
  big["pad"] = std::string(AccountStore::kSizeLimit - base, 'x');
  ASSERT_EQ(big.dump().size(), 64000u);
  EXPECT_EQ(store.write(big).error().code, -50);
  big["pad"] = std::string(AccountStore::kSizeLimit - base - 1, 'x');
  EXPECT_TRUE(store.write(big).ok());
  EXPECT_EQ(store.read().value(), big);
}

TEST(AccountStore, StoredDataAndStoreFailures) {
  MemorySecretStore secrets;
  AccountStore store(secrets);
  put(secrets, "[1,2]");
  auto r = store.read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  put(secrets, "not json");
  r = store.read();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().description, AccountError::message);  // the parser's own text
  put(secrets, std::string(100000, '[') + std::string(100000, ']'));
  r = store.read();
  ASSERT_FALSE(r);

  secrets.failWith(MemorySecretStore::Op::read, -36);
  EXPECT_EQ(store.read().error().code, -36);
  secrets.failWith(MemorySecretStore::Op::update, -25308);
  EXPECT_EQ(store.write(session()).error().code, -25308);
  secrets.failWith(MemorySecretStore::Op::remove, -36);
  EXPECT_EQ(store.clear().error().code, -36);
}

}  // namespace
}  // namespace qv
