#pragma once
// Small pieces the fuzz targets share.

#include <string_view>

namespace qv::fuzz {

// A broken invariant stops the run where the fuzzer records the input.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The next line of `rest` (without its newline); `rest` keeps what follows.
inline std::string_view line(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view head = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return head;
}

}  // namespace qv::fuzz
