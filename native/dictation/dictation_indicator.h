#pragma once
// The floating pill of system dictation: a black capsule just below the menu bar of the
// display that holds the pointer. While dictating it shows nine level bars in the user's
// companion colour and a label; otherwise a centred notice that hides itself after a few
// seconds. It never takes the focus or the mouse. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/base/executor.h"
#include "native/platform/canvas.h"
#include "native/platform/windows.h"

namespace qv {

class Screens;

class DictationIndicatorView final : public View {
 public:
  static constexpr int barCount = 9;
  static constexpr double fontSize = 12;

  explicit DictationIndicatorView(Rect frame) : View(frame) {}

  std::vector<double> levels = std::vector<double>(barCount, 0.0);  // oldest first, each 0...1
  std::string label;
  bool notice = false;  // a centred notice without bars
  Color tint = Color::white();

  void draw(Canvas& canvas) const;
  Canvas render() const;
  // The label's width in the pill's font.
  static double textWidth(const std::string& text);
  // The height of bar `level` in a pill `height` points high.
  static double barHeight(double height, double level);
};

class DictationIndicator final {
 public:
  struct Services {
    WindowSystem& windows;
    Screens& screens;
    Executor& main;
  };
  static constexpr double height = 34;
  static constexpr double dictatingWidth = 250;
  static constexpr double topGap = 6;
  static constexpr int windowLevel = 24 + 3;  // above the main menu

  explicit DictationIndicator(Services services) : services_(services) {}

  void show(const std::string& label, Color tint);
  void level(float level, bool reduceMotion);
  void notify(const std::string& message, double seconds = 3);
  void hide();
  // The pill's window number once its panel exists.
  std::optional<uint32_t> windowID() const;

 private:
  friend struct DictationIndicatorTestAccess;

  void ensure();
  void place(double width);

  Services services_;
  std::shared_ptr<Panel> panel_;
  std::shared_ptr<DictationIndicatorView> view_;
  TaskHandle hideWork_;
  WeakAnchor anchor_;
};

}  // namespace qv
