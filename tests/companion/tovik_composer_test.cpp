/*
 * Tests the composer's text panel: where its frame goes on a screen, and what opening, submitting,
 * cancelling and losing focus do to it. ComposerRig wires a composer to headless windows and one
 * screen, and its onSubmit callback records the text and answers with a flag the test can flip.
 * The second test is one long sequence on one rig, so its steps depend on the open state, field
 * text and submission count left by earlier ones.
 */
#include "native/companion/tovik_composer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/platform/headless/headless_screens.h"
#include "native/platform/headless/headless_windows.h"
#include "tests/support/companion_test_access.h"

namespace qv {
namespace {

TEST(TovikComposerGeometry, UnderTheNotchOrBesideThePointer) {
  // Under a notch the pointer does not matter: the panel is centred, (1512 - 440) / 2 = 536, and
  // its top edge, 889 + 52 = 941, sits 8 below the visible top.
  Rect notched(0, 0, 1512, 982), notchedVisible(0, 0, 1512, 949);
  for (Point p : {Point{10, 10}, Point{1500, 900}})
    EXPECT_EQ(TovikComposerGeometry::frame(notched, notchedVisible, true, p), Rect(536, 889, 440, 52));
  Rect plain(0, 0, 1920, 1080), plainVisible(0, 0, 1920, 1055);
  // The gap to the pointer is 18 both ways; y grows upwards, so below means 500 - 18 - 52 = 430.
  EXPECT_EQ(TovikComposerGeometry::frame(plain, plainVisible, false, {100, 500}), Rect(118, 430, 440, 52));
  // Neither side has room, so both flip: the right edge lands at 1800 - 18 = 1782 and the bottom
  // edge at 20 + 18 = 38.
  EXPECT_EQ(TovikComposerGeometry::frame(plain, plainVisible, false, {1800, 20}), Rect(1342, 38, 440, 52));
  // A narrow area shrinks the panel to leave 8 on both sides: 300 - 16 = 284.
  EXPECT_EQ(TovikComposerGeometry::frame(plain, Rect(0, 0, 300, 1055), false, {100, 500}).width(), 284);
}

struct ComposerRig {
  HeadlessWindowSystem windows;
  HeadlessScreens screens;
  TovikComposer composer{{windows, &screens}};
  std::vector<std::string> submitted;
  // Returned from onSubmit; false makes the composer open again with the text.
  bool taken = true;

  ComposerRig() {
    ScreenInfo s;
    s.frame = Rect(0, 0, 1920, 1080);
    s.visibleFrame = Rect(0, 0, 1920, 1055);
    screens.setScreens({s});
    screens.setPointer({100, 500});
    composer.onSubmit = [this](const std::string& text) {
      EXPECT_FALSE(composer.isOpen());  // closed before the text goes out
      submitted.push_back(text);
      return taken;
    };
  }
};

TEST(TovikComposer, SubmitsTrimmedTextClosesOnEscapeAndFocusLoss) {
  ComposerRig rig;
  EXPECT_FALSE(rig.composer.isOpen());
  EXPECT_EQ(rig.composer.windowID(), std::nullopt);

  rig.composer.open("Ask Ada", "gold");
  ASSERT_TRUE(rig.composer.isOpen());
  EXPECT_TRUE(TovikComposerTestAccess::panel(rig.composer)->isKeyWindow());
  EXPECT_EQ(TovikComposerTestAccess::panel(rig.composer)->frame(), Rect(118, 430, 440, 52));
  EXPECT_EQ(TovikComposerTestAccess::avatar(rig.composer)->colorID(), "gold");
  TovikComposerField& field = *TovikComposerTestAccess::field(rig.composer);
  EXPECT_EQ(field.placeholder, "Ask Ada");

  field.text = " \n  \t";
  // Return on blank text is consumed (true) yet submits nothing, while a command the composer does
  // not handle returns false.
  EXPECT_TRUE(field.onCommand("insertNewline:"));
  EXPECT_TRUE(rig.composer.isOpen());
  EXPECT_TRUE(rig.submitted.empty());
  EXPECT_FALSE(field.onCommand("deleteBackward:"));

  field.text = "  what is this?\n";
  field.onCommand("insertNewline:");
  EXPECT_EQ(rig.submitted, (std::vector<std::string>{"what is this?"}));

  // A question that was not taken comes back as it was typed.
  rig.composer.open("Ask Ada", "purple");
  rig.taken = false;
  field.text = " refused ";
  field.onCommand("insertNewline:");
  // The callback records before it answers, so a refused text counts as a submission too.
  EXPECT_EQ(rig.submitted.back(), "refused");
  EXPECT_TRUE(rig.composer.isOpen());
  EXPECT_TRUE(TovikComposerTestAccess::panel(rig.composer)->isKeyWindow());
  EXPECT_EQ(TovikComposerTestAccess::panel(rig.composer)->frame(), Rect(118, 430, 440, 52));
  EXPECT_EQ(field.text, " refused ");
  rig.taken = true;

  field.text = std::string(5000, 'x');
  field.onCommand("insertNewline:");
  EXPECT_EQ(rig.submitted.back().size(), 4000u);

  rig.composer.open("Ask Ada", "purple");
  field.text = "draft";
  field.onCommand("cancelOperation:");
  EXPECT_FALSE(rig.composer.isOpen());
  // Three so far: the question, the refused text and the one cut to 4000; the cancelled draft adds
  // none.
  EXPECT_EQ(rig.submitted.size(), 3u);
  rig.composer.open("Ask Bo", "purple");
  // The same field object serves the next opening, so the cancelled draft must have been cleared
  // from it.
  EXPECT_EQ(field.text, "");
  EXPECT_EQ(field.placeholder, "Ask Bo");

  TovikComposerTestAccess::panel(rig.composer)->resignKey();  // another window took the focus
  EXPECT_FALSE(rig.composer.isOpen());

  // No screen at all: nothing shows.
  rig.screens.setScreens({});
  rig.composer.open("Ask Ada", "purple");
  EXPECT_FALSE(rig.composer.isOpen());
}

}  // namespace
}  // namespace qv
