/*
 * Keeps pasteboard items in a vector and adds one to a change count on each clear or write, even
 * when the write brings no items.
 */
#pragma once
// A pasteboard in memory.

#include "native/platform/pasteboard.h"

namespace qv {

class HeadlessPasteboard final : public Pasteboard {
 public:
  void clearContents() override {
    items_.clear();
    ++changes_;
  }
  bool setString(const std::string& text) override {
    // Adds to what is there: without clearContents() first, string() goes on returning the
    // earliest plain text, not this one.
    items_.push_back(PasteboardItem{{{std::string(plainTextType), text}}});
    ++changes_;
    return true;
  }
  std::optional<std::string> string() const override {
    for (const auto& item : items_)
      for (const auto& [type, data] : item.representations)
        if (type == plainTextType) return data;
    return std::nullopt;
  }
  int changeCount() const override { return changes_; }
  std::vector<PasteboardItem> items() const override { return items_; }
  bool writeItems(const std::vector<PasteboardItem>& items) override {
    items_.insert(items_.end(), items.begin(), items.end());
    ++changes_;
    return true;
  }

 private:
  std::vector<PasteboardItem> items_;
  int changes_ = 0;
};

}  // namespace qv
