#pragma once
// The thin layer between dictation and the accessibility and input services: the element
// that has the keyboard focus anywhere on the system, its description for the insertion
// policy, typing by setting its selected text, and pasting with a synthetic Command-V that
// puts the user's clipboard back afterwards. Failures fold into nothing, false or defaults.
// Main thread only.

#include <optional>
#include <string>
#include <string_view>

#include "native/base/executor.h"
#include "native/dictation/dictation_policy.h"
#include "native/platform/accessibility.h"

namespace qv {

class Pasteboard;
class SyntheticInput;

class DictationAX {
 public:
  struct Services {
    Accessibility& accessibility;
    Pasteboard& pasteboard;
    SyntheticInput& input;
    Executor& main;
  };
  // How long the pasted text stays on the pasteboard before the user's items come back.
  static constexpr double restoreDelay = 0.6;
  static constexpr uint16_t vKeyCode = 9;

  explicit DictationAX(Services services) : services_(services) {}

  // The focused element; a null element when there is none or it cannot be read.
  AXElement focusedElement();
  std::optional<std::string> string(const AXElement& element, std::string_view attribute);
  DictationFocus describe(const AXElement& element);
  // True when the text was typed: the set succeeded and a readable value changed.
  bool insert(const std::string& text, const AXElement& element);
  void paste(const std::string& text);

 private:
  Services services_;
};

}  // namespace qv
