// The relay's TURN server list: its cleaning, and its fetch from a loopback server that
// answers, refuses or garbles.

#include "native/remote/link/screen_turn.h"

#include <gtest/gtest.h>

#include "native/base/asio_executor.h"
#include "native/base/json.h"
#include "native/net/http_client.h"
#include "native/remote/share_commands/screen_wire.h"
#include "tests/support/http_test_server.h"

namespace qv {
namespace {

// The list is judged as a whole: one unacceptable entry or URL refuses all of it. An accepted list
// comes back in one shape, with urls as an array even when a single text was given and unknown
// keys such as x left out. Stun URLs need no credentials, and an overlong username there costs the
// entry its credentials, not its place.
TEST(ScreenTurnClean, AcceptsAndRefusesWholeLists) {
  // 5 characters of scheme plus 252 make 257. The credentials in its case are fine, so the length
  // is what refuses it.
  std::string u257 = "turn:" + std::string(252, 'a');
  struct Case {
    const char* what;
    Json value;
    std::optional<Json> want;
  };
  std::vector<Case> cases = {
      {"single turn text with credentials",
       Json::parse(R"([{"urls":"turn:t.example:3478","username":"u","credential":"c","x":1}])"),
       Json::parse(R"([{"urls":["turn:t.example:3478"],"username":"u","credential":"c"}])")},
      {"stun only without credentials", Json::parse(R"([{"urls":["stun:s:3478"]}])"),
       Json::parse(R"([{"urls":["stun:s:3478"]}])")},
      {"stun only with too long a user",
       Json{{{"urls", "stun:s"}, {"username", std::string(600, 'u')}, {"credential", "c"}}},
       Json::parse(R"([{"urls":["stun:s"]}])")},
      {"turn without credentials", Json::parse(R"([{"urls":["stun:s","turn:t"]}])"), std::nullopt},
      {"upper-case scheme", Json::parse(R"([{"urls":"STUN:s"}])"), std::nullopt},
      {"other scheme", Json::parse(R"([{"urls":"http://s"}])"), std::nullopt},
      {"url of 257 characters", Json{{{"urls", u257}, {"username", "u"}, {"credential", "c"}}}, std::nullopt},
      {"element that is a text", Json::parse(R"(["stun:s"])"), std::nullopt},
      {"urls a number", Json::parse(R"([{"urls":3}])"), std::nullopt},
      {"empty list", Json::array(), std::nullopt},
      {"not a list", Json::object(), std::nullopt},
  };
  // Each entry or URL here would pass alone, as the stun cases above show, so the refusal must
  // come from the count.
  Json nine = Json::array(), thirteen = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"urls", "stun:s"}});
  for (int i = 0; i < 13; ++i) thirteen.push_back("stun:s");
  cases.push_back({"nine entries", nine, std::nullopt});
  cases.push_back({"thirteen urls", Json{{{"urls", thirteen}}}, std::nullopt});
  for (const auto& c : cases) {
    auto got = ScreenTurn::clean(&c.value);
    if (!c.want) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(Json(*got), *c.want) << c.what;
  }
}

TEST(ScreenTurnFetch, PostsToTheRelayAndFallsBackOnEveryFailure) {
  test::HttpTestServer relay;
  HttpClient http;
  EventLoop loop;
  // Makes the asynchronous fetch a plain call: the callback stores the list and stops the loop,
  // which lets run() return. The callback writes to got by reference, so it has to run before this
  // returns; value() throws if no list arrived.
  auto fetch = [&](const std::string& path) {
    std::optional<std::vector<Json>> got;
    ScreenTurn::fetch(http, loop.executor(), relay.url(path), "pk", "tok", [&](std::vector<Json> servers) {
      got = std::move(servers);
      loop.stop();
    });
    loop.run();
    return got.value();
  };
  relay.setReply("/good/functions/v1/qv-remote-turn",
                 {200, {}, R"({"ice_servers":[{"urls":"turn:127.0.0.1:3478","username":"u","credential":"c"}]})"});
  // The body would pass on its own, so it is the 401 that has to cause the fallback.
  relay.setReply("/refused/functions/v1/qv-remote-turn", {401, {}, R"({"ice_servers":[{"urls":"stun:x"}]})"});
  // The list sits at the top level instead of under ice_servers.
  relay.setReply("/array/functions/v1/qv-remote-turn", {200, {}, R"([{"urls":"stun:x"}])"});
  // A turn URL without credentials, which clean refuses.
  relay.setReply("/bad/functions/v1/qv-remote-turn", {200, {}, R"({"ice_servers":[{"urls":"turn:t"}]})"});
  // The bearer token is not carried along a redirect.
  relay.setReply("/moved/functions/v1/qv-remote-turn",
                 {307, {{"Location", relay.url("/good/functions/v1/qv-remote-turn")}}, ""});

  auto good = fetch("/good/");
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0]["urls"], Json::array({"turn:127.0.0.1:3478"}));
  // Read before the failing fetches, while the good one is the only request so far.
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("apikey"), "pk");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

  Json fallback = ScreenWire::stunFallback();
  for (const char* path : {"/refused/", "/array/", "/bad/", "/missing/", "/moved/"})
    EXPECT_EQ(Json(fetch(path)), fallback) << path;
  // The first fetch accounts for one call; following the redirect from /moved/ would add a second.
  // rfind from position 0 tests for the prefix.
  size_t goodCalls = 0;
  for (const auto& r : relay.requests()) goodCalls += r.target.rfind("/good/", 0) == 0;
  EXPECT_EQ(goodCalls, 1u) << "a redirect was followed";
}

}  // namespace
}  // namespace qv
