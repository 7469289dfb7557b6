/*
 * Checks how NativeToast turns events, remote commands and integration suggestions into toast
 * JSON. For events, seq reads the sequence number, fresh picks those newer than the last one seen,
 * and fromEvent builds a toast from the fields it knows. The current time is passed in as kNow,
 * which makes ages and ids predictable.
 */
#include "native/links/native_toast.h"

#include <gtest/gtest.h>

#include "native/base/json.h"

namespace qv {
namespace {

// The fraction shows how each id treats time: a remote command's id uses milliseconds,
// 1800000000750, while a suggestion's is cut to whole seconds. A double holds .75 exactly, so no
// rounding creeps in.
constexpr double kNow = 1'800'000'000.75;

TEST(NativeToast, Seq) {
  EXPECT_FALSE(NativeToast::seq(Json(true)));
  EXPECT_FALSE(NativeToast::seq(Json("12")));
  EXPECT_FALSE(NativeToast::seq(Json(-1)));
  // The first value refused; the last accepted one is 1 lower. Both stay under 2^53, where doubles
  // still hold every whole number.
  EXPECT_FALSE(NativeToast::seq(Json(9e15)));
  EXPECT_FALSE(NativeToast::seq(nullptr));
  EXPECT_EQ(NativeToast::seq(Json(8999999999999999LL)), 8999999999999999LL);
  // Fractions are cut off, not rounded.
  EXPECT_EQ(NativeToast::seq(Json(12.9)), 12);
}

TEST(NativeToast, FreshLooksAtTheFirstFiftyOnly) {
  Json list = Json::array();
  for (int i = 1; i <= 60; ++i) list.push_back(Json{{"seq", i}});
  auto f = NativeToast::fresh(list, 0);
  EXPECT_EQ(f.events.size(), 50u);
  // The latest number covers only events that were looked at, so 51 to 60 are not marked as seen.
  // The second call looks at the same first fifty and finds nothing above 50.
  EXPECT_EQ(f.latest, 50);
  auto again = NativeToast::fresh(list, 50);
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(again.latest, 50);

  // The bare 7 and the event with a boolean seq are skipped. The rest come back sorted as 3, 3, 5,
  // and n shows that equal numbers keep their order and are not merged.
  Json mixed =
      Json::array({7, Json{{"seq", 3}, {"n", 1}}, Json{{"seq", 5}}, Json{{"seq", 3}, {"n", 2}}, Json{{"seq", true}}});
  auto m = NativeToast::fresh(mixed, 2);
  ASSERT_EQ(m.events.size(), 3u);
  EXPECT_EQ(m.events[0]["n"], 1);
  EXPECT_EQ(m.events[1]["n"], 2);
  EXPECT_EQ(m.events[2]["seq"], 5);
  EXPECT_EQ(m.latest, 5);
  // With nothing newer, the number passed in comes back, so the caller's position does not fall to
  // zero.
  EXPECT_EQ(NativeToast::fresh(mixed, 5).latest, 5);
}

TEST(NativeToast, FromEvent) {
  // An event 301 seconds old is too old, while exactly 300 still passes.
  Json e{{"seq", 4}, {"kind", "integration-connected"}, {"at", kNow - 301}};
  EXPECT_FALSE(NativeToast::fromEvent(e, kNow));
  e["at"] = kNow - 300;
  EXPECT_EQ(NativeToast::fromEvent(e, kNow), (Json{{"id", "event-4"}, {"kind", "integration-connected"}}));
  e["at"] = kNow + 1000;  // future passes
  EXPECT_TRUE(NativeToast::fromEvent(e, kNow));
  for (const char* kind : {"Integration-connected", "integration-connected ", "suggestion"}) {
    EXPECT_FALSE(NativeToast::fromEvent(Json{{"seq", 1}, {"kind", kind}}, kNow)) << kind;
  }
  // A known kind is not enough: the toast's id is made from seq.
  EXPECT_FALSE(NativeToast::fromEvent(Json{{"kind", "referral-claimed"}}, kNow));

  // Has no time at all and still gives a toast, so the age test applies only to events that carry
  // one.
  Json full{{"seq", 9},
            {"kind", "integration-failed"},
            {"integration_id", "gmail"},
            {"name", std::string(90, 'n')},
            {"referrer_first_name", ""},
            {"logo_url", "/integration-logo/gmail"},
            {"use_cases", {"", 5, "a", "b", "c", "d", "e", "f", "g"}},
            {"other", 1}};
  auto t = NativeToast::fromEvent(full, kNow);
  ASSERT_TRUE(t);
  // The empty name and the unknown key are left out. Of the use cases, the empty string and the 5
  // go first, then the first six of the remaining seven are kept.
  EXPECT_EQ(*t, (Json{{"id", "event-9"},
                      {"kind", "integration-failed"},
                      {"integration_id", "gmail"},
                      {"name", std::string(80, 'n')},
                      {"logo_url", "/integration-logo/gmail"},
                      {"use_cases", {"a", "b", "c", "d", "e", "f"}}}));
  // Bad optional fields are dropped one by one and the toast stays; a logo must be a path, not a
  // full address.
  full["integration_id"] = "Gmail";
  full["logo_url"] = "https://host/integration-logo/gmail";
  full["use_cases"] = "single";
  t = NativeToast::fromEvent(full, kNow);
  EXPECT_FALSE(t->contains("integration_id"));
  EXPECT_FALSE(t->contains("logo_url"));
  EXPECT_FALSE(t->contains("use_cases"));
}

TEST(NativeToast, RemoteCommandCleansTheText) {
  Uuid u = *Uuid::parse("abcdef01-2345-6789-abcd-ef0123456789");
  auto t = NativeToast::remoteCommand("  Open\r\n\tthe   file  ", kNow, u);
  ASSERT_TRUE(t);
  // The id joins the time in milliseconds and the first eight hex digits of the UUID in upper
  // case.
  EXPECT_EQ(*t,
            (Json{{"id", "remote-1800000000750-ABCDEF01"}, {"kind", "remote-command"}, {"detail", "Open the file"}}));
  // A lone tab or zero-width space vanishes, while a line break, U+2028 included, becomes a space;
  // runs of spaces shrink to one.
  EXPECT_EQ((*NativeToast::remoteCommand("a\tb", kNow, u))["detail"], "ab");
  EXPECT_EQ((*NativeToast::remoteCommand("a\u2028b\u200Bc", kNow, u))["detail"], "a bc");
  EXPECT_FALSE(NativeToast::remoteCommand("\n\t  \r\n", kNow, u));
  EXPECT_EQ((*NativeToast::remoteCommand(std::string(200, 'x'), kNow, u))["detail"], std::string(160, 'x'));
  // Without a UUID argument the suffix is not predictable, so only its length of 8 is checked.
  auto random = NativeToast::remoteCommand("x", kNow);
  ASSERT_TRUE(random);
  EXPECT_EQ((*random)["id"].get<std::string>().size(), std::string("remote-1800000000750-").size() + 8);
}

TEST(NativeToast, Suggestion) {
  IntegrationRegistryEntry e("notes", "Notes", {"1", "2", "3", "4", "5", "6", "7"});
  std::string png = std::string(NativeToast::pngDataURLPrefix) + "AAAA";
  auto t = NativeToast::suggestion(e, std::string(90, 'a'), png, kNow);
  EXPECT_EQ(t, (Json{{"id", "suggestion-notes-1800000000"},
                     {"kind", "suggestion"},
                     {"integration_id", "notes"},
                     {"name", "Notes"},
                     {"logo_url", "/integration-logo/notes"},
                     {"use_cases", {"1", "2", "3", "4", "5", "6"}},
                     {"source", {{"app_name", std::string(80, 'a')}, {"icon", png}}}}));
  // The prefix is 22 characters long, so this icon is one over the limit of 50000. An icon that is
  // too big or not a PNG is left out, and the app name stays even when empty.
  std::string big = std::string(NativeToast::pngDataURLPrefix) + std::string(50001 - 22, 'A');
  ASSERT_EQ(big.size(), 50001u);
  EXPECT_EQ(NativeToast::suggestion(e, "", big, kNow)["source"], (Json{{"app_name", ""}}));
  EXPECT_EQ(NativeToast::suggestion(e, "x", "data:image/jpeg;base64,AAAA", kNow)["source"], (Json{{"app_name", "x"}}));
  EXPECT_EQ(NativeToast::suggestion(e, "x", big.substr(0, 50000), kNow)["source"].size(), 2u);
}

TEST(NativeToast, RefreshKinds) {
  std::vector<Json> events = {Json{{"kind", "integration-failed"}},
                              Json{{"kind", "suggestion"}},
                              Json{{"kind", "integration-failed"}},
                              Json{{"kind", "referral-claimed"}},
                              Json{{"id", "x"}},
                              Json{{"kind", 5}}};
  // Each kind appears once, in order of first appearance; suggestions and events without a text
  // kind add nothing.
  EXPECT_EQ(NativeToast::refreshKinds(events), (std::vector<std::string>{"integration-failed", "referral-claimed"}));
}

}  // namespace
}  // namespace qv
