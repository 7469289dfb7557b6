/*
 * Tracks which sequence numbers have been seen, and stores that state as JSON. Asking whether a
 * number is acceptable changes nothing; committing it records it without asking again, so a caller
 * checks first and commits afterwards. Both measure the distance back from the highest number,
 * which selects the bit.
 */
#include "native/remote/protocol/remote_replay_window.h"

#include <cstdio>

#include "native/base/json.h"

namespace qv {

bool RemoteReplayWindow::accepts(int64_t seq) const {
  if (seq <= 0) return false;
  if (seq > highest) return true;
  // With highest 100, number 98 is distance 2 and tests bit 2. Number 37 uses the last bit, 63,
  // and 36 is too old.
  uint64_t d = uint64_t(highest) - uint64_t(seq);
  if (d >= 64) return false;
  return (bitmap & (uint64_t(1) << d)) == 0;
}

void RemoteReplayWindow::commit(int64_t seq) {
  if (seq <= 0) return;
  if (seq > highest) {
    // Unsigned difference: no overflow even when highest was stored as a large negative.
    uint64_t k = uint64_t(seq) - uint64_t(highest);
    // Going from 10 to 13 shifts by 3, so the bit for 10 becomes bit 3. A jump of 64 or more
    // leaves nothing to keep, and shifting a 64-bit value that far is undefined in C++.
    bitmap = k < 64 ? bitmap << k : 0;
    bitmap |= 1;
    highest = seq;
    return;
  }
  uint64_t d = uint64_t(highest) - uint64_t(seq);
  if (d < 64) bitmap |= uint64_t(1) << d;
}

Json RemoteReplayWindow::toJson() const {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(bitmap));
  Json o = Json::object();
  o["highest"] = highest;
  o["bitmap"] = buf;
  return o;
}

namespace {
// Any number of leading zeros is fine; only the value must fit in 64 bits.
[[nodiscard]] uint64_t parseBitmap(const std::string& text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    // Tests the top four bits before they are shifted out. Leading zeros leave `v` at 0 and never
    // trip it.
    if (v >> 60) return 0;  // would pass 2^64 - 1
    v = (v << 4) | uint64_t(d);
  }
  return v;
}
}  // namespace

std::optional<RemoteReplayWindow> RemoteReplayWindow::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto h = json.find("highest");
  std::optional<int64_t> highest = h != json.end() ? asInt(*h) : std::nullopt;
  if (!highest) return std::nullopt;
  auto b = json.find("bitmap");
  if (b == json.end() || !b->is_string()) return std::nullopt;
  RemoteReplayWindow w;
  w.highest = *highest;
  w.bitmap = parseBitmap(b->get<std::string>());
  return w;
}

}  // namespace qv
