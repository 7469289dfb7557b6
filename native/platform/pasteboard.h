#pragma once
// The general pasteboard.

#include <optional>
#include <string>

namespace qv {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Empties the pasteboard; its change count goes up.
  virtual void clearContents() = 0;
  // Puts the text on it as plain text; false when the pasteboard refused it.
  virtual bool setString(const std::string& text) = 0;
  // The plain text on it, if any.
  virtual std::optional<std::string> string() const = 0;
  virtual int changeCount() const = 0;
};

}  // namespace qv
