// Any text: the parser never fails, and what it accepts keeps the grammar's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "native/links/native_deep_link.h"

namespace {

using qv::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = qv::NativeDeepLink::parse(text);
  if (!link) return 0;
  // The limit counts bytes of the whole input. Link kinds other than the two below get no further
  // check.
  check(size <= qv::NativeDeepLink::maxLength);
  using Link = qv::NativeDeepLink;
  if (auto* cb = std::get_if<Link::IntegrationsAuthCallback>(&link->value)) {
    // Comparing the two flags with != demands exactly one of them: a callback with both an attempt
    // ID and a session URI traps, and so does one with neither.
    check(cb->attemptID.has_value() != cb->sessionURI.has_value());
    // This fixes the length and the alphabet, not where the hyphens stand.
    if (cb->attemptID) check(Link::matches(*cb->attemptID, "^[0-9a-f-]{36}$"));
    if (cb->status) check(Link::statuses().count(*cb->status) == 1);
    if (cb->integration) check(Link::matches(*cb->integration, "^[a-z0-9_-]{1,64}$"));
    check(cb->completeBody().at("action") == "complete");
  } else if (auto* r = std::get_if<Link::Referral>(&link->value)) {
    check(Link::matches(r->code, "^[A-Za-z0-9_]{1,30}$"));
    check(r->source == "deep_link" || r->source == "email_download");
  }
  return 0;
}
