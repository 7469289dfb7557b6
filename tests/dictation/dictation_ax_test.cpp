/*
 * Checks how dictated text reaches another application: directly through accessibility, or by a
 * paste that borrows the clipboard. The headless accessibility tree holds the fields, and a
 * handler given to onSet plays the part of the application that reacts to a change. The clipboard
 * is restored by a delayed task, so the paste test moves the manual clock to just before and then
 * onto that moment.
 */
#include "native/dictation/dictation_ax.h"

#include <gtest/gtest.h>

#include "native/platform/headless/headless_accessibility.h"
#include "native/platform/headless/headless_pasteboard.h"
#include "native/platform/headless/headless_synthetic_input.h"
#include "tests/support/manual_executor.h"

namespace qv {
namespace {

struct AXRig {
  ManualClock clock;
  ManualExecutor main{clock};
  HeadlessAccessibility ax;
  HeadlessPasteboard board;
  RecordingSyntheticInput input;
  // Declared last because it is built from the members above it.
  DictationAX dictationAX{{ax, board, input, main}};

  // A text field of another application that types at its caret (the end of its value).
  AXElement textField(int pid, const std::string& value) {
    AXElement field = ax.makeElement(pid, "AXTextField");
    ax.put(field, AXAttribute::value, AXValue(value));
    // A settable selected text is what makes an element count as editable in describe.
    ax.setSettable(field, AXAttribute::selectedText, true);
    return field;
  }
  void focus(const AXElement& element) { ax.put(ax.systemWideElement(), AXAttribute::focusedUIElement, element); }
};

TEST(DictationAX, FindsDescribesAndTypesIntoTheFocusedField) {
  AXRig rig;
  EXPECT_FALSE(rig.dictationAX.focusedElement());

  AXElement field = rig.textField(321, "Dear ");
  // Setting the selected text appends to the value, as typing at a caret at the end would. The
  // value must already be readable, because the result of the copy is dereferenced without a
  // check.
  rig.ax.onSet([&](const AXElement& e, std::string_view name, const AXValue& v) {
    if (name == AXAttribute::selectedText)
      rig.ax.put(e, AXAttribute::value,
                 AXValue(*rig.ax.copyAttributeAs<std::string>(e, AXAttribute::value) + std::get<std::string>(v)));
    return AXError::success;
  });
  rig.focus(field);
  AXElement focused = rig.dictationAX.focusedElement();
  ASSERT_TRUE(focused);
  EXPECT_TRUE(focused == field);
  // In order: process id, role, whether it is a password field, and whether it is editable.
  EXPECT_EQ(rig.dictationAX.describe(focused), (DictationFocus{321, "AXTextField", false, true}));
  EXPECT_TRUE(rig.dictationAX.insert("Sam,", focused));
  EXPECT_EQ(rig.ax.copyAttributeAs<std::string>(field, AXAttribute::value), "Dear Sam,");

  // A non-element focus value reads as no focus.
  rig.ax.put(rig.ax.systemWideElement(), AXAttribute::focusedUIElement, AXValue(std::string("nope")));
  EXPECT_FALSE(rig.dictationAX.focusedElement());
}

TEST(DictationAX, DescriptionsAndInsertionOutcomes) {
  AXRig rig;
  AXElement password = rig.ax.makeElement(5, "AXGroup");
  rig.ax.put(password, AXAttribute::subrole, AXValue(std::string(AXSubroleValue::secureTextField)));
  EXPECT_EQ(rig.dictationAX.describe(password), (DictationFocus{5, "AXGroup", true, false}));

  AXElement readOnly = rig.ax.makeElement(6, "AXStaticText");
  // The selected text can be read here but not set, and being readable is not enough to be
  // editable.
  rig.ax.put(readOnly, AXAttribute::selectedText, AXValue(std::string("x")));
  EXPECT_FALSE(rig.dictationAX.describe(readOnly).editable);
  EXPECT_FALSE(rig.dictationAX.insert("hi", readOnly));  // the set fails

  // Accepts the set, changes nothing: not typed.
  AXElement ignoring = rig.textField(7, "same");
  // insert does not rely on the success code alone: it needs the value to have changed, and "same"
  // stays as it was.
  rig.ax.onSet([](const AXElement&, std::string_view, const AXValue&) { return AXError::success; });
  EXPECT_FALSE(rig.dictationAX.insert("hi", ignoring));

  // Without a readable value, a successful set counts as typed.
  AXElement opaque = rig.ax.makeElement(8, "AXTextArea");
  rig.ax.setSettable(opaque, AXAttribute::selectedText, true);
  EXPECT_TRUE(rig.dictationAX.insert("hi", opaque));

  AXElement gone = rig.ax.makeElement(9, "AXTextField");
  rig.ax.failElement(gone, AXError::invalidElement);
  // An element that no longer answers still gives its process id, with an empty role and both
  // flags false.
  EXPECT_EQ(rig.dictationAX.describe(gone), (DictationFocus{9, "", false, false}));
}

TEST(DictationAX, PasteLeavesTheClipboardAsItWas) {
  AXRig rig;
  // Two items, one of them with two types and the other with binary data, so restoring just the
  // plain text would not be enough.
  const std::vector<PasteboardItem> rich = {
      PasteboardItem{{{"text/rtf", "{\\rtf1 hi}"}, {std::string(Pasteboard::plainTextType), "hi"}}},
      PasteboardItem{{{"image/png", std::string("\x89PNG", 4)}}}};
  rig.board.writeItems(rich);

  rig.dictationAX.paste("dictated words");
  EXPECT_EQ(rig.board.string(), "dictated words");
  const auto cmd = SyntheticFlag::command;
  // One press and one release of the same key, both with the command flag.
  EXPECT_EQ(rig.input.take(),
            (std::vector<RecordingSyntheticInput::Posted>{{std::nullopt, SyntheticEvent::key(9, true, cmd)},
                                                          {std::nullopt, SyntheticEvent::key(9, false, cmd)}}));
  // The dictated text must stay long enough for the other application to read it; the old contents
  // return at 0.6 seconds, not earlier.
  rig.clock.advance(0.59);
  EXPECT_EQ(rig.board.string(), "dictated words");
  rig.clock.advance(0.01);
  EXPECT_EQ(rig.board.items(), rich);

  // An empty clipboard stays empty: the dictated text does not linger.
  rig.board.clearContents();
  rig.dictationAX.paste("gone soon");
  rig.clock.advance(0.6);
  EXPECT_TRUE(rig.board.items().empty());

  // Something copied in between is kept.
  rig.dictationAX.paste("words");
  // The clipboard changes after the paste, so the delayed restore has to notice that and leave the
  // newer contents alone.
  rig.board.clearContents();
  rig.board.setString("copied meanwhile");
  rig.clock.advance(0.6);
  EXPECT_EQ(rig.board.string(), "copied meanwhile");
}

}  // namespace
}  // namespace qv
