/*
 * Exercises the companion's colour choice, cursor figure, freehand stroke and speech bubble with
 * headless windows and screens, so no real display is needed. Views are rendered into a Canvas and
 * sampled at .5 coordinates, the centres of pixels, to compare colours. Time in the bubble tests
 * comes from a ManualClock, so words appear and the bubble goes away only as a test advances it.
 * Order matters there: reduce motion, for example, is set before the transcript that should appear
 * at once. Test access helpers give the tests the panels, views and reveal state behind the
 * overlay and the bubble.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "native/base/json.h"
#include "native/companion/tovik_bubble.h"
#include "native/companion/tovik_palette.h"
#include "native/companion/tovik_stroke.h"
#include "native/platform/headless/headless_screens.h"
#include "native/platform/headless/headless_system_events.h"
#include "native/platform/headless/headless_windows.h"
#include "tests/support/companion_test_access.h"
#include "tests/support/manual_executor.h"

namespace qv {

namespace {

// Channels within one step of rounding.
void expectNear(Pixel p, int r, int g, int b, int a, int tolerance = 2) {
  EXPECT_NEAR(p.red, r, tolerance);
  EXPECT_NEAR(p.green, g, tolerance);
  EXPECT_NEAR(p.blue, b, tolerance);
  EXPECT_NEAR(p.alpha, a, tolerance);
}

class MapColorStorage final : public TovikColorStorage {
 public:
  std::optional<std::string> string(std::string_view key) const override {
    auto it = values.find(std::string(key));
    // The type is tested before the conversion, so a stored number or object reads as absent, just
    // like a missing key.
    if (it == values.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
  }
  void set(std::optional<Json> value, std::string_view key) override {
    // An absent value leaves the map as it was; it does not erase the key.
    if (value) values[std::string(key)] = *value;
  }
  std::map<std::string, Json> values;
};

// ---- Palette and pointer ----

TEST(TovikPalette, NormalizesIdsAndStoresOnlyPaletteColours) {
  EXPECT_EQ(TovikPalette::normalized(std::nullopt), "purple");
  EXPECT_EQ(TovikPalette::normalized("teal"), "purple");
  EXPECT_EQ(TovikPalette::normalized("gold"), "gold");
  // Channels run from 0 to 1, so this is 255, 168, 149 in bytes, the same numbers the cursor test
  // expects from rendered pixels.
  EXPECT_EQ(TovikPalette::color("coral"), (Color{1.0, 168 / 255.0, 149 / 255.0, 1}));
  EXPECT_EQ(TovikPalette::color("nope"), TovikPalette::color("purple"));

  auto storage = std::make_shared<MapColorStorage>();
  TovikColorPreference preference(storage);
  EXPECT_EQ(preference.colorID(), "purple");
  EXPECT_TRUE(preference.select("mint"));
  EXPECT_EQ(storage->values["TovikColor"], "mint");
  EXPECT_EQ(preference.colorID(), "mint");
  // A refused id must not touch the storage: the earlier choice, mint, has to survive.
  EXPECT_FALSE(preference.select("teal"));
  EXPECT_EQ(storage->values["TovikColor"], "mint");

  // Stored values that name no palette colour read as the default.
  for (Json stored : {Json("MINT"), Json(""), Json(3), Json::object()}) {
    SCOPED_TRACE(stored.dump());
    // Written straight into the map because select would refuse these. The number and the object
    // are already turned into nullopt by MapColorStorage, while "MINT" arrives as a string and
    // shows that ids are matched with their case.
    storage->values["TovikColor"] = stored;
    EXPECT_EQ(preference.colorID(), "purple");
  }
}

TEST(TovikCursorView, DrawsTheFigureInItsColourAndTheBadgeOfTheStatus) {
  TovikCursorView view(Rect(0, 0, 80, 48));
  view.setColorID("coral");
  view.setStatus("speaking");
  Canvas canvas = view.render();
  expectNear(canvas.pixelAt({12.5, 35.5}), 255, 168, 149, 255);  // inside the arrow
  expectNear(canvas.pixelAt({15.5, 28.5}), 33, 33, 33, 255);     // an eye
  expectNear(canvas.pixelAt({60.5, 26.5}), 255, 168, 149, 255);  // the stop square
  expectNear(canvas.pixelAt({49.5, 26.5}), 26, 26, 26, 235);     // the badge

  // Idle draws no badge; the half-size avatar never does.
  view.setStatus("ready");
  // The same point held the stop square above, so zero alpha means that the whole badge is gone,
  // not just its symbol.
  EXPECT_EQ(view.render().pixelAt({60.5, 26.5}).alpha, 0);
  TovikCursorView avatar(Rect(0, 0, 22, 24));
  // The drawing space is twice the frame in both directions, which scales the figure by one half.
  avatar.setDrawingBounds(Rect(0, 0, 44, 48));
  avatar.setStatus("speaking");
  EXPECT_EQ(avatar.render().pixelAt({21.5, 12.5}).alpha, 0);

  // Still bars with reduced motion: a phase change does not redraw.
  view.setStatus("listening");
  view.setReduceMotion(true);
  // Rendering first clears the redraw request left by the setters, so the check after setPhase
  // sees the effect of the phase alone.
  view.render();
  view.setPhase(3);
  EXPECT_FALSE(view.needsDisplay());
  view.setReduceMotion(false);
  view.setPhase(4);
  EXPECT_TRUE(view.needsDisplay());
}

// ---- Stroke ----

TEST(TovikStroke, SamplesStepsOfTwoPointsOrMore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<Point> samples;
    std::vector<Point> points;
    double travelled;
  };
  // In the first case (1, 1) is about 1.41 from the origin and is dropped. The next distance is
  // measured from the last kept point, so (3, 0) adds 3, not the length of the detour. A step of
  // exactly 2 is kept, and samples with a NaN or infinite coordinate change neither the points nor
  // the length.
  std::vector<Case> cases = {
      {{{0, 0}, {1, 1}, {3, 0}}, {{0, 0}, {3, 0}}, 3},
      {{{0, 0}, {2, 0}}, {{0, 0}, {2, 0}}, 2},
      {{{0, 0}, {nan, 4}, {5, INFINITY}}, {{0, 0}}, 0},
  };
  for (const auto& c : cases) {
    TovikStroke s;
    for (Point p : c.samples) s.add(p);
    EXPECT_EQ(s.points, c.points);
    EXPECT_DOUBLE_EQ(s.travelled, c.travelled);
  }

  // Five samples make four steps: 4 × 3 = 12 is just long enough to be visible, 4 × 2 = 8 is not.
  // A stroke that is not visible also converts to an empty list.
  TovikStroke three, two;
  for (int i = 0; i < 5; ++i) three.add({3.0 * i, 0}), two.add({2.0 * i, 0});
  EXPECT_TRUE(three.visible());
  EXPECT_FALSE(two.visible());
  EXPECT_TRUE(two.topLeft(900).empty());

  // The 4001 samples make 4000 steps of 2. The point list stops at 4000 entries, but the last step
  // still counts, giving 8000 where the stored points alone span 7998.
  TovikStroke full;
  for (int i = 0; i < 4001; ++i) full.add({2.0 * i, 0});
  EXPECT_EQ(full.points.size(), 4000u);
  EXPECT_DOUBLE_EQ(full.travelled, 8000);

  TovikStroke shared;
  for (Point p : {Point{100, 800}, Point{150, 700}}) shared.add(p);
  // Only y is flipped against the given height: 900 - 800 = 100 and 900 - 700 = 200.
  EXPECT_EQ(shared.topLeft(900), (std::vector<Point>{{100, 100}, {150, 200}}));
}

TEST(TovikStrokeOverlay, DrawsAcrossScreensAndRebuildsWhenTheyChange) {
  HeadlessWindowSystem windows;
  HeadlessScreens screens;
  ScreenInfo left, right;
  left.frame = Rect(0, 0, 200, 100);
  right.frame = Rect(200, 0, 200, 100);
  screens.setScreens({left, right});
  TovikStrokeOverlay overlay(windows, &screens);

  TovikStroke stroke;
  // Eleven samples from x = 150 to 250 cross the border between the screens at x = 200, so both
  // panels have something to draw.
  for (double x = 150; x <= 250; x += 10) stroke.add({x, 50});
  Color mint = TovikPalette::color("mint");
  overlay.show(stroke, mint);
  ASSERT_EQ(TovikStrokeOverlayTestAccess::panels(overlay).size(), 2u);
  // A copy of the list, so the old panels can still be compared and queried after the overlay has
  // built new ones.
  auto first = TovikStrokeOverlayTestAccess::panels(overlay);
  EXPECT_EQ(first[1]->frame(), right.frame);
  EXPECT_EQ(first[0]->level(), 26);
  EXPECT_TRUE(first[0]->ignoresMouseEvents());

  // Each panel draws the part on its screen: the colour on the line, the shadow beside it.
  for (size_t i = 0; i < 2; ++i) {
    auto* view = dynamic_cast<TovikStrokeView*>(first[i]->contentView());
    ASSERT_NE(view, nullptr);
    Canvas c = view->render();
    // Each view has its own origin: 190.5 on the left screen is global 190.5, while 10.5 on the
    // right screen is global 210.5. Both lie on the line.
    double x = i == 0 ? 190.5 : 10.5;
    expectNear(c.pixelAt({x, 50.5}), 139, 220, 193, 255);
    Pixel shadow = c.pixelAt({x, 52.5});  // beyond the colour, inside the shadow
    EXPECT_EQ(shadow.red, 0);
    expectNear(shadow, 0, 0, 0, 77, 3);
    // About ten points off the line, past the reach of the shadow.
    EXPECT_EQ(c.pixelAt({x, 60.5}).alpha, 0);
  }
  // Not the other end of the stroke: the path is left open.
  auto* leftView = dynamic_cast<TovikStrokeView*>(first[0]->contentView());
  EXPECT_EQ(leftView->render().pixelAt({100.5, 50.5}).alpha, 0);

  overlay.hide();
  EXPECT_FALSE(first[0]->isVisible());
  overlay.show(stroke, mint);
  EXPECT_EQ(TovikStrokeOverlayTestAccess::panels(overlay), first);  // same screens: same panels

  screens.setScreens({left});
  overlay.show(stroke, mint);
  ASSERT_EQ(TovikStrokeOverlayTestAccess::panels(overlay).size(), 1u);
  // Even the panel of the screen that stayed is replaced: a change in the screens rebuilds the
  // whole set, and the old panels must be off screen afterwards.
  EXPECT_NE(TovikStrokeOverlayTestAccess::panels(overlay)[0], first[0]);
  EXPECT_FALSE(first[1]->isVisible());

  // A stroke under 12 pt hides the overlay.
  TovikStroke tiny;
  tiny.add({0, 0});
  tiny.add({5, 0});
  overlay.show(tiny, mint);
  EXPECT_FALSE(TovikStrokeOverlayTestAccess::panels(overlay)[0]->isVisible());
}

// ---- Bubble ----

TEST(TovikReveal, CountsRevealsAndCutsWords) {
  TovikReveal r;
  // Words are separated by runs of whitespace, so the double space and the line break each count
  // as one gap.
  r.set("Hi  there\nfriend");
  EXPECT_EQ(r.words(), 3);
  // A cut keeps the original spacing between the shown words but leaves out the whitespace after
  // the last of them.
  std::vector<std::string> expected = {"", "Hi", "Hi  there", "Hi  there\nfriend"};
  for (int shown = 0; shown <= 3; ++shown) {
    r.shown = shown;
    EXPECT_EQ(r.visible(), expected[shown]);
  }

  // An unfinished word already counts as a word. The appended "ld." completes it without adding
  // one, so a count of 2 still shows the whole text.
  TovikReveal partial{"Hello wor", 2};
  EXPECT_EQ(partial.visible(), "Hello wor");
  partial.append("ld.");
  EXPECT_EQ(partial.visible(), "Hello world.");

  // A shorter text lowers the count from 4 to 2. When the text grows again the count stays at 2,
  // so the new word still has to be revealed.
  TovikReveal lowered{"one two three four", 4};
  lowered.set("one two");
  EXPECT_EQ(lowered.shown, 2);
  lowered.set("one two three");
  EXPECT_EQ(lowered.shown, 2);

  // The text is held to 1200 characters, whether it is set at once or grows by append.
  TovikReveal long_;
  long_.set(std::string(1300, 'a'));
  EXPECT_EQ(long_.text.size(), 1200u);
  long_.append(" more");
  EXPECT_EQ(long_.text.size(), 1200u);

  // The linger is 6 seconds plus 0.15 per word, at most 20. Fifty words give 6 + 7.5 = 13.5; 94
  // words would give 20.1 and are the first count to meet the cap.
  for (auto [words, linger] : std::vector<std::pair<int, double>>{{1, 6.15}, {50, 13.5}, {94, 20}, {200, 20}}) {
    std::string text;
    for (int i = 0; i < words; ++i) text += "w ";
    EXPECT_NEAR((TovikReveal{text, 0}.linger()), linger, 1e-9);
  }

  EXPECT_EQ(tovikCompanionMode("connecting"), TovikCompanionMode::thinking);
  // Statuses are matched with their case, and one that is not recognised falls back to idle.
  EXPECT_EQ(tovikCompanionMode("Speaking"), TovikCompanionMode::idle);
}

TEST(TovikBubbleGeometry, PlacesBesideThePointInsideTheVisibleArea) {
  Rect visible(0, 0, 1440, 875);
  // The normal place is 64 to the right of the point with the top edge 20 below it: x = 100 + 64 =
  // 164, and y = 500 - 20 - 60 = 420.
  EXPECT_EQ(TovikBubbleGeometry::frame({100, 500}, {200, 60}, visible), Rect(164, 420, 200, 60));
  // On the right the bubble would end at 1400 + 64 + 200 = 1664, past 1440. It moves to the left
  // with a gap of 24: 1400 - 24 - 200 = 1176.
  EXPECT_EQ(TovikBubbleGeometry::frame({1400, 500}, {200, 60}, visible), Rect(1176, 420, 200, 60));
  // Below the point y would be 40 - 80 = -40, so the bubble goes above it instead: 40 + 24 = 64.
  EXPECT_EQ(TovikBubbleGeometry::frame({100, 40}, {200, 60}, visible), Rect(164, 64, 200, 60));
  // A bubble wider than the area shrinks to leave a margin of 8 on both sides: 300 - 16 = 284.
  EXPECT_EQ(TovikBubbleGeometry::frame({0, 500}, {400, 60}, Rect(0, 0, 300, 875)), Rect(8, 420, 284, 60));
}

// Members are initialised in declaration order, so the clock must come before the executor, and
// the services before the bubble that is built from them.
struct BubbleRig {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessWindowSystem windows;
  HeadlessScreens screens;
  HeadlessSystemEvents events;
  TovikBubble bubble{{windows, main, &screens, &events}};
  Color tint = TovikPalette::color("purple");

  BubbleRig() {
    ScreenInfo s;
    s.frame = Rect(0, 0, 1440, 900);
    s.visibleFrame = Rect(0, 0, 1440, 875);
    screens.setScreens({s});
    // Far from the point passed to begin, so that a test can tell which of the two places the
    // bubble.
    screens.setPointer({700, 700});
  }
  void say(const std::string& text) { bubble.transcript(Json{{"role", "assistant"}, {"text", text}}, tint); }
};

TEST(TovikBubble, RevealsWordByWordThenLingersAndDismisses) {
  BubbleRig rig;
  rig.bubble.begin({100, 500});
  rig.bubble.transcript(Json{{"role", "user"}, {"text", "ignored"}}, rig.tint);
  rig.bubble.transcript(Json{{"text", "ignored"}}, rig.tint);
  // The panel is created on demand: neither begin nor a transcript without the assistant role
  // brings one up.
  EXPECT_EQ(TovikBubbleTestAccess::panel(rig.bubble), nullptr);

  rig.say("One two three");
  ASSERT_TRUE(rig.bubble.isVisible());
  // The first word appears at once; each further word takes 0.07 seconds.
  EXPECT_EQ(TovikBubbleTestAccess::reveal(rig.bubble).shown, 1);
  EXPECT_EQ(TovikBubbleTestAccess::label(rig.bubble)->text, "One");
  // Beside the place of the question, not the pointer.
  EXPECT_EQ(TovikBubbleTestAccess::panel(rig.bubble)->frame().x(), 164);
  EXPECT_EQ(TovikBubbleTestAccess::panel(rig.bubble)->frame().maxY(), 480);
  rig.clock.advance(0.07);
  EXPECT_EQ(TovikBubbleTestAccess::label(rig.bubble)->text, "One two");
  rig.clock.advance(0.07);
  EXPECT_TRUE(TovikBubbleTestAccess::reveal(rig.bubble).done());
  EXPECT_TRUE(TovikBubbleTestAccess::dismissalPending(rig.bubble));

  // Linger: 6 + 0.15 × 3 seconds after the last word; another quiet status does not postpone.
  rig.clock.advance(3);
  rig.bubble.status("idle", rig.tint);
  // Three of the 6.45 seconds have passed, so this stops 0.01 short of the dismissal. If the idle
  // status had restarted the wait, the bubble would still be visible after the next step.
  rig.clock.advance(6.45 - 3 - 0.01);
  EXPECT_TRUE(rig.bubble.isVisible());
  rig.clock.advance(0.02);
  EXPECT_FALSE(rig.bubble.isVisible());
  EXPECT_TRUE(TovikBubbleTestAccess::reveal(rig.bubble).text.empty());

  // Busy: no dismissal until the status quiets; reduce motion shows everything at once.
  rig.events.setReduceMotion(true);
  rig.bubble.status("thinking", rig.tint);
  rig.say("Four five six seven");
  EXPECT_TRUE(TovikBubbleTestAccess::reveal(rig.bubble).done());
  EXPECT_FALSE(TovikBubbleTestAccess::dismissalPending(rig.bubble));
  EXPECT_TRUE(TovikBubbleTestAccess::view(rig.bubble)->stopVisible());
  // Longer than the 20-second cap on the linger, so what keeps the bubble up is the busy status
  // and not a long wait.
  rig.clock.advance(30);
  EXPECT_TRUE(rig.bubble.isVisible());
  rig.bubble.status("idle", rig.tint);
  EXPECT_FALSE(TovikBubbleTestAccess::view(rig.bubble)->stopVisible());
  // The linger starts when the status turns quiet: four words give 6 + 0.15 × 4 = 6.6 seconds.
  rig.clock.advance(6.6 - 0.01);
  EXPECT_TRUE(rig.bubble.isVisible());
  rig.clock.advance(0.02);
  EXPECT_FALSE(rig.bubble.isVisible());
}

TEST(TovikBubble, ClicksStopOrDismissAndTheDrawingShowsTheStopButton) {
  BubbleRig rig;
  int stops = 0;
  rig.bubble.onStop = [&] { ++stops; };
  rig.bubble.status("speaking", rig.tint);
  rig.events.setReduceMotion(true);
  rig.say("Hello");
  TovikBubbleView* view = TovikBubbleTestAccess::view(rig.bubble);
  Rect frame = TovikBubbleTestAccess::panel(rig.bubble)->frame();
  EXPECT_EQ(frame.width(), 40 + 28 + 38);
  EXPECT_EQ(frame.height(), 44);
  // The circle starts 38 from the right edge and is 26 wide, leaving 12 beside it. With 9 above
  // and 9 below, it is centred in the height of 44.
  EXPECT_EQ(view->stopRect, Rect(frame.width() - 38, 9, 26, 26));

  Canvas c = view->render();
  expectNear(c.pixelAt({view->stopRect.midX(), view->stopRect.midY()}), 255, 255, 255, 255);
  // Just inside the left edge of the circle, clear of the white symbol in the middle. The purple
  // tint has more blue than green, which the grey body does not.
  Pixel ring = c.pixelAt({view->stopRect.minX() + 3.5, view->stopRect.midY()});  // the tinted circle
  EXPECT_GT(ring.blue, ring.green);
  expectNear(c.pixelAt({4.5, frame.height() - 20.5}), 20, 20, 20, 245);  // the dark body

  // Up to 4 pt outside the circle still stops; elsewhere dismisses.
  view->mouseDown(MouseEvent{{view->stopRect.maxX() + 3, view->stopRect.midY()}});
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(rig.bubble.isVisible());
  view->mouseDown(MouseEvent{{5, 5}});
  EXPECT_FALSE(rig.bubble.isVisible());

  // Not busy: the stop place dismisses.
  rig.say("Again");
  rig.bubble.status("idle", rig.tint);
  // The view from before the dismissal is used again, so this also relies on the bubble keeping
  // its view between messages.
  view->mouseDown(MouseEvent{{view->stopRect.midX(), view->stopRect.midY()}});
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(rig.bubble.isVisible());
}

}  // namespace
}  // namespace qv

// Text measurement loads fontconfig, whose process-wide cache lives until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
