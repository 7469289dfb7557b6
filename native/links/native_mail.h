#pragma once
// "mailto" links for the workspace page's mail action: one plain recipient, bounded texts.

#include <optional>
#include <string>
#include <string_view>

namespace qv::NativeMail {

// The link, or nothing when the recipient is not one plain address or a text is too long.
// Texts are never shortened; an empty subject or body is left out of the query.
std::optional<std::string> url(std::string_view to, std::string_view subject, std::string_view body);

}  // namespace qv::NativeMail
