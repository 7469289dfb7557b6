/*
 * Shows an assistant answer in a floating panel that uncovers it word by word and then goes away.
 * transcript() feeds reveal_, makes the panel when first needed and starts a repeating timer;
 * tick() uncovers a word and has layout() fit and place the panel again. Once the words are out
 * and speaking_ is false, scheduleDismiss() starts the linger, from tick() or status(), whichever
 * sees both conditions met. begin() and clicks beside the stop button go through dismiss(), which
 * clears the answer but keeps the panel for reuse.
 */
#include "native/companion/tovik_bubble.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "native/base/json.h"
#include "native/base/text.h"

namespace qv {

namespace {

// ASCII and the common Unicode spaces and line breaks.
size_t whitespaceLength(const std::string& s, size_t i) {
  // Returns the byte length of the whitespace starting at i, or 0. Callers may step through other
  // text byte by byte, because UTF-8 continuation bytes never equal the lead bytes tested here.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() &&
      (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0))
    return 2;
  if (c == 0xE1 && s.compare(i, 3, "\xE1\x9A\x80") == 0) return 3;
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;
  }
  if (c == 0xE3 && s.compare(i, 3, "\xE3\x80\x80") == 0) return 3;
  return 0;
}

// Only text widths are asked of this canvas, so a single 1 by 1 instance, built on first use, is
// enough.
const Canvas& measuringCanvas() {
  static const Canvas canvas(Size{1, 1});
  return canvas;
}

}  // namespace

int TovikReveal::words() const {
  int count = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    size_t ws = whitespaceLength(text, i);
    if (ws) {
      inWord = false;
      i += ws;
    } else {
      if (!inWord) ++count;
      inWord = true;
      ++i;
    }
  }
  return count;
}

// A shorter replacement pulls the count back: with 5 words shown, a new 3-word text leaves shown
// at 3, so done() holds at once.
void TovikReveal::set(const std::string& value) {
  text = graphemePrefix(value, maxCharacters);
  shown = std::min(shown, words());
}

bool TovikReveal::step(bool reduceMotion) {
  if (done()) return false;
  shown = reduceMotion ? words() : shown + 1;
  return true;
}

// A word counts as complete only at the whitespace after it, and the original spacing is kept: "a
// b c" with shown at 2 gives "a  b". The last word may have no whitespace after it, so running off
// the end returns the whole text.
std::string TovikReveal::visible() const {
  if (shown <= 0) return "";
  int completed = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    size_t ws = whitespaceLength(text, i);
    if (!ws) {
      inWord = true;
      ++i;
      continue;
    }
    if (inWord) {
      if (++completed == shown) return text.substr(0, i);
      inWord = false;
    }
    i += ws;
  }
  return text;
}

// 40 words stay 12 seconds; from 94 words on the cap of 20 applies.
double TovikReveal::linger() const { return std::min(6 + 0.15 * words(), 20.0); }

namespace TovikBubbleGeometry {

// Here y grows upward, so subtracting the height puts the bubble below the cursor. With bounds
// ending at x 1432, a cursor at 1200 and a width of 320, 1264 + 320 runs over, so x flips to 1200
// - 320 - 24 = 856.
Rect frame(Point cursor, Size size, Rect visible) {
  Rect bounds = visible.insetBy(8, 8);
  double w = std::min(size.width, std::max(1.0, bounds.width()));
  double h = std::min(size.height, std::max(1.0, bounds.height()));
  double x = cursor.x + 64;
  if (bounds.maxX() < x + w) x = cursor.x - w - 24;
  double y = cursor.y - h - 20;
  if (y < bounds.minY()) y = cursor.y + 24;
  // A flipped position can still stick out on the other side, so both axes are clamped last. The
  // size was capped to the bounds above, which leaves room for it.
  x = std::min(std::max(x, bounds.minX()), bounds.maxX() - w);
  y = std::min(std::max(y, bounds.minY()), bounds.maxY() - h);
  return Rect(x, y, w, h);
}

}  // namespace TovikBubbleGeometry

double TovikTextLayout::width(const std::string& text) { return measuringCanvas().textWidth(text, fontSize, false); }

