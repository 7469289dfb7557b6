/*
 * Checks how a message type and its JSON body become a ScreenCommand, or an empty optional when a
 * rule is broken. Accepted bodies are compared with commands built through the matching factory,
 * such as start, answer or stop, so the comparison covers the values stored as well as the
 * verdict. The parse and withSid helpers turn short text fragments into full bodies around one
 * shared session id; the answer tests build JSON values directly, because they need odd types and
 * very long strings.
 */
#include "native/remote/share_commands/screen_command.h"

#include <gtest/gtest.h>

#include "native/base/json.h"

namespace qv {
namespace {

// A lower-case version 4 UUID. Two of the refused ids below are this one with upper-case letters,
// or with 1 in place of the 4 that opens the third group.
const std::string kSid = "3f2c8a1e-5b7d-4c9e-8a1f-0b2c3d4e5f60";

std::optional<ScreenCommand> parse(const std::string& type, const std::string& body) {
  return ScreenCommand::parse(type, Json::parse(body));
}

// The rest argument is bare members without braces. An empty one must add no comma, or the body
// would stop being valid JSON.
std::string withSid(const std::string& rest) {
  return "{\"session_id\":\"" + kSid + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

TEST(ScreenCommand, SessionIdIsCheckedForEveryType) {
  // The id is absent, a number, in upper case, or of the wrong UUID version. With screen.start the
  // control member is already valid, so the id alone causes the refusal.
  const char* bodies[] = {
      R"({"control":true})",
      R"({"session_id":5,"control":true})",
      R"({"session_id":"3F2C8A1E-5B7D-4C9E-8A1F-0B2C3D4E5F60","control":true})",
      R"({"session_id":"3f2c8a1e-5b7d-1c9e-8a1f-0b2c3d4e5f60","control":true})",
  };
  for (const char* type : {"screen.start", "screen.stop", "screen.unknown"})
    for (const char* body : bodies) EXPECT_EQ(parse(type, body), std::nullopt) << type << " " << body;
  // The right id inside an array is refused as well: the body has to be an object.
  EXPECT_EQ(ScreenCommand::parse("screen.stop", Json::array({kSid})), std::nullopt);
}

TEST(ScreenCommand, Start) {
  // Width has no default here, so the 1920 that parsing fills in stays visible in the rows that
  // leave max_width out.
  auto start = [](std::optional<std::string> display, int64_t width, bool control = true) {
    return ScreenCommand::start(ScreenStart{kSid, control, std::move(display), width});
  };
  struct Case {
    std::string rest;
    std::optional<ScreenCommand> expected;
  };
  // A null display_id or max_width counts as absent, while control must be a real boolean. Display
  // ids are one to ten digits up to 4294967295 and keep their text, so "00042" stays as sent, yet
  // "00000000001" is refused for its eleven digits although its value is 1. Widths run from 640 to
  // 2560 inclusive, and 1280.0 passes because it is whole.
  const Case cases[] = {
      {R"("control":true)", start(std::nullopt, 1920)},
      {R"("control":false,"display_id":"69732800","max_width":1280)", start("69732800", 1280, false)},
      {R"("control":true,"display_id":null,"max_width":null)", start(std::nullopt, 1920)},
      {R"("control":true,"display_id":"00042")", start("00042", 1920)},
      {R"("control":true,"display_id":"4294967295")", start("4294967295", 1920)},
      {R"("control":true,"max_width":640)", start(std::nullopt, 640)},
      {R"("control":true,"max_width":2560)", start(std::nullopt, 2560)},
      {R"("control":true,"max_width":1280.0)", start(std::nullopt, 1280)},
      // refused
      {"", std::nullopt},
      {R"("control":1)", std::nullopt},
      {R"("control":"true")", std::nullopt},
      {R"("control":null)", std::nullopt},
      {R"("control":true,"extra":1)", std::nullopt},
      {R"("control":true,"display_id":"")", std::nullopt},
      {R"("control":true,"display_id":"4294967296")", std::nullopt},
      {R"("control":true,"display_id":"99999999999")", std::nullopt},
      {R"("control":true,"display_id":"00000000001")", std::nullopt},
      {R"("control":true,"display_id":42)", std::nullopt},
      {R"("control":true,"display_id":"-1")", std::nullopt},
      {R"("control":true,"display_id":"+1")", std::nullopt},
      {R"("control":true,"display_id":" 1")", std::nullopt},
      {R"("control":true,"max_width":639)", std::nullopt},
      {R"("control":true,"max_width":2561)", std::nullopt},
      {R"("control":true,"max_width":1280.5)", std::nullopt},
      {R"("control":true,"max_width":"1280")", std::nullopt},
      {R"("control":true,"max_width":true)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse("screen.start", withSid(c.rest)), c.expected) << c.rest;
}

TEST(ScreenCommand, Answer) {
  // Both values are taken as Json so that the refusal loops can put a wrong type in either place.
  auto body = [](const Json& gen, const Json& sdp) { return Json{{"session_id", kSid}, {"gen", gen}, {"sdp", sdp}}; };
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  // Both ends of the gen range, 0 and 1000000, are accepted, and so is a whole number written as
  // 7.0.
  EXPECT_EQ(ScreenCommand::parse("screen.answer", body(0, sdp)), ScreenCommand::answer(kSid, 0, sdp));
  EXPECT_EQ(ScreenCommand::parse("screen.answer", body(1000000, sdp)), ScreenCommand::answer(kSid, 1000000, sdp));
  EXPECT_EQ(ScreenCommand::parse("screen.answer", body(7.0, sdp)), ScreenCommand::answer(kSid, 7, sdp));
  for (const Json& gen : {Json(-1), Json(1000001), Json(1.5), Json(true), Json("1"), Json(nullptr)})
    EXPECT_EQ(ScreenCommand::parse("screen.answer", body(gen, sdp)), std::nullopt) << gen;

  // 3 + 65533 gives exactly 65536 bytes, the longest sdp accepted; one more byte is refused.
  std::string largest = "v=0" + std::string(65536 - 3, 'a');
  EXPECT_TRUE(ScreenCommand::parse("screen.answer", body(1, largest)));
  EXPECT_EQ(ScreenCommand::parse("screen.answer", body(1, largest + "a")), std::nullopt);
  // The cap counts UTF-8 bytes, not characters.
  std::string wide = "v=0" + std::string(65532 - 3, 'a') + "\xE2\x86\x92\xE2\x86\x92";
  // 65532 bytes plus two arrows of three bytes make 65538, over the cap, although there are only
  // 65534 characters.
  EXPECT_EQ(ScreenCommand::parse("screen.answer", body(1, wide)), std::nullopt);
  // The text must open with exactly v=0, so even a leading space is refused.
  for (const Json& bad : {Json(""), Json("v=1\r\n"), Json(" v=0"), Json(5)})
    EXPECT_EQ(ScreenCommand::parse("screen.answer", body(1, bad)), std::nullopt) << bad;

  // The set of members is exact: an unknown one is refused, and a missing gen is not replaced by a
  // default.
  Json extra = body(1, sdp);
  extra["x"] = 1;
  EXPECT_EQ(ScreenCommand::parse("screen.answer", extra), std::nullopt);
  Json missing = body(1, sdp);
  missing.erase("gen");
  EXPECT_EQ(ScreenCommand::parse("screen.answer", missing), std::nullopt);
}

TEST(ScreenCommand, SessionOnlyCommands) {
  EXPECT_EQ(parse("screen.restart", withSid("")), ScreenCommand::restart(kSid));
  EXPECT_EQ(parse("screen.keepalive", withSid("")), ScreenCommand::keepalive(kSid));
  auto stop = parse("screen.stop", withSid(""));
  // ASSERT leaves the test on a mismatch, so the next line does not dereference an empty optional.
  ASSERT_EQ(stop, ScreenCommand::stop(kSid));
  EXPECT_EQ(stop->sessionId(), kSid);
  // The control member that screen.start requires is an unknown extra for these three.
  for (const char* type : {"screen.restart", "screen.keepalive", "screen.stop"})
    EXPECT_EQ(parse(type, withSid(R"("control":true)")), std::nullopt) << type;
  // Types match by exact case, and a type from outside the screen group gives no command even with
  // a valid body.
  EXPECT_EQ(parse("screen.Stop", withSid("")), std::nullopt);
  EXPECT_EQ(parse("state.sync", withSid("")), std::nullopt);
  EXPECT_EQ(parse("screen.start", withSid(R"("control":true)"))->sessionId(), kSid);
}

}  // namespace
}  // namespace qv
