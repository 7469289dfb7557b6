#include <gtest/gtest.h>

#include <fstream>

#include "native/base/json.h"
#include "native/updater/updater.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using Release = Updater::Release;
using FeedError = Updater::FeedError;

const std::string kSha(64, 'a');
const std::string kUrl = "https://download.quorvel.com/downloads/mac/Quorvel-2.0.dmg";

Json validFeed() { return Json{{"version", "2.0"}, {"build", 200}, {"url", kUrl}, {"sha256", kSha}}; }

Updater::FeedResult choose(const std::string& feed, int64_t current = 100, SystemVersion system = {15, 0, 0}) {
  return Updater::release(feed, current, system);
}

Updater::FeedResult chooseWith(const char* key, const Json& value, int64_t current = 100) {
  Json feed = validFeed();
  feed[key] = value;
  return choose(dumpJson(feed), current);
}

TEST(UpdateFeed, EachBrokenRuleIsAManifestError) {
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"version", ""},
      {"version", std::string(33, 'v')},
      {"version", 2},
      {"build", 0},
      {"build", -4},
      {"build", "200"},
      {"build", 12.5},
      {"build", Json::parse("9223372036854775808")},   // one past the signed 64-bit range
      {"build", Json::parse("18446744073709551616")},  // read as a floating-point number
      {"build", 1e300},
      {"url", "http://download.quorvel.com/u/Q.dmg"},
      {"url", "https://download.quorvel.com:443/u/Q.dmg"},
      {"url", "https://me@download.quorvel.com/u/Q.dmg"},
      {"url", "https://download.quorvel.com.evil.example/u/Q.dmg"},
      {"url", "https://download.quorvel.com/u/Q.zip"},
      {"url", "https://download.quorvel.com/u/dmg"},
      {"url", "https://download.quorvel.com/u/Q .dmg"},
      {"sha256", std::string(63, 'a')},
      {"sha256", std::string(65, 'a')},
      {"sha256", std::string(63, 'a') + "g"},
      {"sha256", 5},
  };
  for (const auto& c : cases) {
    auto r = chooseWith(c.key, c.value);
    ASSERT_FALSE(r.ok()) << c.key << " = " << c.value.dump();
    EXPECT_EQ(r.error(), FeedError::ManifestError) << c.key << " = " << c.value.dump();
  }
  for (const char* key : {"version", "build", "url", "sha256"}) {
    Json feed = validFeed();
    feed.erase(key);
    EXPECT_EQ(choose(dumpJson(feed)).error(), FeedError::ManifestError) << "without " << key;
  }
  EXPECT_EQ(choose("[1, 2]").error(), FeedError::ManifestError);
  EXPECT_EQ(choose("{\"version\": ").error(), FeedError::NotJson);
  EXPECT_EQ(choose("\"text\"").error(), FeedError::NotJson);
}

TEST(UpdateFeed, AcceptedFormsAreKeptAsTheFeedGivesThem) {
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"version", std::string(32, 'v')},
      {"version", "2.0 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},  // one person emoji: one character
      {"build", 200.0},
      {"url", "https://DOWNLOAD.Quorvel.com/u/Q.DMG"},
      {"url", "https://www.download.quorvel.com/u/Q.dmg?x=1#y"},
  };
  for (const auto& c : cases) {
    auto r = chooseWith(c.key, c.value);
    ASSERT_TRUE(r.ok() && *r) << c.key << " = " << c.value.dump();
    if (std::string(c.key) == "build")
      EXPECT_EQ(r.value()->build, 200);
    else
      EXPECT_EQ(Json(c.key == std::string("version") ? r.value()->version : r.value()->url), c.value);
  }
  auto upper = chooseWith("sha256", std::string(64, 'C'));
  ASSERT_TRUE(upper.ok() && *upper);
  EXPECT_EQ(upper.value()->sha256, std::string(64, 'c'));

  Json feed = validFeed();
  feed["minimum_system_version"] = 13;  // not text: the default
  feed["extra"] = "ignored";
  EXPECT_EQ(choose(dumpJson(feed)).value(), (Release{"2.0", 200, kUrl, kSha, "14.2"}));
}

