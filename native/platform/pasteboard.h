#pragma once
// The general pasteboard.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// One item on the pasteboard: its representations, each a type and that type's data, in
// the item's order.
struct PasteboardItem {
  std::vector<std::pair<std::string, std::string>> representations;
  friend bool operator==(const PasteboardItem&, const PasteboardItem&) = default;
};

class Pasteboard {
 public:
  // The type of plain text.
  static constexpr std::string_view plainTextType = "text/plain;charset=utf-8";

  virtual ~Pasteboard() = default;
  // Empties the pasteboard; its change count goes up.
  virtual void clearContents() = 0;
  // Puts the text on it as plain text; false when the pasteboard refused it.
  virtual bool setString(const std::string& text) = 0;
  // The plain text on it, if any.
  virtual std::optional<std::string> string() const = 0;
  virtual int changeCount() const = 0;
  // Every item with the representations whose data could be read.
  virtual std::vector<PasteboardItem> items() const = 0;
  // Adds the items after those already on it; false when the pasteboard refused them.
  virtual bool writeItems(const std::vector<PasteboardItem>& items) = 0;
};

}  // namespace qv
