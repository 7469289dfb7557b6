#pragma once
// A scripted accessibility tree, one per process id.
//
// Tests make elements, give them attributes, children, settable flags and actions, inject
// failures, and set how long each application takes to answer. Every request charges the
// time it takes (the answer time, cut at the reference's messaging time-out) to a time sink,
// so a caller's time budget can be tested on virtual time; an application slower than the
// time-out fails the request with cannotComplete. Element values are handed out as fresh
// references, as the system does, so a time-out set on one reference binds only that one.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native/platform/accessibility.h"

namespace qv {

class HeadlessAccessibility final : public Accessibility {
 public:
  // The system's own messaging time-out when none is set.
  static constexpr double defaultMessagingTimeout = 6.0;

  HeadlessAccessibility();

  // Accessibility
  bool isTrusted() const override { return trusted_; }
  bool requestTrust() override;
  AXElement applicationElement(int pid) override;
  AXElement systemWideElement() override;
  AXError setMessagingTimeout(const AXElement& element, double seconds) override;
  std::optional<AXValue> copyAttribute(const AXElement& element, std::string_view name) override;
  bool isAttributeSettable(const AXElement& element, std::string_view name) override;
  AXError setAttribute(const AXElement& element, std::string_view name, const AXValue& value) override;
  std::optional<std::vector<std::string>> actionNames(const AXElement& element) override;
  AXError performAction(const AXElement& element, std::string_view action) override;
  std::optional<AXElement> elementAtPosition(const AXElement& root, Point position) override;
  std::optional<int> pid(const AXElement& element) override;

  // --- Scripting ---
  void setTrusted(bool trusted) { trusted_ = trusted; }
  // Whether the user grants trust when asked.
  void setGrantsTrustWhenAsked(bool grants) { grantsWhenAsked_ = grants; }

  // A new element belonging to the process.
  AXElement makeElement(int pid);
  // Shorthands that make an element with these attributes (role, and title when not empty).
  AXElement makeElement(int pid, std::string_view role, std::string_view title = {});

  // Sets (or with nullopt removes) an attribute value as the application reports it.
  void put(const AXElement& element, std::string_view name, std::optional<AXValue> value);
  void setChildren(const AXElement& element, std::vector<AXElement> children);
  void setSettable(const AXElement& element, std::string_view name, bool settable);
  void setActions(const AXElement& element, std::vector<std::string> actions);
  // Every request for this attribute of the element fails with `error` (success clears it).
  void failAttribute(const AXElement& element, std::string_view name, AXError error);
  // Every request to the element fails with `error` (success clears it); invalidElement
  // models an element that went away.
  void failElement(const AXElement& element, AXError error);
  // elementAtPosition finds the deepest element whose "AXPosition" and "AXSize" hold the
  // point, taking children front to back; on the system-wide element it asks applications in
  // the order their application elements were first made.

  // How long the process takes to answer each request (0 by default).
  void setAnswerTime(int pid, double seconds);
  // Receives the time each request takes.
  void setTimeSink(std::function<void(double seconds)> sink) { timeSink_ = std::move(sink); }

  // Called for a set of a settable attribute instead of storing the value; its result is
  // the set's result. Lets a test model an application that ignores or alters a write.
  using SetHook = std::function<AXError(const AXElement&, std::string_view name, const AXValue&)>;
  void onSet(SetHook hook) { setHook_ = std::move(hook); }
  // Called for an action the element lists; its result is the action's result.
  using ActionHook = std::function<AXError(const AXElement&, std::string_view action)>;
  void onAction(ActionHook hook) { actionHook_ = std::move(hook); }

  // --- Inspection ---
  struct Request {
    int pid = 0;
    std::string what;  // attribute or action name; "" for others
  };
  const std::vector<Request>& requests() const { return requests_; }
  size_t requestCount() const { return requests_.size(); }
  // The time-out set on this reference (0 when none).
  double messagingTimeout(const AXElement& element) const;
  struct Performed {
    AXElement element;
    std::string action;
  };
  const std::vector<Performed>& performed() const { return performed_; }
  int trustRequests() const { return trustRequests_; }

 private:
  struct Node {
    int pid = 0;
    std::map<std::string, AXValue, std::less<>> attributes;
    std::map<std::string, AXError, std::less<>> failures;
    std::set<std::string, std::less<>> settable;
    std::optional<std::vector<std::string>> actions;
    AXError failure = AXError::success;
  };
  static constexpr uint64_t systemWideNode = 1;

  AXElement handle(uint64_t node, int pid);
  uint64_t nodeOf(const AXElement& element) const;
  Node* find(const AXElement& element);
  // Charges the request's time; returns the failure it meets before reaching the
  // attribute, or success.
  AXError begin(const AXElement& element, std::string_view what, Node*& node);
  AXValue exported(const AXValue& value);
  std::optional<AXElement> hitTest(const AXElement& element, Point p, int depth);

  bool trusted_ = true;
  bool grantsWhenAsked_ = false;
  int trustRequests_ = 0;
  double systemTimeout_ = 0;
  uint64_t nextNode_ = 2;
  std::map<uint64_t, Node> nodes_;
  std::map<int, uint64_t> applications_;
  std::vector<int> appOrder_;  // first made first: the system-wide hit test goes front to back
  std::map<int, double> answerTimes_;
  std::function<void(double)> timeSink_;
  SetHook setHook_;
  ActionHook actionHook_;
  std::vector<Request> requests_;
  std::vector<Performed> performed_;
};

}  // namespace qv