std::vector<std::string> TovikTextLayout::lines(const std::string& text, double maxWidth) {
  // Words split at whitespace; a newline starts a new line.
  std::vector<std::string> out;
  std::string line;
  bool truncated = false;
  // With nine lines already out, a further line is not added but marks the text as truncated,
  // which is what brings the ellipsis below.
  auto flush = [&] {
    if (out.size() == static_cast<size_t>(maxLines)) {
      truncated = true;
      return;
    }
    out.push_back(line);
    line.clear();
  };
  std::vector<std::pair<std::string, bool>> words;  // word, preceded by a line break
  std::string word;
  bool breakBefore = false;
  for (size_t i = 0; i < text.size();) {
    size_t ws = whitespaceLength(text, i);
    if (!ws) {
      word += text[i++];
      continue;
    }
    // Runs of line breaks collapse into one flag, so blank lines vanish and "\r\n" breaks once.
    // The flag is reset after each stored word, before the whitespace that follows can set it for
    // the next.
    if (!word.empty()) words.emplace_back(std::move(word), breakBefore), word.clear(), breakBefore = false;
    if (text[i] == '\n' || text[i] == '\r') breakBefore = true;
    i += ws;
  }
  if (!word.empty()) words.emplace_back(std::move(word), breakBefore);
  bool started = false;
  for (auto& [w, newline] : words) {
    if (truncated) break;
    std::string candidate = line.empty() ? w : line + " " + w;
    // The first word never causes a flush, which would put out an empty line. A single word wider
    // than maxWidth is not split and gets a line of its own.
    if (started && (newline || width(candidate) > maxWidth)) {
      flush();
      if (truncated) break;
      line = w;
    } else {
      line = candidate;
    }
    started = true;
  }
  if (!truncated && started) flush();
  if (truncated && !out.empty()) {
    std::string& last = out.back();
    while (!last.empty() && width(last + "…") > maxWidth) {
      // Steps back over continuation bytes to the start of the last code point, so the cut never
      // leaves half a UTF-8 character.
      size_t cut = last.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;
      last.erase(cut);
    }
    last += "…";
  }
  return out;
}

Size TovikTextLayout::fittingSize(const std::string& text, double maxWidth) {
  auto ls = lines(text, maxWidth);
  double w = 0;
  // An unsplit long word can measure more than maxWidth, hence the cap.
  for (const auto& l : ls) w = std::max(w, std::min(maxWidth, width(l)));
  return Size{std::ceil(w), static_cast<double>(ls.size()) * lineHeight};
}

void TovikBubbleLabel::draw(Canvas& canvas, Point origin) const {
  auto ls = TovikTextLayout::lines(text, preferredMaxLayoutWidth > 0 ? preferredMaxLayoutWidth : frame().width());
  double top = origin.y + frame().height();
  for (size_t i = 0; i < ls.size(); ++i) {
    // Baselines sit 4 above the bottom of each line: in a 32-point frame they fall 20 and 4 above
    // the origin. Lines whose baseline would drop below the frame are left out.
    double baseline = top - (i + 1) * TovikTextLayout::lineHeight + 4;
    if (baseline < origin.y) break;
    canvas.drawText(ls[i], {origin.x, baseline}, TovikTextLayout::fontSize, false, Color::white());
  }
}

void TovikBubbleView::mouseDown(const MouseEvent& event) {
  Point p = event.locationInWindow;  // the view fills its panel
  // The margin of 4 makes the 26-point button a 34-point target. While the button is hidden, its
  // old rectangle counts as a miss.
  bool hit = stopVisible_ && stopRect.insetBy(-4, -4).contains(p);
  if (onClick) onClick(hit);
}

void TovikBubbleView::draw(Canvas& canvas) {
  needsDisplay_ = false;
  Path body;
  // The 1-point stroke is centred on its path, so the half-point inset keeps it whole inside the
  // bounds.
  body.addRoundedRect(bounds().insetBy(0.5, 0.5), 16, 16);
  canvas.setFillColor(Color{0.08, 0.08, 0.08, 0.96});
  canvas.fill(body);
  canvas.setStrokeColor(tint_.withAlpha(0.55));
  canvas.setLineWidth(1);
  canvas.stroke(body);
  if (stopVisible_) {
    Path circle;
    circle.addOval(stopRect);
    canvas.setFillColor(tint_.withAlpha(0.22));
    canvas.fill(circle);
    Path square;
    square.addRoundedRect(stopRect.insetBy(7, 7), 1.5, 1.5);
    canvas.setFillColor(Color::white());
    canvas.fill(square);
  }
  for (const auto& sub : subviews())
    if (auto* label = dynamic_cast<TovikBubbleLabel*>(sub.get())) label->draw(canvas, label->frame().origin);
}

Canvas TovikBubbleView::render(double scale) {
  Canvas canvas(frame().size, scale);
  draw(canvas);
  return canvas;
}

// dismiss() clears anchor_, so the new point must be set after it.
void TovikBubble::begin(Point point) {
  dismiss();
  anchor_ = point;
}

void TovikBubble::status(const std::string& status, Color tint) {
  if (view_) view_->setTint(tint);
  bool was = speaking_;
  speaking_ = status == "thinking" || status == "speaking" || status == "analysis";
  // The stop button takes a column from the text, so a change of speaking_ alters the wrapping and
  // the panel size.
  if (was != speaking_) layout();
  if (!speaking_ && isVisible() && reveal_.done()) scheduleDismiss();
}

