/*
 * Exercises the native side's dealings with its pages: which page may send which action, what
 * intake accepts, how text travels back as script, which navigations go ahead, and how handlers
 * and app operations get wired. The page rules are checked mostly by tables, whose row label or
 * action name is printed on failure. Script building is checked as a round trip: PageCalls encodes
 * a text and small readers here decode it again. The wiring tests depend on order, since they take
 * one object from nothing registered, through a failing check, to a passing one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "native/base/json.h"
#include "native/bridge/app_operations.h"
#include "native/bridge/navigation_policy.h"
#include "native/bridge/page_actions.h"
#include "native/bridge/page_calls.h"
#include "native/bridge/page_messages.h"
#include "tests/support/app_operations_test_access.h"
#include "tests/support/page_message.h"

namespace qv {
namespace {

using PageMessages::Sender;

// The origin is derived from the same URL, so the two agree; a test that needs them to disagree
// has to edit a copy, as the https case does.
FrameInfo frame(const std::string& url, bool main = true) { return FrameInfo{main, originOf(url), url}; }

// The name and the null last field are the same for all messages built here, so a refusal comes
// down to the body, the frame, the sender or the port.
ScriptMessage message(Json body, FrameInfo f) {
  return ScriptMessage{"quorvel", std::move(body), std::move(f), nullptr};
}

TEST(PageMessages, EachActionNamesThePagesThatMaySendIt) {
  std::set<std::string_view> names;
  for (const auto& action : PageMessages::actions()) {
    // insert gives false in second when the name is already there, so a duplicate entry fails here
    // instead of leaving two sets of rights for one name.
    EXPECT_TRUE(names.insert(action.name).second) << "twice: " << action.name;
    EXPECT_NE(action.senders, 0) << "nobody may send " << action.name;
    // A sender classed as other must get nothing, whatever the action, so no entry in the table
    // may grant it a right.
    EXPECT_FALSE(PageMessages::senderMayUse(action.name, Sender::other)) << action.name;
  }
  // One of each kind of right: the bar page alone opens the workspace, the workspace page
  // sends its own actions and a few setup ones, and onboarding alone sets the avatar.
  struct Case {
    std::string_view action;
    bool bar, workspace, onboarding;
  };
  // The last row differs from "hide" in case alone and is false for all three senders: names are
  // matched case-sensitively, and an unknown one yields no right.
  const Case cases[] = {
      {"workspaceShow", true, false, false},
      {"workspaceProfileChanged", true, false, false},
      {"workspaceReady", false, true, false},
      {"remote_refresh", false, true, false},
      {"accountProfileAvatar", false, false, true},
      {"setupPermission", true, true, true},
      {"disableLogin", true, true, true},
      {"hide", true, false, true},
      {"dictate", true, false, true},
      {"Hide", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageMessages::senderMayUse(c.action, Sender::bar), c.bar) << c.action;
    EXPECT_EQ(PageMessages::senderMayUse(c.action, Sender::workspace), c.workspace) << c.action;
    EXPECT_EQ(PageMessages::senderMayUse(c.action, Sender::onboarding), c.onboarding) << c.action;
  }
}

// Intake returns the action's name on acceptance and nullopt on refusal, so one optional per row
// covers both outcomes.
TEST(PageMessages, SenderAndBodyChecks) {
  // Each refusal below differs from one of our pages' messages in the one thing it names.
  const int64_t port = test::kPagePort;
  const FrameInfo bar = test::pageFrame(Sender::bar), ws = test::pageFrame(Sender::workspace);
  FrameInfo barSubFrame = bar;
  barSubFrame.isMainFrame = false;
  // Intake is looser for the bar than for the workspace. "Hide" from the bar comes through
  // although senderMayUse denies it to all, so acceptance there doesn't prove the action is known.
  // From the workspace, "SetupStatus" and "hide" are already refused here, and the frame's path
  // must be exactly the workspace page's: "/workspace.html/x" fails, which a prefix comparison
  // would let through.
  struct Case {
    const char* what;
    Json body;
    FrameInfo frame;
    Sender sender;
    std::optional<std::string> accepted;
  } cases[] = {
      {"bar page", {{"action", "hide"}}, bar, Sender::bar, "hide"},
      {"onboarding page", {{"action", "quit"}}, test::pageFrame(Sender::onboarding), Sender::onboarding, "quit"},
      {"unknown action passes intake", {{"action", "Hide"}}, bar, Sender::bar, "Hide"},
      {"sub-frame", {{"action", "hide"}}, barSubFrame, Sender::bar, std::nullopt},
      {"localhost", {{"action", "hide"}}, frame("http://localhost:4174/?native=1"), Sender::bar, std::nullopt},
      {"other address", {{"action", "hide"}}, frame("http://127.0.0.2:4174/"), Sender::bar, std::nullopt},
      {"other port", {{"action", "hide"}}, frame("http://127.0.0.1:5175/"), Sender::bar, std::nullopt},
      {"body is text", "hide", bar, Sender::bar, std::nullopt},
      {"body is array", Json::array({"hide"}), bar, Sender::bar, std::nullopt},
      {"action is number", {{"action", 3}}, bar, Sender::bar, std::nullopt},
      {"no action", {{"x", "hide"}}, bar, Sender::bar, std::nullopt},
      {"workspace allowed", {{"action", "setupStatus"}}, ws, Sender::workspace, "setupStatus"},
      {"workspace second list", {{"action", "remote_refresh"}}, ws, Sender::workspace, "remote_refresh"},
      {"workspace hide refused", {{"action", "hide"}}, ws, Sender::workspace, std::nullopt},
      {"workspace show refused", {{"action", "workspaceShow"}}, ws, Sender::workspace, std::nullopt},
      {"workspace other path",
       {{"action", "setupStatus"}},
       frame("http://127.0.0.1:4174/"),
       Sender::workspace,
       std::nullopt},
      {"workspace path prefix",
       {{"action", "setupStatus"}},
       frame("http://127.0.0.1:4174/workspace.html/x"),
       Sender::workspace,
       std::nullopt},
      {"workspace case", {{"action", "SetupStatus"}}, ws, Sender::workspace, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PageMessages::acceptedAction(message(c.body, c.frame), c.sender, port), c.accepted) << c.what;

  // The origin still matches, but without a request URL the path can't be confirmed, so the
  // workspace message must be refused.
  FrameInfo noURL = ws;
  noURL.requestURL.reset();
  EXPECT_EQ(PageMessages::acceptedAction(message({{"action", "setupStatus"}}, noURL), Sender::workspace, port),
            std::nullopt);
  // Just the origin's protocol changes while the request URL stays as it was, so a check that read
  // the URL alone would miss this.
  FrameInfo https = ws;
  https.securityOrigin.protocol = "https";
  EXPECT_EQ(PageMessages::acceptedAction(message({{"action", "setupStatus"}}, https), Sender::workspace, port),
            std::nullopt);
}

// Reads back what a bar page function would receive: the array literal's first element.
std::string barArgument(const std::string& script, const std::string& name) {
  // For the name f and the text abc the whole script reads window.f && window.f((["abc"])[0]):
  // head ends after the two opening parentheses, tail starts at the first closing one, and the
  // array literal lies between. The && keeps the call from failing when the page hasn't defined
  // the function.
  std::string head = "window." + name + " && window." + name + "((", tail = ")[0])";
  // rfind with position 0 can match nowhere but at the start, which makes it a prefix test.
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail) << script;
  auto array = Json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
  EXPECT_TRUE(array.is_array() && array.size() == 1);
  return array.at(0).get<std::string>();
}

// Decodes the double-quoted literal the onboarding call carries.
std::string onboardingArgument(const std::string& script, const std::string& name) {
  // For the name f and the text abc the script reads window.f?.("abc"), where ?. skips the call if
  // the page has no such function.
  std::string head = "window." + name + "?.(\"";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  EXPECT_EQ(script.substr(script.size() - 2), "\")");
  // The 2 is the closing quote and parenthesis, so body holds the literal's contents with the
  // escapes still in place.
  std::string body = script.substr(head.size(), script.size() - head.size() - 2), out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // This sees unescaped characters alone, because the character after a backslash is consumed
    // further down in the same pass. A quote found here would therefore have ended the literal
    // early in the page.
    EXPECT_NE(c, '"') << "unescaped quote in " << script;
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character in " << script;
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        // Takes exactly two hex digits: for \x01, substr gives "01", stoi gives 1, and i moves on
        // by 2 so the loop's own increment lands after the digits.
        out += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16)), i += 2;
        break;
      default:
        // Covers escapes that stand for the character itself, such as \" and \\. An escape this
        // reader doesn't know loses its backslash, and the caller's comparison with the original
        // text then fails.
        out += e;
    }
  }
  return out;
}

// The accepted range runs from 1 to 4194304 inclusive. Other JSON types are refused, not
// converted: 12.5 isn't truncated, "12" isn't parsed and true doesn't count as 1.
TEST(PageMessages, ProcessIDsOutOfRangeAreRefusedNotWrapped) {
  Json body = {{"pid", 0}};
  for (auto [value, expected] :
       std::vector<std::pair<Json, std::optional<int>>>{{1, 1},
                                                        {4321, 4321},
                                                        {4194304, 4194304},
                                                        {4194305, std::nullopt},
                                                        {4294967297LL, std::nullopt},  // 2^32 + 1 would wrap to 1
                                                        {-5, std::nullopt},
                                                        {0, std::nullopt},
                                                        {12.5, std::nullopt},
                                                        {"12", std::nullopt},
                                                        {true, std::nullopt}}) {
    body["pid"] = value;
    EXPECT_EQ(PageMessages::processIDMember(body, "pid"), expected) << value.dump();
  }
  // A missing member gives the same nullopt as a bad value, with no exception.
  EXPECT_EQ(PageMessages::processIDMember(Json::object(), "pid"), std::nullopt);
}

TEST(PageCalls, ValuesReachThePageExactly) {
  // The texts aim at the places where quoting goes wrong: empty input, JSON inside a string,
  // quotes and backslashes, control characters, a closing script tag, multi-byte UTF-8, and a text
  // that tries to end the literal and add a call.
  const std::string texts[] = {"",
                               R"({"top":false,"left":270.0})",
                               "/Users/a b/Folder \"quoted\" \\ back",
                               "line\nbreak\r\ttab \x01 end",
                               "</script><script>alert(1)</script>",
                               "caf\xc3\xa9 \xe2\x80\xa8 sep \xf0\x9f\x98\x80",
                               "'); window.evil(); ('"};
  for (const auto& t : texts) {
    auto script = PageCalls::barScript("nativeFolder", t);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(script);
    EXPECT_EQ(barArgument(*script, "nativeFolder"), t);
    EXPECT_EQ(onboardingArgument(PageCalls::onboardingScript("nativeVoice", t), "nativeVoice"), t);
  }
  // The byte FF can't occur in UTF-8, and C3 on the next line starts a sequence that is cut off.
  // Both must give an empty result, so no script is built from text that can't be encoded.
  EXPECT_FALSE(PageCalls::barScript("nativeError", "bad \xff utf8"));
  EXPECT_FALSE(PageCalls::encode(Json{{"x", "\xc3"}}));
}

TEST(NavigationRules, DecisionsTable) {
  const int64_t port = 4174;
  // targetMain has three states: true or false makes a target frame of that kind, and nullopt
  // leaves the target out, which is how a link to a new window appears. sourceMain describes the
  // frame the navigation starts from.
  auto act = [](std::optional<std::string> url, std::optional<bool> targetMain, bool sourceMain = true) {
    NavigationAction a;
    a.url = url;
    if (targetMain) a.targetFrame = FrameInfo{*targetMain, {}, url};
    a.sourceFrame.isMainFrame = sourceMain;
    return a;
  };
  const auto allow = NavigationPolicy::allow, cancel = NavigationPolicy::cancel;
  struct Case {
    const char* what;
    NavigationAction action;
    bool workspace;
    std::optional<int64_t> preview;
    NavigationPolicy policy;
    std::optional<std::string> opened;
  } cases[] = {
      {"no url", act(std::nullopt, true), false, {}, cancel, {}},
      {"bar page", act("http://127.0.0.1:4174/?native=1", true), false, {}, allow, {}},
      {"backend path in sub-frame", act("http://127.0.0.1:4174/other", false), false, {}, allow, {}},
      {"preview in sub-frame", act("http://127.0.0.1:5175/preview/a", false), false, 5175, allow, {}},
      {"preview before port known",
       act("http://127.0.0.1:5175/preview/a", false),
       false,
       {},
       cancel,
       "http://127.0.0.1:5175/preview/a"},
      {"preview wrong path", act("http://127.0.0.1:5175/other", false, false), false, 5175, cancel, {}},
      {"preview as main frame", act("http://127.0.0.1:5175/preview/a", true), false, 5175, cancel,
       "http://127.0.0.1:5175/preview/a"},
      {"localhost", act("http://localhost:4174/", true), false, {}, cancel, "http://localhost:4174/"},
      {"outside link", act("https://example.com/x", true), false, {}, cancel, "https://example.com/x"},
      {"outside link new window",
       act("https://example.com/x", std::nullopt),
       false,
       {},
       cancel,
       "https://example.com/x"},
      {"outside link from sub-frame", act("https://example.com/x", false, false), false, {}, cancel, {}},
      {"mail link", act("mailto:a@b.c", true), false, {}, cancel, {}},
      {"about blank", act("about:blank", false), false, {}, cancel, {}},
      {"workspace page", act("http://127.0.0.1:4174/workspace.html?native=1", true), true, {}, allow, {}},
      {"workspace other path", act("http://127.0.0.1:4174/", true), true, {}, cancel, {}},
      {"workspace iframe", act("http://127.0.0.1:4174/workspace.html", false), true, {}, cancel, {}},
      {"workspace no port", act("http://127.0.0.1/workspace.html", true), true, {}, cancel, {}},
      {"workspace outside", act("https://example.com/", true), true, {}, cancel, {}},
  };
  for (const auto& c : cases) {
    auto d = NavigationRules::decide(c.action, c.workspace, port, c.preview);
    EXPECT_EQ(d.policy, c.policy) << c.what;
    EXPECT_EQ(d.openExternally, c.opened) << c.what;
  }
}

TEST(PageActions, TheLaunchCheckNamesEveryActionNobodyHandles) {
  PageActions actions;
  std::vector<std::string> all;
  for (const auto& action : PageMessages::actions()) all.emplace_back(action.name);
  // With no handlers set, the report is the full table in table order, which the two-name
  // expectation below relies on as well.
  EXPECT_EQ(actions.unhandled(), all);
  // A subsystem whose assembly line is missing leaves its actions to nobody.
  for (const auto& name : all)
    if (name != "workspaceShow" && name != "dictate") actions.setBody(name, [](const Json&) {});
  EXPECT_EQ(actions.unhandled(), (std::vector<std::string>{"workspaceShow", "dictate"}));
  // Caught by hand because the message matters too: it has to name the missing actions.
  try {
    actions.checkHandled();
    ADD_FAILURE() << "unhandled actions pass the check";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "page actions nobody handles: workspaceShow, dictate");
  }
  // Either kind of registration counts as handled: setBody takes a handler for the body alone, set
  // one that also receives a string and the whole message.
  actions.setBody("workspaceShow", [](const Json&) {});
  actions.set("dictate", [](const Json&, const std::string&, const ScriptMessage&) {});
  EXPECT_NO_THROW(actions.checkHandled());
}

// Performing a question or asking an act does not compile, nor does calling an operation
// without declaring it: the declaration's handle is the only way to call.
using BarNeeds = AppNeeds<op::StopSpeech, op::DictationRunning>;
// A requires expression turns a call that doesn't compile into false, so the forbidden calls can
// be asserted below without breaking the build.
template <class Caller, class Op>
concept Performable = requires(const Caller& caller, const Op& op) {
  caller.perform(op);
};
template <class Caller, class Op>
concept Askable = requires(const Caller& caller, const Op& op) {
  caller.ask(op);
};
static_assert(Performable<BarNeeds, op::StopSpeech> && !Askable<BarNeeds, op::StopSpeech>);
static_assert(Askable<BarNeeds, op::DictationRunning> && !Performable<BarNeeds, op::DictationRunning>);
// Neither operation is in the BarNeeds list, so its handle can't reach them, whichever kind they
// are.
static_assert(!Performable<BarNeeds, op::HideGuidance> && !Askable<BarNeeds, op::GuidanceOverlay>);
// The table itself offers no way to call, which leaves no path around declaring a need.
static_assert(!Performable<AppOperations, op::StopSpeech> && !Askable<AppOperations, op::DictationRunning>);

// The handles are taken before any owner exists and work once one is offered, so the owner is
// looked up at call time and subsystems may be assembled in any order.
TEST(AppOperations, OneOwnerFoundWhenCalledAndUnownedNeedsNamed) {
  AppOperations ops;
  BarNeeds bar = ops.need<BarNeeds>("bar");
  auto session = ops.need<op::HideGuidance>("session");
  // Before an owner: nothing runs, nothing answers, and both needs are named.
  EXPECT_FALSE(bar.perform(op::StopSpeech{}));
  // nullopt means nobody answered, which a caller must keep apart from an answer of false.
  EXPECT_EQ(bar.ask(op::DictationRunning{}), std::nullopt);
  // Names come in the order the needs were declared, and for a list such as BarNeeds in the order
  // of its members.
  EXPECT_EQ(ops.unowned(), (std::vector<std::string>{"stopSpeech (needed by bar)", "dictationRunning (needed by bar)",
                                                     "hideGuidance (needed by session)"}));
  try {
    ops.checkNeeds();
    ADD_FAILURE() << "unowned needs pass the check";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "operations nobody offers: stopSpeech (needed by bar), dictationRunning (needed by bar), "
              "hideGuidance (needed by session)");
  }

  std::vector<bool> delivered;
  ops.offer<op::StopSpeech>([&](const op::StopSpeech& a) { delivered.push_back(a.deliver); });
  ops.offer<op::DictationRunning>([](const op::DictationRunning&) { return true; });
  // An act bound to its owner's anchor is performed while the owner lives, and not after.
  auto owner = std::make_unique<WeakAnchor>();
  int hidden = 0;
  ops.offer<op::HideGuidance>(owner->bind([&](const op::HideGuidance&) { ++hidden; }));
  EXPECT_TRUE(bar.perform(op::StopSpeech{.deliver = true}));
  EXPECT_TRUE(bar.perform(op::StopSpeech{}));
  // The second call left deliver unset, so the false here also fixes that field's default.
  EXPECT_EQ(delivered, (std::vector<bool>{true, false}));
  EXPECT_EQ(bar.ask(op::DictationRunning{}), true);
  EXPECT_TRUE(session.perform(op::HideGuidance{}));
  owner.reset();
  // perform reports false once the anchor is gone, and the counter staying at 1 shows the bound
  // body didn't run.
  EXPECT_FALSE(session.perform(op::HideGuidance{}));
  EXPECT_EQ(hidden, 1);
  // hideGuidance doesn't come back as unowned although its owner has died: what counts here is
  // that the operation was offered, not that the owner still lives.
  EXPECT_TRUE(ops.unowned().empty());
  EXPECT_NO_THROW(ops.checkNeeds());
  // The check closed the table: a need declared later would escape it, so it throws.
  EXPECT_THROW(ops.need<op::EndSelection>("late"), std::logic_error);
  EXPECT_THROW(ops.need<BarNeeds>("late"), std::logic_error);
  // The refused declarations left no entry behind.
  EXPECT_TRUE(ops.unowned().empty());

  // A second owner, or an owner without a body, is a wiring mistake.
  EXPECT_THROW(ops.offer<op::StopSpeech>([](const op::StopSpeech&) {}), std::logic_error);
  EXPECT_THROW(ops.offer<op::EndSelection>(nullptr), std::logic_error);
  // An offer that throws must not register the operation, or the table would claim an owner with
  // no body to run.
  EXPECT_FALSE(AppOperationsTestAccess::isOffered<op::EndSelection>(ops));
}

}  // namespace
}  // namespace qv
