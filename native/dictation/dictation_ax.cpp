#include "native/dictation/dictation_ax.h"

#include <vector>

#include "native/platform/pasteboard.h"
#include "native/platform/synthetic_input.h"

namespace qv {

AXElement DictationAX::focusedElement() {
  Accessibility& ax = services_.accessibility;
  return ax.copyAttributeAs<AXElement>(ax.systemWideElement(), AXAttribute::focusedUIElement).value_or(AXElement());
}

std::optional<std::string> DictationAX::string(const AXElement& element, std::string_view attribute) {
  return services_.accessibility.copyAttributeAs<std::string>(element, attribute);
}

DictationFocus DictationAX::describe(const AXElement& element) {
  Accessibility& ax = services_.accessibility;
  DictationFocus focus;
  focus.pid = ax.pid(element).value_or(0);
  focus.editable = ax.isAttributeSettable(element, AXAttribute::selectedText);
  focus.role = string(element, AXAttribute::role).value_or("");
  focus.secure = string(element, AXAttribute::subrole).value_or("") == AXSubroleValue::secureTextField;
  return focus;
}

bool DictationAX::insert(const std::string& text, const AXElement& element) {
  auto before = string(element, AXAttribute::value);
  if (services_.accessibility.setAttribute(element, AXAttribute::selectedText, text) != AXError::success) return false;
  // Some applications accept the call and change nothing.
  if (before) {
    auto after = string(element, AXAttribute::value);
    if (after && *after == *before) return false;
  }
  return true;
}

void DictationAX::paste(const std::string& text) {
  Pasteboard& board = services_.pasteboard;
  std::vector<PasteboardItem> saved = board.items();
  board.clearContents();
  board.setString(text);
  const int count = board.changeCount();
  for (bool down : {true, false})
    services_.input.postToSystem(SyntheticEvent::key(vKeyCode, down, SyntheticFlag::command));
  // Puts the user's clipboard back, unless someone wrote to it in the meantime. The
  // pasteboard is the platform's and lives as long as the main queue runs.
  services_.main.postAfter(restoreDelay, [&board, count, saved = std::move(saved)] {
    if (board.changeCount() != count) return;
    board.clearContents();
    if (!saved.empty()) board.writeItems(saved);
  });
}

}  // namespace qv
