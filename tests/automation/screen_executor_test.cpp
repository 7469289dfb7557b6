/*
 * Drives NativeScreenExecutor through its cycle of reading elements, proposing an action and
 * executing the proposal. Most tests change the fake's tree, windows, permissions or clock at one
 * point of that cycle and check that the executor notices. Outcomes reach the callback as the
 * manual clock advances, so a test that executes something must also move time forward. Refusal
 * messages are compared word for word, which means that rewording one in the executor calls for
 * the same edit here.
 */
#include "native/automation/screen_executor.h"

#include <gtest/gtest.h>

#include "tests/automation/fake_app.h"

namespace qv {
namespace {

using testing_automation::FakeApp;
using testing_automation::kAppPid;
using testing_automation::kOwnPid;

using Outcome = std::pair<std::string, std::string>;

// The order of the members matters: platform points into fx, and executor is built from both.
struct ScreenExecutorTest : ::testing::Test {
  FakeApp fx;
  Platform platform = fx.platform();
  NativeScreenExecutor executor{platform, fx.main, fx.clock, kOwnPid};

  NativeScreenExecutor::Proposed propose(const std::string& action, const std::string& target,
                                         const std::string& text = "", int pid = kAppPid) {
    return executor.propose("agent", "run", std::nullopt, std::nullopt, pid, action, target, text);
  }
  // Turns an acceptance into a string too, so a proposal that should have been refused fails with
  // a readable mismatch instead of asking a successful result for its error.
  std::string refusal(const NativeScreenExecutor::Proposed& p) { return p ? "(accepted)" : p.error().message; }
  // Executes a proposal and returns its status and detail. "(none)" remains if no callback
  // arrives, half a second covers the delayed check of the effect, and the counter catches an
  // outcome reported twice. The callback writes to locals by reference, so it must not fire after
  // this returns.
  std::pair<std::string, std::string> run(std::shared_ptr<NativeScreenProposal> proposal) {
    std::pair<std::string, std::string> out{"(none)", ""};
    int calls = 0;
    executor.execute(std::move(proposal), [&](const std::string& s, const std::string& d) {
      out = {s, d};
      ++calls;
    });
    fx.clock.advance(0.5);
    EXPECT_EQ(calls, 1);
    return out;
  }
};

constexpr const char* kR2 =
    "Choose a visible supported app. Terminal, security, and system settings fields are excluded.";
constexpr const char* kR5 = "Focus a visible editable nonsecure text field first. Hey Lorrin will not guess a field.";
constexpr const char* kR8 = "Name one exact visible control before asking Hey Lorrin to click.";
constexpr const char* kR9 =
    "No unique visible pressable control matches that name. Specify the target instead of guessing.";
constexpr const char* kR11 = "The target is hidden, disabled, or secure. Nothing was changed.";
// Shared by several causes: a cancelled proposal, one older than 30 seconds, a control that moved
// and a window whose structure changed.
constexpr const char* kExpired = "The approval or target expired or changed. Nothing was executed.";

TEST_F(ScreenExecutorTest, RectAndStringReaders) {
  AXElement e = fx.ax.makeElement(kAppPid, "AXButton");
  struct Case {
    Point p;
    Size s;
    // A negative origin is fine, but a zero width or height, or a coordinate that is infinite or
    // not a number, must give no rectangle at all.
    bool valid;
  } cases[] = {{{-5, -5}, {10, 10}, true},
               {{0, 0}, {0, 10}, false},
               {{0, 0}, {10, 0}, false},
               {{INFINITY, 0}, {10, 10}, false},
               {{NAN, 0}, {10, 10}, false}};
  for (const auto& c : cases) {
    fx.ax.put(e, "AXPosition", c.p);
    fx.ax.put(e, "AXSize", c.s);
    EXPECT_EQ(executor.rect(e).has_value(), c.valid) << c.p.x << "," << c.s.width << "x" << c.s.height;
  }
  // A number under an attribute that is read as text gives an empty string; it is not converted to
  // "3".
  fx.ax.put(e, "AXValue", 3.0);
  EXPECT_EQ(executor.string(e, "AXValue"), "");
  // The timeout bounds how long an unresponsive app can hold up a read of this element.
  EXPECT_DOUBLE_EQ(fx.ax.messagingTimeout(e), 0.15);
}

TEST_F(ScreenExecutorTest, VisibleWindowAndField) {
  // Covers x 200 to 300 and y 200 to 230. The covering rectangle used below, 150 to 350 on both
  // axes, encloses it completely.
  const Rect field(200, 200, 100, 30);
  struct Case {
    const char* name;
    std::vector<WindowListEntry> windows;
    Rect frame;
    // Without a field only the window itself has to be found, and covering windows are not
    // considered.
    std::optional<Rect> field;
    bool visible;
  };
  const WindowListEntry target{11, kAppPid, "Notes", 0, fx.windowFrame, 1.0};
  // The frame may differ from the listed one by less than 2 points: 1.9 on all four numbers
  // passes, 2 on x alone fails. The list runs front to back, so only entries ahead of the target
  // can cover the field. The field that sticks out ends at 1050 + 100 = 1150, past the window's
  // right edge at 1100.
  const Case cases[] = {
      {"within 1.9 points", {target}, Rect(101.9, 51.9, 1001.9, 801.9), field, true},
      {"2 points off", {target}, Rect(102, 50, 1000, 800), field, false},
      {"field sticks out", {target}, fx.windowFrame, Rect(1050, 200, 100, 30), false},
      {"half-transparent cover",
       {{5, 99, "Other", 0, Rect(150, 150, 200, 200), 0.5}, target},
       fx.windowFrame,
       field,
       false},
      {"near-invisible cover",
       {{5, 99, "Other", 0, Rect(150, 150, 200, 200), 0.01}, target},
       fx.windowFrame,
       field,
       true},
      {"own overlay never covers",
       {{5, kOwnPid, "Us", 0, Rect(0, 0, 2000, 2000), 1}, target},
       fx.windowFrame,
       field,
       true},
      {"cover ignored without field",
       {{5, 99, "Other", 0, Rect(150, 150, 200, 200), 1}, target},
       fx.windowFrame,
       std::nullopt,
       true},
      {"own other window covers",
       {{5, kAppPid, "Notes", 0, Rect(150, 150, 200, 200), 1}, target},
       fx.windowFrame,
       field,
       false},
      {"menus are ignored", {{5, 99, "Menu", 25, Rect(150, 150, 200, 200), 1}, target}, fx.windowFrame, field, true},
      {"window behind does not matter",
       {target, {5, 99, "Other", 0, Rect(150, 150, 200, 200), 1}},
       fx.windowFrame,
       field,
       true},
      {"not listed", {}, fx.windowFrame, std::nullopt, false},
  };
  for (const auto& c : cases) {
    fx.windows.setWindows(c.windows);
    EXPECT_EQ(executor.visible(c.frame, kAppPid, c.field), c.visible) << c.name;
  }
  // A window list that cannot be read counts as not visible, even for a frame that would match.
  fx.windows.setUnreadable(true);
  EXPECT_FALSE(executor.visible(fx.windowFrame, kAppPid, std::nullopt));
}

TEST_F(ScreenExecutorTest, SignatureFollowsStructureButNotSecretsOrBeyondItsBounds) {
  std::string base = executor.signature(fx.window);
  // Starting rfind at position 0 allows a match only there, which makes this a prefix test: the
  // walk begins with the window itself.
  EXPECT_EQ(base.rfind("AXWindow|Notes||-|-\n", 0), 0u) << base;

  // A secure field's typing changes nothing; its siblings still appear.
  AXElement secret = fx.ax.makeElement(kAppPid, "AXTextField", "Password");
  // The subrole is what marks the field as secure; its role is that of an ordinary text field.
  fx.ax.put(secret, "AXSubrole", std::string("AXSecureTextField"));
  fx.ax.setChildren(fx.window, {fx.toolbar, fx.field, fx.label, secret});
  std::string withSecret = executor.signature(fx.window);
  fx.ax.put(secret, "AXTitle", std::string("changed"));
  EXPECT_EQ(executor.signature(fx.window), withSecret);
  // Equal to the signature taken before the field was added, so a secure element contributes
  // nothing, not even a placeholder.
  EXPECT_EQ(withSecret, base);

  // Selection state and titles change it.
  fx.ax.put(fx.save, "AXSelected", true);
  std::string selected = executor.signature(fx.window);
  EXPECT_NE(selected, base);
  fx.ax.put(fx.save, "AXSelected", false);
  // Compared with the selected state and not with base, where the attribute was absent: an
  // explicit false need not print the same as a missing value.
  EXPECT_NE(executor.signature(fx.window), selected);

  // Only the first 25 children of an element are walked.
  std::vector<AXElement> many;
  // Titles run from b0 to b29, so b24 is the 25th child and b25 the first one past the limit. The
  // bars in the searches below make them match whole titles.
  for (int i = 0; i < 30; ++i)
    many.push_back(fx.ax.makeElement(kAppPid, "AXButton", std::to_string(i).insert(0, 1, 'b')));
  fx.ax.setChildren(fx.window, many);
  std::string wide = executor.signature(fx.window);
  EXPECT_NE(wide.find("|b24|"), std::string::npos);
  EXPECT_EQ(wide.find("|b25|"), std::string::npos);
}

TEST_F(ScreenExecutorTest, ProposalRefusals) {
  auto terminal = RunningApplication{5, "com.apple.Terminal", "Terminal"};
  fx.workspace.addRunningApplication(terminal);
  // The own process is listed as running so that its refusal below cannot be put down to an
  // unknown process id.
  fx.workspace.addRunningApplication({kOwnPid, "com.example.us", "Us"});
  // Even guide is refused for Terminal, so the exclusion depends on the app and not on the kind of
  // action.
  EXPECT_EQ(refusal(propose("guide", "Save", "", 5)), kR2);
  EXPECT_EQ(refusal(propose("click", "Save", "", kOwnPid)), kR2);
  EXPECT_EQ(refusal(propose("click", "Save", "", 0)), kR2);
  // Action names are case-sensitive: "Click" is an unknown action, not a click.
  EXPECT_EQ(refusal(propose("Click", "Save")),
            "This action is unavailable. Navigation requires an approved click on a real control.");
  // Surrounding blanks do not count, so a target made of spaces is the same as no name.
  EXPECT_EQ(refusal(propose("click", "   ")), kR8);
  EXPECT_EQ(refusal(propose("click", std::string(161, 'a'))), kR8);
  EXPECT_EQ(refusal(propose("click", "Status")), kR9);  // static text offers no press
  // Only click demands a pressable control; guide accepts plain text as its target.
  EXPECT_EQ(refusal(propose("guide", "Status")), "(accepted)");
  EXPECT_EQ(refusal(propose("click", "Sav")), kR9);  // never by prefix

  // A disabled control is still found by its name, so the refusal speaks of its state and not of a
  // missing match.
  fx.ax.put(fx.cancel, "AXEnabled", false);
  EXPECT_EQ(refusal(propose("guide", "Cancel")), kR11);
  // The other app's window is listed first and therefore lies in front. It spans x 140 to 240 and
  // y 70 to 110, which encloses Save at 150 to 210 and 80 to 104.
  fx.windows.setWindows({{5, 99, "Other", 0, Rect(140, 70, 100, 40), 1}, {11, kAppPid, "Notes", 0, fx.windowFrame, 1}});
  EXPECT_EQ(refusal(propose("click", "Save")), kR11);  // covered by another app

  fx.permissions.screenGranted = false;
  EXPECT_EQ(refusal(propose("click", "Save")),
            "Enable Accessibility and Screen Recording before reviewing a screen action. No permission was requested "
            "automatically.");
  EXPECT_EQ(fx.permissions.screenRequests, 0);
}

TEST_F(ScreenExecutorTest, ControlSearchIsExactAndUnique) {
  AXElement saveAs = fx.button("Save as", {300, 80, 60, 24});
  // With an empty title the description serves as the label, and "cafe" finds it because case and
  // accents are ignored.
  AXElement cafe = fx.button("", {380, 80, 60, 24});
  fx.ax.put(cafe, "AXDescription", std::string("Caf\u00E9"));
  fx.ax.setChildren(fx.toolbar, {fx.save, saveAs, fx.cancel, cafe});
  // Blanks and line breaks around the name are trimmed, and the proposal keeps the trimmed form.
  // "Save as" does not make the name ambiguous, since the whole label has to match.
  auto save = propose("click", "  Save\n");
  ASSERT_TRUE(save.ok()) << refusal(save);
  EXPECT_TRUE((*save)->fields().element == fx.save);
  EXPECT_EQ((*save)->target(), "Save");
  // A click carries no expected text and no selection; these belong to drafts.
  EXPECT_FALSE((*save)->fields().expectedValue);
  EXPECT_FALSE((*save)->fields().beforeSelection);
  EXPECT_TRUE(propose("click", "cafe").ok());

  // Differs from "Save" only in case, so both match and the executor must refuse to choose.
  AXElement lower = fx.button("save", {450, 80, 60, 24});
  fx.ax.setChildren(fx.toolbar, {fx.save, lower});
  EXPECT_EQ(refusal(propose("click", "Save")), "More than one control has that name. Clarify which one you mean.");

  AXElement thin = fx.button("Thin", {450, 80, 1, 24});
  // Runs from x 1090 to 1150 and so crosses the window's right edge at 1100.
  AXElement outside = fx.button("Outside", {1090, 80, 60, 24});
  fx.ax.setChildren(fx.toolbar, {thin, outside});
  EXPECT_EQ(refusal(propose("click", "Thin")), kR9);
  EXPECT_EQ(refusal(propose("click", "Outside")), kR9);

  // The 241st element of the walk is never reached.
  std::vector<AXElement> filler;
  for (int i = 0; i < 48; ++i) filler.push_back(fx.ax.makeElement(kAppPid, "AXGroup"));
  std::vector<AXElement> groups;
  // The five groups share the same 48 filler elements, so the total below relies on a repeated
  // element being counted at each visit.
  for (int i = 0; i < 5; ++i) {
    groups.push_back(fx.ax.makeElement(kAppPid, "AXGroup"));
    fx.ax.setChildren(groups.back(), filler);
  }
  AXElement deep = fx.button("Deep", {600, 80, 60, 24});
  // Deep goes last in the last group, so 246 visits come before it whether the walk goes by depth
  // or by breadth. The lambda extends a copy and leaves filler unchanged.
  fx.ax.setChildren(groups.back(), [&] {
    auto v = filler;
    v.push_back(deep);
    return v;
  }());
  fx.ax.setChildren(fx.window, groups);
  EXPECT_EQ(refusal(propose("click", "Deep")), kR9);  // 1 + 5 + 5 x 48 = 246 > 240
}

TEST_F(ScreenExecutorTest, DraftProposals) {
  // An empty target means whichever field has the focus, and the proposal then takes that field's
  // title as its target.
  auto ok = propose("insert_draft", "", "DRAFT");
  ASSERT_TRUE(ok.ok()) << refusal(ok);
  EXPECT_EQ((*ok)->target(), "Subject");
  EXPECT_EQ((*ok)->fields().expectedValue, "HelDRAFTrld");
  EXPECT_EQ((*ok)->fields().beforeValue, "Hello world");
  // Unlike the name of a control to click, a draft's target is not trimmed, so the trailing space
  // breaks the match.
  EXPECT_EQ(refusal(propose("insert_draft", "Subject ", "x")),
            "The focused field does not have that exact label. Focus the intended field or clarify the target.");
  // The lower-case label passes the label check, so it is the empty draft that causes this
  // refusal.
  EXPECT_EQ(refusal(propose("insert_draft", "subject", "")),
            "This field cannot safely accept the reviewed draft. Nothing was inserted.");
  // Storing nullopt takes the title away, which leaves a generic name for the proposal to show.
  fx.ax.put(fx.field, "AXTitle", std::nullopt);
  EXPECT_EQ(propose("insert_draft", "", "x").value()->target(), "Focused text field");
  // A search field also has a subrole but still accepts drafts; the secure subrole is the one that
  // rules a field out.
  fx.ax.put(fx.field, "AXSubrole", std::string("AXSearchField"));
  EXPECT_TRUE(propose("insert_draft", "", "x").ok());
  fx.ax.put(fx.field, "AXSubrole", std::string("AXSecureTextField"));
  EXPECT_EQ(refusal(propose("insert_draft", "", "x")), kR5);
}

TEST_F(ScreenExecutorTest, ExecuteInsertVerifiesByReadback) {
  auto p = propose("insert_draft", "Subject", "DRAFT").valueOr(nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(run(p).first, "verified");
  EXPECT_EQ(fx.ax.copyAttributeAs<std::string>(fx.field, "AXValue"), "HelDRAFTrld");

  // A field that trims what it is given reads back otherwise.
  fx.ax.put(fx.field, "AXValue", std::string("Hello world"));
  auto trimmed = propose("insert_draft", "", "  x  ").valueOr(nullptr);
  ASSERT_TRUE(trimmed);
  // The hook reports success but stores the text without the draft's blanks, so a successful write
  // alone must not count as verified. It stays installed for the next case, where an unwanted
  // write would show up as "Helxrld".
  fx.ax.onSet([&](const AXElement& e, std::string_view, const AXValue&) {
    fx.ax.put(e, "AXValue", std::string("Helxrld"));
    return AXError::success;
  });
  EXPECT_EQ(run(trimmed).first, "unverified");

  // The caret moved since the proposal: nothing is written.
  fx.ax.put(fx.field, "AXValue", std::string("Hello world"));
  auto moved = propose("insert_draft", "", "x").valueOr(nullptr);
  fx.ax.put(fx.field, "AXSelectedTextRange", AXTextRange{0, 0});
  const Outcome changed{"rejected", "The focused field, selection, or its text changed. Nothing was inserted."};
  EXPECT_EQ(run(moved), changed);
  EXPECT_EQ(fx.ax.copyAttributeAs<std::string>(fx.field, "AXValue"), "Hello world");
}

TEST_F(ScreenExecutorTest, ExecuteRefusalsAndPressOutcomes) {
  // Each case needs its own proposal, taken after the previous case's changes, so that only the
  // change under test can invalidate it.
  auto fresh = [&] { return propose("click", "Save").valueOr(nullptr); };

  auto cancelled = fresh();
  cancelled->cancelled = true;
  EXPECT_EQ(run(cancelled), (Outcome{"rejected", kExpired}));

  auto old = fresh();
  fx.clock.advance(30);
  // The age limit is inclusive. "unverified" is the good outcome here: the press went through, but
  // the fake shows no effect that would confirm it.
  EXPECT_EQ(run(old).first, "unverified");  // exactly 30 s old (0.5 s of the run is after the check)
  auto older = fresh();
  fx.clock.advance(30.01);
  EXPECT_EQ(run(older), (Outcome{"rejected", kExpired}));

  auto moved = fresh();
  // A shift of a single point is enough to void the approval.
  fx.place(fx.save, {151, 80, 60, 24});
  EXPECT_EQ(run(moved).second, kExpired);
  fx.place(fx.save, {150, 80, 60, 24});

  auto restructured = fresh();
  // Cancel is not the target, but titles are part of the window's signature, so renaming it voids
  // the proposal for Save. The title can stay changed, because later proposals are made from the
  // new state.
  fx.ax.put(fx.cancel, "AXTitle", std::string("Discard"));
  EXPECT_EQ(run(restructured).second, kExpired);

  auto unfocused = fresh();
  AXElement other = fx.ax.makeElement(kAppPid, "AXWindow", "Other");
  fx.ax.put(fx.app, "AXFocusedWindow", other);
  EXPECT_EQ(run(unfocused).second, "The focused app window changed. Review a new proposal.");
  fx.ax.put(fx.app, "AXFocusedWindow", fx.window);

  // Only the proposal that was exactly 30 seconds old reached the button; the five rejected ones
  // must not have pressed anything.
  ASSERT_EQ(fx.ax.performed().size(), 1u);

  auto refused = fresh();
  fx.ax.onAction([](const AXElement&, std::string_view) { return AXError::cannotComplete; });
  EXPECT_EQ(run(refused).second, "macOS rejected the press. Its effect was not verified.");
  fx.ax.onAction(nullptr);

  // Calls execute directly because run() would advance the clock before the flag could be set.
  // Cancelling once execution has begun gives "cancelled", whereas a proposal cancelled beforehand
  // is "rejected".
  auto late = fresh();
  std::string status;
  executor.execute(late, [&](const std::string& s, const std::string&) { status = s; });
  late->cancelled = true;
  fx.clock.advance(0.3);
  EXPECT_EQ(status, "cancelled");
}

TEST_F(ScreenExecutorTest, TargetStillMatchesTracksPlaceAndLabel) {
  auto p = propose("guide", "Save").valueOr(nullptr);
  ASSERT_TRUE(p);
  EXPECT_TRUE(executor.targetStillMatches(*p));
  fx.ax.put(fx.save, "AXHidden", true);
  EXPECT_FALSE(executor.targetStillMatches(*p));
  fx.ax.put(fx.save, "AXHidden", false);
  fx.ax.put(fx.save, "AXTitle", std::string("Saved"));
  EXPECT_FALSE(executor.targetStillMatches(*p));
  // The title still reads "Saved", so one matching label, here the description, is enough, and
  // case does not matter.
  fx.ax.put(fx.save, "AXDescription", std::string("save"));
  EXPECT_TRUE(executor.targetStillMatches(*p));
}

}  // namespace
}  // namespace qv
