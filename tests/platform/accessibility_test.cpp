/*
 * Checks the headless accessibility backend by planting elements, attribute values and faults in
 * it, then reading them back through the query calls. Each test builds its own
 * HeadlessAccessibility, so no trust setting, time-out or recorded action carries over to another
 * test. Within a test the order matters: faults, answer times and handlers stay in force for the
 * calls that follow until they are replaced. Reads report failure as an empty optional, while
 * writes and actions return an AXError.
 */
#include <gtest/gtest.h>

#include "native/platform/headless/headless_accessibility.h"

namespace qv {
namespace {

TEST(HeadlessAccessibility, ReadsTypedValuesAndEveryFailureIsAbsent) {
  HeadlessAccessibility ax;
  AXElement app = ax.applicationElement(42);
  AXElement window = ax.makeElement(42, AXRoleValue::window, "Inbox");
  ax.put(app, AXAttribute::focusedWindow, AXValue(window));
  ax.put(window, AXAttribute::position, AXValue(Point{10, 20}));

  auto w = ax.copyAttributeAs<AXElement>(app, AXAttribute::focusedWindow);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, window);
  // No put() set this title; it comes from the third argument of makeElement.
  EXPECT_EQ(ax.copyAttributeAs<std::string>(*w, AXAttribute::title), "Inbox");
  EXPECT_EQ(ax.copyAttributeAs<Point>(*w, AXAttribute::position), (Point{10, 20}));
  // Wrong kind, missing attribute, injected failure, vanished element, no trust.
  EXPECT_FALSE(ax.copyAttributeAs<std::string>(*w, AXAttribute::position));
  EXPECT_FALSE(ax.copyAttribute(*w, AXAttribute::url));
  // The fault is set through window but observed through *w, so it follows the element's identity
  // and not one particular reference.
  ax.failAttribute(window, AXAttribute::title, AXError::cannotComplete);
  EXPECT_FALSE(ax.copyAttribute(*w, AXAttribute::title));
  // Injecting success clears the fault, and the stored title becomes readable again.
  ax.failAttribute(window, AXAttribute::title, AXError::success);
  EXPECT_TRUE(ax.copyAttribute(*w, AXAttribute::title));
  ax.failElement(window, AXError::invalidElement);
  EXPECT_FALSE(ax.copyAttribute(*w, AXAttribute::title));
  ax.failElement(window, AXError::success);
  ax.setTrusted(false);
  EXPECT_FALSE(ax.copyAttribute(*w, AXAttribute::title));
  // The pid is still answered while trust is off, unlike the attribute read just before.
  EXPECT_EQ(ax.pid(*w), 42);
}

TEST(HeadlessAccessibility, IdentityAndPerReferenceTimeouts) {
  HeadlessAccessibility ax;
  AXElement a = ax.applicationElement(7);
  AXElement b = ax.applicationElement(7);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == ax.applicationElement(8));
  EXPECT_FALSE(a == AXElement());
  EXPECT_EQ(ax.setMessagingTimeout(a, 0.25), AXError::success);
  EXPECT_EQ(ax.messagingTimeout(a), 0.25);
  EXPECT_EQ(ax.messagingTimeout(b), 0);  // another reference keeps the default
  // A negative time-out is rejected with an error.
  EXPECT_EQ(ax.setMessagingTimeout(a, -1), AXError::illegalArgument);
}

