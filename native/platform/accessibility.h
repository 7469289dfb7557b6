#pragma once
// Reading and driving other applications' user interface through their accessibility trees.
//
// Every request goes to another process and blocks until it answers or the element's
// messaging time-out passes, so callers set a time-out on the element first. Reads never
// fail loudly: a missing value, an unsupported attribute, a time-out, a vanished element or
// a missing trust all read as absent. Positions are global points with the origin at the
// top left of the primary display and y growing downwards. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/platform/geometry.h"

namespace qv {

// Names the system gives attributes, actions, roles and subroles.
namespace AXAttribute {
inline constexpr std::string_view focusedWindow = "AXFocusedWindow";
inline constexpr std::string_view focusedUIElement = "AXFocusedUIElement";
inline constexpr std::string_view menuBar = "AXMenuBar";
inline constexpr std::string_view children = "AXChildren";
inline constexpr std::string_view position = "AXPosition";
inline constexpr std::string_view size = "AXSize";
inline constexpr std::string_view role = "AXRole";
inline constexpr std::string_view subrole = "AXSubrole";
inline constexpr std::string_view title = "AXTitle";
inline constexpr std::string_view description = "AXDescription";
inline constexpr std::string_view value = "AXValue";
inline constexpr std::string_view selected = "AXSelected";
inline constexpr std::string_view expanded = "AXExpanded";
inline constexpr std::string_view enabled = "AXEnabled";
inline constexpr std::string_view hidden = "AXHidden";
inline constexpr std::string_view selectedTextRange = "AXSelectedTextRange";
inline constexpr std::string_view selectedText = "AXSelectedText";
inline constexpr std::string_view url = "AXURL";
}  // namespace AXAttribute

namespace AXAction {
inline constexpr std::string_view press = "AXPress";
}

namespace AXRoleValue {
inline constexpr std::string_view webArea = "AXWebArea";
inline constexpr std::string_view window = "AXWindow";
inline constexpr std::string_view textField = "AXTextField";
inline constexpr std::string_view button = "AXButton";
}  // namespace AXRoleValue

namespace AXSubroleValue {
inline constexpr std::string_view secureTextField = "AXSecureTextField";
}

// Result of the operations that report one.
enum class AXError {
  success,
  failure,
  illegalArgument,
  invalidElement,  // the element is gone
  attributeUnsupported,
  actionUnsupported,
  noValue,
  cannotComplete,  // the application did not answer within the time-out
  notImplemented,
  apiDisabled,  // this process is not trusted
};

// What an implementation keeps for one element reference. Two references may denote the
// same element; sameElement says so.
class AXElementRef {
 public:
  virtual ~AXElementRef() = default;
  virtual bool sameElement(const AXElementRef& other) const = 0;
};

// A retained reference to an element; null when default-constructed. Copies share the
// reference and so its messaging time-out. Equality is element identity: two references
// obtained separately compare equal when they denote the same element.
class AXElement {
 public:
  AXElement() = default;
  explicit AXElement(std::shared_ptr<AXElementRef> ref) : ref_(std::move(ref)) {}

  explicit operator bool() const { return ref_ != nullptr; }
  AXElementRef* ref() const { return ref_.get(); }

  friend bool operator==(const AXElement& a, const AXElement& b) {
    if (!a.ref_ || !b.ref_) return !a.ref_ && !b.ref_;
    return a.ref_ == b.ref_ || a.ref_->sameElement(*b.ref_);
  }

 private:
  std::shared_ptr<AXElementRef> ref_;
};

// A text range in UTF-16 code units.
struct AXTextRange {
  int64_t location = 0;
  int64_t length = 0;
  friend bool operator==(const AXTextRange&, const AXTextRange&) = default;
};

// A URL value, kept apart from strings because applications give either.
struct AXURL {
  std::string text;
  friend bool operator==(const AXURL&, const AXURL&) = default;
};

// The kinds of attribute values callers read. Point and Size are in accessibility
// coordinates (see above).
using AXValue =
    std::variant<std::string, bool, double, AXElement, std::vector<AXElement>, Point, Size, AXTextRange, AXURL>;

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the user has trusted this process; asks nothing.
  virtual bool isTrusted() const = 0;
  // Shows the system's request for trust (when not yet trusted) and returns the trust as it
  // stands right after asking.
  virtual bool requestTrust() = 0;

  // A new reference to the application element of a process (none for pid <= 0). Each call
  // gives a reference with the default time-out.
  virtual AXElement applicationElement(int pid) = 0;
  virtual AXElement systemWideElement() = 0;

  // Bounds every later request made through this reference. On the system-wide element it
  // sets the default for every reference without its own; 0 restores the system default.
  virtual AXError setMessagingTimeout(const AXElement& element, double seconds) = 0;

  // The attribute's value, or nothing on any failure. Element values come back as new
  // references with the default time-out.
  virtual std::optional<AXValue> copyAttribute(const AXElement& element, std::string_view name) = 0;
  // True only when the query succeeds and answers yes.
  virtual bool isAttributeSettable(const AXElement& element, std::string_view name) = 0;
  virtual AXError setAttribute(const AXElement& element, std::string_view name, const AXValue& value) = 0;
  virtual std::optional<std::vector<std::string>> actionNames(const AXElement& element) = 0;
  virtual AXError performAction(const AXElement& element, std::string_view action) = 0;

  // The deepest element at a position, asked of an application element or the system-wide
  // element.
  virtual std::optional<AXElement> elementAtPosition(const AXElement& root, Point position) = 0;
  virtual std::optional<int> pid(const AXElement& element) = 0;

  // copyAttribute with the value's kind checked: a value of another kind reads as absent.
  template <class T>
  std::optional<T> copyAttributeAs(const AXElement& element, std::string_view name) {
    auto v = copyAttribute(element, name);
    if (!v) return std::nullopt;
    if (T* t = std::get_if<T>(&*v)) return std::move(*t);
    return std::nullopt;
  }
};

}  // namespace qv
