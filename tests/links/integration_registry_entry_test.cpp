/*
 * Checks how registry JSON becomes IntegrationRegistryEntry values and which bounds apply on the
 * way. registry() takes an object whose "entries" is an array and hands back the entries that
 * parse, in order, or an empty list for other shapes. fromJson() builds one entry and gives
 * nothing when the id breaks the rule, while bad or oversized optional fields are trimmed or
 * dropped without losing the entry.
 */
#include "native/links/integration_registry_entry.h"

#include <gtest/gtest.h>

#include "native/base/json.h"

namespace qv {
namespace {

Json entry(std::string id) { return Json{{"integration_id", std::move(id)}}; }

TEST(IntegrationRegistryEntry, RegistryShapeAndTheFiveHundredCut) {
  EXPECT_TRUE(IntegrationRegistryEntry::registry(Json::object()).empty());
  EXPECT_TRUE(IntegrationRegistryEntry::registry(Json{{"entries", "x"}}).empty());
  EXPECT_TRUE(IntegrationRegistryEntry::registry(Json::array()).empty());

  Json many = Json::array();
  for (int i = 0; i < 600; ++i) many.push_back(entry("id" + std::to_string(i)));
  auto reg = IntegrationRegistryEntry::registry(Json{{"entries", many}});
  ASSERT_EQ(reg.size(), 500u);
  EXPECT_EQ(reg.front().id, "id0");
  EXPECT_EQ(reg.back().id, "id499");

  // The cut to 500 comes before parsing. Here the first 500 items are all invalid (a capital
  // letter or a number), so the valid entry at place 501 is never reached.
  Json badFirst = Json::array();
  for (int i = 0; i < 500; ++i) badFirst.push_back(i % 2 ? Json(5) : entry("Bad"));
  badFirst.push_back(entry("good"));
  EXPECT_TRUE(IntegrationRegistryEntry::registry(Json{{"entries", badFirst}}).empty());
}

TEST(IntegrationRegistryEntry, IdRule) {
  for (Json id : {Json("Gmail"), Json("a b"), Json("a.b"), Json(std::string(65, 'a')), Json(7), Json("")}) {
    EXPECT_FALSE(IntegrationRegistryEntry::fromJson(Json{{"integration_id", id}})) << id.dump();
  }
  // 64 characters is the longest id accepted, 65 fails above. With no display name, the id doubles
  // as the name.
  auto bare = IntegrationRegistryEntry::fromJson(entry(std::string(64, 'a')));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, IntegrationRegistryEntry(std::string(64, 'a'), std::string(64, 'a')));
}

TEST(IntegrationRegistryEntry, FieldBounds) {
  // The number and the empty string take no place among the six use cases, otherwise the result
  // would stop at u4.
  std::vector<Json> uses = {"u1", 5, "u2", "", "u3", "u4", "u5", "u6", "u7", "u8"};
  std::vector<Json> keywords = {"ab", "abc"};
  for (int i = 0; i < 25; ++i) keywords.push_back("kw" + std::to_string(i));
  // An overlong name is cut to 80 characters, but a host over 253 or a path prefix over 200 is
  // dropped whole.
  Json e{{"integration_id", "notes"},
         {"display_name", std::string(100, 'N')},
         {"use_cases", uses},
         {"hosts", {"Docs.Example.COM", std::string(254, 'h'), std::string(253, 'h')}},
         {"path_prefixes", {"/Team", std::string(201, 'p')}},
         {"bundle_ids", {"com.Example.Notes"}},
         {"title_keywords", keywords}};
  auto got = IntegrationRegistryEntry::fromJson(e);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, std::string(80, 'N'));
  EXPECT_EQ(got->useCases, (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5", "u6"}));
  EXPECT_EQ(got->hosts, (std::vector<std::string>{"docs.example.com", std::string(253, 'h')}));
  EXPECT_EQ(got->pathPrefixes, (std::vector<std::string>{"/Team"}));
  EXPECT_EQ(got->bundleIDs, (std::vector<std::string>{"com.Example.Notes"}));
  // The short keyword takes one of the first twenty places and is dropped afterwards.
  ASSERT_EQ(got->titleKeywords.size(), 19u);
  EXPECT_EQ(got->titleKeywords.front(), "abc");
  EXPECT_EQ(got->titleKeywords.back(), "kw17");

  auto unnamed = IntegrationRegistryEntry::fromJson(Json{{"integration_id", "x"}, {"display_name", ""}});
  EXPECT_EQ(unnamed->name, "x");
  // Lowercasing of hosts happens in the constructor too, so entries built by hand compare like
  // parsed ones.
  EXPECT_EQ(IntegrationRegistryEntry("x", "X", {}, {"MiXeD.org"}).hosts, std::vector<std::string>{"mixed.org"});
}

}  // namespace
}  // namespace qv