TEST(HeadlessAccessibility, SlowApplicationChargesTimeAndTimesOut) {
  HeadlessAccessibility ax;
  double spent = 0;
  ax.setTimeSink([&](double s) { spent += s; });
  AXElement app = ax.applicationElement(5);
  ax.put(app, AXAttribute::title, AXValue(std::string("x")));
  ax.setAnswerTime(5, 0.1);
  ax.setMessagingTimeout(app, 0.25);
  EXPECT_TRUE(ax.copyAttribute(app, AXAttribute::title));
  EXPECT_DOUBLE_EQ(spent, 0.1);
  ax.setAnswerTime(5, 1.0);
  EXPECT_FALSE(ax.copyAttribute(app, AXAttribute::title));
  // An answer time of 1.0 exceeds the 0.25 limit, so the failed read is charged only the limit:
  // 0.1 + 0.25 = 0.35.
  EXPECT_DOUBLE_EQ(spent, 0.35);
  // The system-wide time-out is the default for references without their own.
  ax.setMessagingTimeout(ax.systemWideElement(), 2.0);
  // A fresh reference is needed here because app still carries its own 0.25; under the default of
  // 2.0 the 1.0 second answer arrives in time.
  EXPECT_TRUE(ax.copyAttribute(ax.applicationElement(5), AXAttribute::title));
  // The three attribute reads count, including the one that timed out; setting time-outs does not.
  EXPECT_EQ(ax.requestCount(), 3u);
}

TEST(HeadlessAccessibility, SetPerformAndHitTest) {
  HeadlessAccessibility ax;
  AXElement app = ax.applicationElement(9);
  AXElement field = ax.makeElement(9, AXRoleValue::textField);
  AXElement button = ax.makeElement(9, AXRoleValue::button, "Send");
  ax.setChildren(app, {field, button});
  ax.put(field, AXAttribute::position, AXValue(Point{0, 0}));
  ax.put(field, AXAttribute::size, AXValue(Size{100, 20}));
  ax.put(button, AXAttribute::position, AXValue(Point{0, 30}));
  ax.put(button, AXAttribute::size, AXValue(Size{50, 20}));

  EXPECT_FALSE(ax.isAttributeSettable(field, AXAttribute::value));
  EXPECT_EQ(ax.setAttribute(field, AXAttribute::value, AXValue(std::string("hi"))), AXError::attributeUnsupported);
  ax.setSettable(field, AXAttribute::value, true);
  EXPECT_TRUE(ax.isAttributeSettable(field, AXAttribute::value));
  EXPECT_EQ(ax.setAttribute(field, AXAttribute::value, AXValue(std::string("hi"))), AXError::success);
  EXPECT_EQ(ax.copyAttributeAs<std::string>(field, AXAttribute::value), "hi");
  ax.onSet([](const AXElement&, std::string_view, const AXValue&) { return AXError::success; });  // ignores writes
  ax.setAttribute(field, AXAttribute::value, AXValue(std::string("changed")));
  // The handler reported success but stored nothing, so the old value remains: a successful write
  // does not prove that the value changed.
  EXPECT_EQ(ax.copyAttributeAs<std::string>(field, AXAttribute::value), "hi");

  EXPECT_EQ(ax.performAction(button, AXAction::press), AXError::actionUnsupported);
  ax.setActions(button, {"AXPress"});
  EXPECT_EQ(ax.actionNames(button), (std::vector<std::string>{"AXPress"}));
  EXPECT_EQ(ax.performAction(button, AXAction::press), AXError::success);
  // The earlier unsupported press left no record. Asserting the size also guards the index below.
  ASSERT_EQ(ax.performed().size(), 1u);
  EXPECT_EQ(ax.performed()[0].element, button);

  // The button covers y from 30 to 50 and the field y from 0 to 20, so (10, 35) can only hit the
  // button.
  EXPECT_EQ(ax.elementAtPosition(app, {10, 35}), button);
  EXPECT_EQ(ax.elementAtPosition(ax.systemWideElement(), {10, 5}), field);
  EXPECT_FALSE(ax.elementAtPosition(app, {200, 200}));
}

TEST(HeadlessAccessibility, TrustRequest) {
  HeadlessAccessibility ax;
  ax.setTrusted(false);
  EXPECT_FALSE(ax.requestTrust());
  ax.setGrantsTrustWhenAsked(true);
  EXPECT_TRUE(ax.requestTrust());
  EXPECT_TRUE(ax.isTrusted());
  // The refused request counts as well as the granted one.
  EXPECT_EQ(ax.trustRequests(), 2);
}

}  // namespace
}  // namespace qv
