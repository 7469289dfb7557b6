/*
 * Builds the script text that hands a value to a page function, guarding each call so that a page
 * without that function ignores it. The bar form embeds JSON as an expression; the onboarding form
 * embeds JSON text as an escaped string literal.
 */
#include "native/bridge/page_calls.h"

#include <cstdio>

#include "native/base/json.h"

namespace qv::PageCalls {

std::optional<std::string> encode(const Json& payload) {
  try {
    return payload.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> barScript(const std::string& name, const std::string& text) {
  // The text travels in a one-element array so that dump quotes and escapes it; the [0] takes it
  // out again.
  auto array = encode(Json::array({text}));
  if (!array) return std::nullopt;
  return "window." + name + " && window." + name + "((" + *array + ")[0])";
}

std::string onboardingScript(const std::string& name, const std::string& json) {
  std::string literal = "\"";
  for (unsigned char c : json) {
    switch (c) {
      case '\\':
        literal += "\\\\";
        break;
      case '"':
        literal += "\\\"";
        break;
      case '\'':
        literal += "\\'";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      case '\t':
        literal += "\\t";
        break;
      default:
        // Other control bytes become two-digit escapes, so byte 1 gives \x01; bytes from 0x80 up
        // pass through, which keeps UTF-8 sequences whole.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          literal += buf;
        } else {
          literal += static_cast<char>(c);
        }
    }
  }
  literal += '"';
  return "window." + name + "?.(" + literal + ")";
}

}  // namespace qv::PageCalls