TEST(UpdateFeed, ReleaseChoiceByBuildAndSystemVersion) {
  struct Case {
    std::optional<std::string> minimum;
    int64_t current;
    SystemVersion system;
    bool offered;
  };
  const Case cases[] = {
      {std::nullopt, 100, {14, 1, 9}, false},
      {std::nullopt, 100, {14, 2, 0}, true},
      {std::nullopt, 200, {15, 0, 0}, false},  // same build
      {std::nullopt, 201, {15, 0, 0}, false},
      {std::nullopt, 0, {15, 0, 0}, true},
      {std::nullopt, -5, {15, 0, 0}, true},
      {"15", 100, {15, 0, 0}, true},
      {"15", 100, {14, 9, 9}, false},
      {"14.2.1.7", 100, {14, 2, 1}, true},
      {"14.2.1.7", 100, {14, 2, 0}, false},
      {"14..2", 100, {14, 2, 0}, true},
      {"14.x.3", 100, {14, 0, 3}, true},
      {"14.x.3", 100, {14, 0, 2}, false},
      {"", 100, {0, 0, 0}, true},
      {"99999999999999999999", 100, {15, 0, 0}, true},  // a piece too large for a number counts as 0
  };
  for (const auto& c : cases) {
    Json feed = validFeed();
    if (c.minimum) feed["minimum_system_version"] = *c.minimum;
    auto r = Updater::release(dumpJson(feed), c.current, c.system);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->has_value(), c.offered) << c.minimum.value_or("(none)") << " build " << c.current << " system "
                                         << c.system[0] << "." << c.system[1] << "." << c.system[2];
    if (*r) {
      EXPECT_EQ(r.value()->minimumSystemVersion, c.minimum.value_or("14.2"));
    }
  }
}

// Download addresses are read strictly: whatever way an address is written, only the
// download host (or its "www." form) gets through, on the port the hosts name.
TEST(UpdateFeed, UrlRule) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://download.quorvel.com/x", true},
      {"https://www.download.quorvel.com", true},
      {"https://Download.Quorvel.COM/x?y#z", true},
      {"HTTPS://download.quorvel.com/x", true},  // schemes are case-insensitive, as the client reads them
      {"http://download.quorvel.com/x", false},
      {"download.quorvel.com/x", false},
      {"//download.quorvel.com/x", false},
      {"https:download.quorvel.com/x", false},
      // User information, in every spelling that could hide another host.
      {"https://user@download.quorvel.com/x", false},
      {"https://user:pw@download.quorvel.com/x", false},
      {"https://download.quorvel.com@evil.example/x", false},
      {"https://download.quorvel.com:443@evil.example/x", false},
      {"https://download.quorvel.com%40evil.example/x", false},
      {"https://evil.example#@download.quorvel.com", false},
      {"https://evil.example?@download.quorvel.com", false},
      // Ports: none allowed in production, not even the default or an empty one.
      {"https://download.quorvel.com:443/x", false},
      {"https://download.quorvel.com:/x", false},
      {"https://download.quorvel.com:x/x", false},
      // Hosts near the right one, escaped or as literals.
      {"https:///x", false},
      {"https://quorvel.com/x", false},
      {"https://evil.example/download.quorvel.com", false},
      {"https://download.quorvel.com.evil.example/x", false},
      {"https://download.quorvel.com./x", false},
      {"https://%64ownload.quorvel.com/x", false},
      {"https://download%2Equorvel.com/x", false},
      {"https://[::1]/x", false},
      {"https://[download.quorvel.com]/x", false},
      // Characters a strict reader never repairs.
      {"https://evil.example\\@download.quorvel.com/x", false},
      {"https://download.quorvel.com\\@evil.example/x", false},
      {"https:\\\\download.quorvel.com/x", false},
      {"https://download.quorvel.com/a b", false},
      {" https://download.quorvel.com/x", false},
      {"https://download.quorvel.com/x\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Updater::isAllowed(c.url), c.allowed) << c.url;

  auto loopback = UpdateHosts{"127.0.0.1", 8443};
  const Case loopbackCases[] = {
      {"https://127.0.0.1:8443/x", true},
      {"https://127.0.0.1:08443/x", true},
      {"https://127.0.0.1/x", false},
      {"https://127.0.0.1:8444/x", false},
      {"https://127.0.0.1:8443@evil.example:8443/x", false},
      {"https://127.0.0.1:73979/x", false},  // 8443 + 65536
      {"https://127.0.0.1:000008443/x", false},
      {"https://[::ffff:127.0.0.1]:8443/x", false},
      {"https://download.quorvel.com:8443/x", false},
  };
  for (const auto& c : loopbackCases) EXPECT_EQ(Updater::isAllowed(c.url, loopback), c.allowed) << c.url;
}

TEST(UpdateFeed, BuildNumbers) {
  struct Case {
    std::optional<std::string> text;
    int64_t build;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"1.2", 0},
      {"", 0},
      {"+", 0},
      {" 42", 0},
      {"42a", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Updater::buildNumber(c.text), c.build) << c.text.value_or("(none)");
}

TEST(UpdateFeed, FileDigestReadsEveryChunk) {
  test::TempDir dir;
  struct Case {
    std::string content;
    const char* sha256;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {std::string(1u << 20, 'a'), "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360"},
      {std::string((2u << 20) + 5, 'b'), "a07b5a01b57c3a3e80ac6ba662711392ea012c7a3bb7de4a012a1e7f247417ab"},
  };
  for (const auto& c : cases) {
    auto file = dir / "image.dmg";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(Updater::sha256(file), c.sha256) << c.content.size() << " bytes";
  }
  EXPECT_EQ(Updater::sha256(dir / "missing.dmg"), std::nullopt);
}

}  // namespace
}  // namespace qv
