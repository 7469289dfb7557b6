/*
 * Dispatches on which alternative the phone input holds, maps its position into `bounds` and
 * returns events for the caller to post. Pointer branches share `held` and `last`: a press is
 * recorded in `held`, and its release is emitted only while it is still recorded there, so downs
 * and ups stay paired. Text and key input leave that state alone. A caller that stops in the
 * middle of a drag needs releaseAll() to get the missing ups.
 */
#include "native/remote/share_commands/screen_input_planner.h"

#include <unicode/ubrk.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "native/base/text.h"
#include "native/remote/share_commands/screen_display.h"

namespace qv {

namespace {

ScreenSynth plainMove(Point p) {
  return ScreenSynth::mouse(ScreenEventType::mouseMoved, p, ScreenMouseButton::left, 0);
}

// Rounds halves away from zero; the range is checked before converting.
int32_t roundedInt32(double v) {
  // NaN fails both range comparisons below and converting it to an integer is undefined, so it
  // becomes 0, which means no scroll on that axis.
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r >= 2147483647.0) return INT32_MAX;
  if (r <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

bool contains(const std::vector<int64_t>& list, int64_t b) {
  return std::find(list.begin(), list.end(), b) != list.end();
}

}  // namespace

// Any code other than 1 or 2 counts as left, negative ones included. downType(), upType() and
// dragType() split the codes the same way, so an event's type and button agree.
ScreenMouseButton ScreenInputPlanner::button(int64_t b) {
  return b == 1 ? ScreenMouseButton::right : b == 2 ? ScreenMouseButton::center : ScreenMouseButton::left;
}
ScreenEventType ScreenInputPlanner::downType(int64_t b) {
  return b == 1   ? ScreenEventType::rightMouseDown
         : b == 2 ? ScreenEventType::otherMouseDown
                  : ScreenEventType::leftMouseDown;
}
ScreenEventType ScreenInputPlanner::upType(int64_t b) {
  return b == 1 ? ScreenEventType::rightMouseUp : b == 2 ? ScreenEventType::otherMouseUp : ScreenEventType::leftMouseUp;
}
ScreenEventType ScreenInputPlanner::dragType(int64_t b) {
  return b == 1   ? ScreenEventType::rightMouseDragged
         : b == 2 ? ScreenEventType::otherMouseDragged
                  : ScreenEventType::leftMouseDragged;
}

// Asked for presses and clicks but not for moves or releases, so a drag begun elsewhere can cross
// a pill and end on it.
bool ScreenInputPlanner::onPill(Point p) const {
  return std::any_of(blocked.begin(), blocked.end(), [&](const Rect& r) { return r.contains(p); });
}

std::vector<ScreenSynth> ScreenInputPlanner::plan(const ScreenInput& input) {
  std::vector<ScreenSynth> out;
  const auto& v = input.value;
  if (auto* m = std::get_if<ScreenInput::Move>(&v)) {
    Point p = ScreenGeometry::point(m->x, m->y, bounds);
    last = p;
    if (!held.empty()) {
      // Several held buttons still give one drag event, for the lowest code whatever the press
      // order: held {2, 1} drags with the right button.
      int64_t b = *std::min_element(held.begin(), held.end());
      out.push_back(ScreenSynth::mouse(dragType(b), p, button(b), 1));
    } else {
      out.push_back(plainMove(p));
    }
  } else if (auto* d = std::get_if<ScreenInput::Down>(&v)) {
    Point p = ScreenGeometry::point(d->x, d->y, bounds);
    // Refused before any state changes, so a press refused on a pill leaves no record and its
    // later up is dropped too. Skipping a button already held keeps each code in `held` once,
    // which is why a single erase on release is enough.
    if (onPill(p) || contains(held, d->button)) return out;
    held.push_back(d->button);
    last = p;
    out.push_back(ScreenSynth::mouse(downType(d->button), p, button(d->button), 1));
  } else if (auto* u = std::get_if<ScreenInput::Up>(&v)) {
    auto it = std::find(held.begin(), held.end(), u->button);
    // No recorded press means no release, for example after releaseAll() has already lifted the
    // button.
    if (it == held.end()) return out;
    held.erase(it);
    Point p = ScreenGeometry::point(u->x, u->y, bounds);
    last = p;
    out.push_back(ScreenSynth::mouse(upType(u->button), p, button(u->button), 1));
  } else if (auto* c = std::get_if<ScreenInput::Click>(&v)) {
    // The parser gives counts 1 to 3; anything else is not a click this planner makes.
    if (c->count < 1 || c->count > 3) return out;
    Point p = ScreenGeometry::point(c->x, c->y, bounds);
    // A click during a drag would mix its own down and up into the held button's, so the whole
    // click is dropped. `held` needs no update below because each down is followed at once by its
    // up.
    if (onPill(p) || !held.empty()) return out;
    last = p;
    out.push_back(plainMove(p));
    // Each pair carries its ordinal as the click count: a count of 2 gives move, down 1, up 1,
    // down 2, up 2.
    for (int64_t i = 1; i <= c->count; ++i) {
      out.push_back(ScreenSynth::mouse(downType(c->button), p, button(c->button), i));
      out.push_back(ScreenSynth::mouse(upType(c->button), p, button(c->button), i));
    }
  } else if (auto* s = std::get_if<ScreenInput::Scroll>(&v)) {
    Point p = ScreenGeometry::point(s->x, s->y, bounds);
    // A run of scrolls at one point gets a single move. With a button held the move is left out,
    // since a plain move is not a drag.
    if (held.empty() && (!last || *last != p)) out.push_back(plainMove(p));
    last = p;
    // Fractions are not carried to the next input: 0.4 becomes 0, 0.5 becomes 1, and when both
    // axes give 0 there is no scroll event.
    int32_t dx = roundedInt32(s->dx), dy = roundedInt32(s->dy);
    if (dx != 0 || dy != 0) out.push_back(ScreenSynth::scroll(p, dx, dy));
  } else if (auto* t = std::get_if<ScreenInput::Text>(&v)) {
    for (auto& piece : chunks(t->text)) out.push_back(ScreenSynth::text(std::move(piece)));
  } else if (auto* k = std::get_if<ScreenInput::Key>(&v)) {
    auto stroke = ScreenKeys::stroke(k->key, k->modifiers, layout ? &*layout : nullptr);
    if (!stroke) return out;
    std::vector<ScreenModifierKey> mods;
    // The stroke lists bare key codes; walking the names recovers each one's flag and gives the
    // press order.
    for (auto name : ScreenKeys::modifierNames) {
      const ScreenModifierKey& m = ScreenKeys::modifierKeys().find(name)->second;
      const auto& keys = stroke->modifierKeys;
      if (std::find(keys.begin(), keys.end(), m.code) != keys.end()) mods.push_back(m);
    }
    ScreenEventFlags flags = 0;
    // Flags build up as the keys go down: for cmd and shift, the first press carries command and
    // the second command plus shift.
    for (const auto& m : mods) {
      flags |= m.flag;
      out.push_back(ScreenSynth::key(m.code, true, flags));
    }
    out.push_back(ScreenSynth::key(stroke->keyCode, true, stroke->flags));
    out.push_back(ScreenSynth::key(stroke->keyCode, false, stroke->flags));
    // Released in reverse, each flag cleared before its own event, so the shift release still
    // carries command and the final cmd release carries 0.
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
      flags &= ~it->flag;
      out.push_back(ScreenSynth::key(it->code, false, flags));
    }
  }
  return out;
}

std::vector<ScreenSynth> ScreenInputPlanner::releaseAll() {
  // A press sets `last` together with `held`, so the centre serves only when no pointer event has
  // set a position.
  Point p = last.value_or(Point{bounds.midX(), bounds.midY()});
  std::vector<ScreenSynth> out;
  for (int64_t b : held) out.push_back(ScreenSynth::mouse(upType(b), p, button(b), 1));
  held.clear();
  return out;
}

std::vector<std::string> ScreenInputPlanner::chunks(std::string_view text, size_t limit) {
  std::vector<std::string> result;
  std::u16string u = toUtf16(text);
  if (u.empty()) return result;
  UErrorCode status = U_ZERO_ERROR;
  // ICU reads the buffer of `u` in place, so `u` must stay alive and unchanged while the iterator
  // is used.
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
      ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()), &status),
      &ubrk_close);
  // Without an iterator the text goes out whole, whatever the limit, rather than being lost.
  if (U_FAILURE(status) || !it) return {std::string(text)};
  std::u16string piece;
  int32_t start = ubrk_first(it.get());
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
    std::u16string_view c(u.data() + start, static_cast<size_t>(end - start));
    // With limit 20, a piece of 19 units followed by a 2-unit emoji is closed at 19 and the emoji
    // starts the next. The test for an empty piece lets a single character longer than the limit
    // stand alone instead of pushing an empty piece.
    if (!piece.empty() && piece.size() + c.size() > limit) {
      result.push_back(toUtf8(piece));
      piece.clear();
    }
    piece.append(c);
  }
  if (!piece.empty()) result.push_back(toUtf8(piece));
  return result;
}

}  // namespace qv
