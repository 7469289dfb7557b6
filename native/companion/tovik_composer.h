#pragma once
// The one-line panel for a typed question: it opens beside the pointer (under the notch on a
// display with one), sends its text on Return and closes on Escape or when it loses focus.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/companion/tovik_palette.h"
#include "native/platform/canvas.h"
#include "native/platform/screens.h"
#include "native/platform/windows.h"

namespace qv {

namespace TovikComposerGeometry {
inline constexpr Size size{440, 52};
Rect frame(Rect screen, Rect visible, bool hasNotch, Point cursor, Size size = TovikComposerGeometry::size);
}  // namespace TovikComposerGeometry

// The input line: one line of text with a placeholder; editing commands go to `onCommand`,
// which answers whether it handled them.
class TovikComposerField final : public View {
 public:
  explicit TovikComposerField(Rect frame = {}) : View(frame) {}
  bool acceptsFirstResponder() const override { return true; }

  std::string text;
  std::string placeholder;
  Color placeholderColor = Color::white(0.45);
  Color textColor = Color::white();
  double fontSize = 14;
  // What the field does with an editing command ("insertNewline:", "cancelOperation:", ...).
  std::function<bool(const std::string& command)> onCommand;
};

class TovikComposer {
 public:
  static constexpr size_t maxCharacters = 4000;
  // Main-menu level + 3.
  static constexpr int level = 24 + 3;

  struct Services {
    WindowSystem& windows;
    Screens* screens = nullptr;
  };

  explicit TovikComposer(Services services) : services_(services) {}
  ~TovikComposer();
  TovikComposer(const TovikComposer&) = delete;
  TovikComposer& operator=(const TovikComposer&) = delete;

  // The trimmed text, at most 4000 characters; the panel is already closed. Answers whether
  // the question was taken: one that was not opens the panel again with the text kept.
  std::function<bool(const std::string& text)> onSubmit;

  bool isOpen() const { return panel_ && panel_->isVisible(); }
  std::optional<uint32_t> windowID() const;
  void open(const std::string& placeholder, const std::string& colorID);
  void close();

 private:
  friend struct TovikComposerTestAccess;

  void create();
  void submit();
  bool command(const std::string& name);

  Services services_;
  std::shared_ptr<Panel> panel_;
  std::shared_ptr<TovikComposerField> field_;
  std::shared_ptr<TovikCursorView> avatar_;
  std::optional<int> keyObserver_;
};

}  // namespace qv