void TovikBubble::transcript(const Json& payload, Color tint) {
  if (!payload.is_object() || jsonString(payload, "role") != "assistant") return;
  if (auto text = jsonString(payload, "text")) {
    reveal_.set(*text);
  } else if (auto delta = jsonString(payload, "delta")) {
    reveal_.append(*delta);
  } else {
    return;
  }
  // Whitespace alone does not open a bubble. Past this check ensure() has made view_ and panel_,
  // which the lines below use unchecked.
  if (reveal_.words() == 0) return;
  ensure();
  view_->setTint(tint);
  if (!panel_->isVisible()) {
    // Without begin(), the pointer position is fixed here once, so the bubble does not follow the
    // mouse as later words arrive.
    if (!anchor_) anchor_ = pointer();
    layout();
    panel_->orderFrontRegardless();
  }
  // New text calls off a running linger; tick() starts a fresh one when the words are out.
  dismissWork_.cancel();
  if (!revealTimer_.active())
    revealTimer_ = services_.main.repeat(
        revealInterval, lifetime_.bind([this] { services_.main.post(lifetime_.bind([this] { tick(); })); }));
  // Shows the first word without waiting an interval. The timer is started before this, so a
  // one-word answer can cancel it right away.
  tick();
}

void TovikBubble::tick() {
  if (reveal_.step(reduceMotion())) layout();
  if (reveal_.done()) {
    revealTimer_.cancel();
    if (!speaking_) scheduleDismiss();
  }
}

void TovikBubble::ensure() {
  if (panel_) return;
  panel_ = services_.windows.makePanel(Rect(0, 0, 200, 50), PanelStyle{true, true, false});
  panel_->setLevel(level);
  panel_->setOpaque(false);
  panel_->setClearBackground(true);
  panel_->setHasShadow(true);
  panel_->setHidesOnDeactivate(false);
  panel_->setCollectionBehavior(CollectionBehavior{true, false, true, true});
  panel_->setIgnoresMouseEvents(false);
  view_ = std::make_shared<TovikBubbleView>(Rect(0, 0, 200, 50));
  label_ = std::make_shared<TovikBubbleLabel>();
  view_->addSubview(label_);
  view_->onClick = lifetime_.bind([this](bool hit) {
    if (!hit) {
      dismiss();
    } else if (onStop) {
      onStop();
    }
  });
  panel_->setContentView(view_);
}

void TovikBubble::layout() {
  if (!panel_ || !view_ || !label_) return;
  double stopColumn = speaking_ ? 38 : 0;
  double textWidth = 292 - stopColumn;
  std::string shown = reveal_.visible();
  label_->text = shown.empty() ? "…" : shown;
  label_->preferredMaxLayoutWidth = textWidth;
  // Measures the whole answer received, not just the visible words, so the bubble keeps its size
  // while words are uncovered.
  Size fit = TovikTextLayout::fittingSize(reveal_.text, textWidth);
  double textW = std::min(textWidth, std::max(40.0, fit.width));
  double textH = std::min(180.0, fit.height);
  // The text and stop columns share 292 points, so with 28 of padding the width is at most 320 in
  // either state.
  Size wanted{textW + 28 + stopColumn, std::max(44.0, textH + 24)};
  Point point = anchor_ ? *anchor_ : pointer();
  Rect visible(0, 0, wanted.width, wanted.height);
  if (services_.screens) {
    std::optional<ScreenInfo> screen = services_.screens->screenContaining(point);
    if (!screen) screen = services_.screens->mainScreen();
    if (screen) visible = screen->visibleFrame;
  }
  Rect frame = TovikBubbleGeometry::frame(point, wanted, visible);
  panel_->setFrame(frame, true);
  view_->setFrame(Rect(0, 0, frame.width(), frame.height()));
  label_->setFrame(Rect(14, (frame.height() - textH) * 0.5, textW, textH));
  view_->setStopVisible(speaking_);
  view_->stopRect = Rect(frame.width() - 38, (frame.height() - 26) * 0.5, 26, 26);
  view_->setAccessibility(true, "group", "Hey Lorrin says: " + reveal_.text);
}

void TovikBubble::scheduleDismiss() {
  // A linger already running keeps its deadline, so repeated idle statuses do not prolong the
  // bubble.
  if (dismissWork_.active()) return;
  dismissWork_ = services_.main.postAfter(reveal_.linger(), lifetime_.bind([this] { dismiss(); }));
}

void TovikBubble::dismiss() {
  revealTimer_.cancel();
  dismissWork_.cancel();
  if (panel_) panel_->orderOut();
  reveal_.reset();
  anchor_.reset();
  speaking_ = false;
}

std::optional<uint32_t> TovikBubble::windowID() const {
  if (panel_ && panel_->windowNumber() > 0) return static_cast<uint32_t>(panel_->windowNumber());
  return std::nullopt;
}

}  // namespace qv
