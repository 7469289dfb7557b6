#pragma once
// A pasteboard in memory.

#include "native/platform/pasteboard.h"

namespace qv {

class HeadlessPasteboard final : public Pasteboard {
 public:
  void clearContents() override {
    text_.reset();
    ++changes_;
  }
  bool setString(const std::string& text) override {
    text_ = text;
    ++changes_;
    return true;
  }
  std::optional<std::string> string() const override { return text_; }
  int changeCount() const override { return changes_; }

 private:
  std::optional<std::string> text_;
  int changes_ = 0;
};

}  // namespace qv
