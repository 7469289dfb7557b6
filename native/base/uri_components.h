#pragma once
// A strict splitter for URI references (RFC 3986) and percent-coding: the reader for deep links
// and for the addresses of our own pages. Links reach us from other programs, so nothing is
// repaired: a character outside the URI alphabet, a malformed
// percent-escape or a bad scheme, user information or port refuses the whole string, and a
// decoded component must be valid UTF-8. Addresses a browser already shows are read by
// BrowserAddress instead.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct UriComponents {
  // Raw (still percent-encoded) components as written; absent when the reference has none.
  std::optional<std::string> scheme;
  std::optional<std::string> userInfo;  // the part before "@" in the authority
  std::optional<std::string> host;      // present (perhaps empty) whenever there is an authority
  std::optional<std::string> port;      // the digits after ":" in the authority (perhaps empty)
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Nothing when the text is not a valid URI reference.
  [[nodiscard]] static std::optional<UriComponents> parse(std::string_view text);

  // The port's number; nothing when there is none, it is empty, or it has more than five
  // digits or exceeds 65535.
  [[nodiscard]] std::optional<int> portNumber() const;

  // Decoded views; nothing when a component is absent or does not decode.
  [[nodiscard]] std::optional<std::string> decodedHost() const;
  [[nodiscard]] std::optional<std::string> decodedPath() const;
  // One query item, decoded: its value is nothing when it does not decode, so that a caller can
  // drop that item alone.
  struct QueryItem {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const QueryItem&, const QueryItem&) = default;
  };

  // The query's items split at "&", each name and value decoded; an item without "=" has the
  // empty value; empty items (as between "&&") are skipped. No query gives an empty list.
  // Nothing when a name does not decode: that item names nothing a caller could judge.
  [[nodiscard]] std::optional<std::vector<QueryItem>> decodedQueryItems() const;
  // The same items, nothing when any name or value does not decode.
  std::optional<std::vector<std::pair<std::string, std::string>>> queryItems() const;
};

// Decodes "%XX" escapes. Nothing for a "%" not followed by two hexadecimal digits, or when the
// result is not valid UTF-8. "+" stays "+".
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

// Escapes every byte except ASCII letters, digits, "-", ".", "_", "~" and the bytes in `keep`.
std::string percentEncode(std::string_view text, std::string_view keep = {});

}  // namespace qv
