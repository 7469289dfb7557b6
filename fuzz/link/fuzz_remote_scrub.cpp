// The scrubber on any text and any JSON; on short ASCII texts it must agree with the
// backtracking pattern it replaces.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <string>

#include "native/base/json.h"
#include "native/base/text.h"
#include "native/remote/link/remote_sanitizer.h"

namespace {

std::string reference(const std::string& text) {
  static const char* pattern =
      "(?:https?|wss?)://(?:127(?:\\.\\d{1,3}){3}|localhost|\\[::1\\]|0\\.0\\.0\\.0)(?::\\d{1,5})?[^\\s\"'<>)\\]]*"
      "|[^\\s\"'<>]*[?&](?:token|access_token|refresh_token)=[^\\s\"'<>]*";
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, status);
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  matcher.reset(input);
  icu::UnicodeString out = matcher.replaceAll(icu::UnicodeString::fromUTF8("[link on your Mac]"), status);
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string out = qv::RemoteSanitizer::scrub(text);
  if (auto json = qv::parseJson(text)) (void)qv::RemoteSanitizer::clean(*json);

  // The second alternative can rescan a run from each start, so the length limit bounds its cost.
  // Only bytes 0x20 to 0x7E qualify, which leaves out tabs and newlines.
  bool ascii = size <= 512;
  for (size_t i = 0; ascii && i < size; ++i) ascii = data[i] >= 0x20 && data[i] < 0x7F;
  if (ascii) {
    // The pattern ignores case, so the markers are sought in a lowered copy. "token=" also covers
    // access_token and refresh_token. Without a marker neither alternative can match, and the
    // comparison is skipped.
    std::string lower = qv::toLower(text);
    bool marked = false;
    for (const char* m : {"token=", "://127.", "://localhost", "://[::1]", "://0.0.0.0"})
      marked = marked || lower.find(m) != std::string::npos;
    if (marked && out != reference(text)) abort();
  }
  return 0;
}
