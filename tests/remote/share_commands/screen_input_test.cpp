/*
 * Checks how the text of one input message becomes a ScreenInput, or an empty optional when it
 * breaks a rule. ScreenInput::parse takes raw text and is tested with a table of messages and with
 * the cap on total size. ScreenInput::parseObject takes JSON that is already parsed, which lets
 * the character limit on typed text be tested apart from that cap. Expected values are written in
 * normalised form, with defaults filled in, scroll deltas clamped and modifiers sorted.
 */
#include "native/remote/share_commands/screen_input.h"

#include <gtest/gtest.h>

#include "native/base/json.h"

namespace qv {
namespace {

using I = ScreenInput;

// Each kind of message has its own exact set of members. An extra one is refused even if another
// kind uses it, such as k in a click, and so is a missing one unless it has a default. Kinds are
// matched by exact case.
TEST(ScreenInput, Messages) {
  struct Case {
    // Raw text rather than Json, so that the table can also hold input that is not valid JSON,
    // such as the empty string or trailing characters after an object.
    const char* text;
    std::optional<ScreenInput> expected;
  };
  // Positions run from 0 to 1 inclusive and are refused outside that, whereas scroll deltas are
  // clamped to 10000 either way, so 25000 becomes 10000. Down and up require b from 0 to 2. A
  // click defaults to b 0 and n 1, and accepts only 0 or 1 for b and 1 to 3 for n. A null b is
  // refused, but a null m means no modifiers. Modifiers come out without duplicates in the order
  // cmd, shift, alt, ctrl; five entries are refused even when all are the same, so the list length
  // is judged before duplicates go.
  const Case cases[] = {
      // move
      {R"({"t":"move","x":0.5,"y":0.25})", I{I::Move{0.5, 0.25}}},
      {R"({"t":"move","x":1,"y":0})", I{I::Move{1, 0}}},
      {R"({"t":"move","x":1.0001,"y":0})", std::nullopt},
      {R"({"t":"move","x":-0.0001,"y":0})", std::nullopt},
      {R"({"t":"move","x":"0.5","y":0})", std::nullopt},
      {R"({"t":"move","x":true,"y":0})", std::nullopt},
      {R"({"t":"move","x":0.5,"y":0.5,"z":1})", std::nullopt},
      {R"({"t":"move","x":0.5})", std::nullopt},
      {R"({"t":"Move","x":0,"y":0})", std::nullopt},
      // down and up
      {R"({"t":"down","x":0.1,"y":0.9,"b":0})", I{I::Down{0.1, 0.9, 0}}},
      {R"({"t":"down","x":0,"y":0,"b":2})", I{I::Down{0, 0, 2}}},
      {R"({"t":"up","x":0,"y":0,"b":1.0})", I{I::Up{0, 0, 1}}},
      {R"({"t":"down","x":0,"y":0})", std::nullopt},
      {R"({"t":"up","x":0,"y":0,"b":3})", std::nullopt},
      {R"({"t":"up","x":0,"y":0,"b":-1})", std::nullopt},
      {R"({"t":"down","x":0,"y":0,"b":0.5})", std::nullopt},
      {R"({"t":"down","x":0,"y":0,"b":0,"n":1})", std::nullopt},
      // click
      {R"({"t":"click","x":0,"y":0})", I{I::Click{0, 0, 0, 1}}},
      {R"({"t":"click","x":0.5,"y":0.5,"n":2})", I{I::Click{0.5, 0.5, 0, 2}}},
      {R"({"t":"click","x":0,"y":0,"b":1,"n":3.0})", I{I::Click{0, 0, 1, 3}}},
      {R"({"t":"click","x":0,"y":0,"b":2})", std::nullopt},
      {R"({"t":"click","x":0,"y":0,"n":0})", std::nullopt},
      {R"({"t":"click","x":0,"y":0,"n":4})", std::nullopt},
      {R"({"t":"click","x":0,"y":0,"b":true})", std::nullopt},
      {R"({"t":"click","x":0,"y":0,"b":null})", std::nullopt},
      {R"({"t":"click","x":0,"y":0,"b":"0"})", std::nullopt},
      {R"({"t":"click","y":0})", std::nullopt},
      {R"({"t":"click","x":0,"y":0,"k":"a"})", std::nullopt},
      // scroll
      {R"({"t":"scroll","x":0.5,"y":0.5,"dx":0,"dy":-120})", I{I::Scroll{0.5, 0.5, 0, -120}}},
      {R"({"t":"scroll","x":0,"y":0,"dx":25000,"dy":-25000})", I{I::Scroll{0, 0, 10000, -10000}}},
      {R"({"t":"scroll","x":0,"y":0,"dx":1e308,"dy":2.5})", I{I::Scroll{0, 0, 10000, 2.5}}},
      {R"({"t":"scroll","x":0,"y":0,"dx":"1","dy":0})", std::nullopt},
      {R"({"t":"scroll","x":0,"y":0,"dx":false,"dy":0})", std::nullopt},
      {R"({"t":"scroll","x":0,"y":0,"dx":0})", std::nullopt},
      // text
      {R"({"t":"text","s":"ok"})", I{I::Text{"ok"}}},
      {R"({"t":"text","s":""})", std::nullopt},
      {R"({"t":"text","s":5})", std::nullopt},
      {R"({"t":"text","s":"ok","x":0})", std::nullopt},
      // key
      {R"({"t":"key","k":"tab","m":["shift","cmd"]})", I{I::Key{"tab", {"cmd", "shift"}}}},
      {R"({"t":"key","k":"a","m":null})", I{I::Key{"a", {}}}},
      {R"({"t":"key","k":"R"})", I{I::Key{"R", {}}}},
      {R"({"t":"key","k":"a","m":["cmd","cmd","shift"]})", I{I::Key{"a", {"cmd", "shift"}}}},
      {R"({"t":"key","k":"a","m":["ctrl","alt","shift","cmd"]})", I{I::Key{"a", {"cmd", "shift", "alt", "ctrl"}}}},
      {R"({"t":"key","k":"a","m":[]})", I{I::Key{"a", {}}}},
      {R"({"t":"key","k":"Return"})", std::nullopt},
      {R"({"t":"key","k":"é"})", std::nullopt},
      {R"({"t":"key","k":"ab"})", std::nullopt},
      {R"({"t":"key","m":["cmd"]})", std::nullopt},
      {R"({"t":"key","k":"a","m":["fn"]})", std::nullopt},
      {R"({"t":"key","k":"a","m":"cmd"})", std::nullopt},
      {R"({"t":"key","k":"a","m":[1]})", std::nullopt},
      {R"({"t":"key","k":"a","m":["cmd","cmd","cmd","cmd","cmd"]})", std::nullopt},
      {R"({"t":"key","k":"a","x":0})", std::nullopt},
      // not a message
      {R"([{"t":"move","x":0,"y":0}])", std::nullopt},
      {R"("move")", std::nullopt},
      {R"(5)", std::nullopt},
      {R"({"x":0,"y":0})", std::nullopt},
      {R"({"t":5})", std::nullopt},
      {R"({"t":"move","x":0,"y":0} x)", std::nullopt},
      {"", std::nullopt},
  };
  // Malformed text has to come back as an empty optional too; an exception leaving parse would
  // fail the test.
  for (const auto& c : cases) EXPECT_EQ(ScreenInput::parse(c.text), c.expected) << c.text;
}

TEST(ScreenInput, SizeCaps) {
  // Padding with spaces keeps the message valid; the cap is on the whole text in bytes.
  std::string move = R"({"t":"move","x":0,"y":0})";
  // Pads the message to exactly 4096 bytes, the largest size accepted, so the single space added
  // below is what tips it over.
  std::string exact = move + std::string(4096 - move.size(), ' ');
  EXPECT_TRUE(ScreenInput::parse(exact));
  EXPECT_EQ(ScreenInput::parse(exact + " "), std::nullopt);

  // 500 characters are the limit, however many bytes each takes.
  std::string face = "\xF0\x9F\x98\x80";
  std::string faces;
  for (int i = 0; i < 500; ++i) faces += face;
  // These 500 characters take 2000 bytes and 1000 UTF-16 units, so a limit counted in either of
  // those would refuse them.
  EXPECT_EQ(ScreenInput::parseObject(Json{{"t", "text"}, {"s", faces}}), (I{I::Text{faces}}));
  EXPECT_EQ(ScreenInput::parseObject(Json{{"t", "text"}, {"s", faces + face}}), std::nullopt);
  // With one byte per character the limit falls at the same count, 500 accepted and 501 refused.
  EXPECT_TRUE(ScreenInput::parseObject(Json{{"t", "text"}, {"s", std::string(500, 'a')}}));
  EXPECT_EQ(ScreenInput::parseObject(Json{{"t", "text"}, {"s", std::string(501, 'a')}}), std::nullopt);
  // An array is valid JSON but has no members to read, so it is refused like any other bad
  // message.
  EXPECT_EQ(ScreenInput::parseObject(Json::array()), std::nullopt);
}

}  // namespace
}  // namespace qv
