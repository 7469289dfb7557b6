// The workspace page's mail action and the toasts built from the backend's event feed and
// from phone commands. The first input byte picks:
//   0  mail: lines "to", "subject", then the body
//   1  the event feed (JSON): fresh events and their toasts
//   2  a phone command's text
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "native/base/json.h"
#include "native/base/text.h"
#include "native/base/uri_components.h"
#include "native/links/native_deep_link.h"
#include "native/links/native_mail.h"
#include "native/links/native_toast.h"

namespace {

using qv::fuzz::check;
using qv::fuzz::line;

void mail(std::string_view rest) {
  std::string_view to = line(rest), subject = line(rest), body = rest;
  auto link = qv::NativeMail::url(to, subject, body);
  if (!link) return;
  check(to.size() <= 254 && qv::graphemeCount(subject) <= 200 && qv::graphemeCount(body) <= 2000);
  // The link reads back as exactly the recipient and texts it was made from.
  auto parts = qv::UriComponents::parse(*link);
  check(parts && parts->scheme == "mailto" && !parts->host && !parts->fragment);
  check(qv::percentDecode(parts->path) == std::string(to));
  auto items = parts->queryItems();
  check(items.has_value());
  std::vector<std::pair<std::string, std::string>> expected;
  if (!subject.empty()) expected.emplace_back("subject", subject);
  if (!body.empty()) expected.emplace_back("body", body);
  check(*items == expected);
}

void feed(std::string_view text) {
  auto json = qv::parseJson(text);
  if (!json) return;
  constexpr int64_t after = 3;
  constexpr double now = 1.7e9;
  if (json->is_object()) (void)qv::NativeToast::fromEvent(*json, now);
  auto fresh = qv::NativeToast::fresh(*json, after);
  check(fresh.events.size() <= 50 && fresh.latest >= after);
  int64_t last = after;
  for (const auto& e : fresh.events) {
    auto seq = qv::NativeToast::seq(e.at("seq"));
    check(seq && *seq > after && *seq >= last);
    last = *seq;
    auto toast = qv::NativeToast::fromEvent(e, now);
    if (!toast) continue;
    check(toast->at("id") == "event-" + std::to_string(*seq));
    check(qv::NativeToast::eventKinds().count(toast->at("kind").get<std::string>()) == 1);
    for (const char* key : {"name", "referrer_first_name"})
      if (toast->contains(key)) check(qv::graphemeCount(toast->at(key).get<std::string>()) <= 80);
    if (toast->contains("logo_url"))
      check(qv::NativeDeepLink::matches(toast->at("logo_url").get<std::string>(),
                                        "^/integration-logo/[a-z0-9_-]{1,64}$"));
    if (toast->contains("use_cases")) {
      const auto& uses = toast->at("use_cases");
      check(uses.size() <= 6);
      for (const auto& u : uses) check(!u.get<std::string>().empty() && qv::graphemeCount(u.get<std::string>()) <= 120);
    }
  }
  check(fresh.latest == last);
  auto kinds = qv::NativeToast::refreshKinds(fresh.events);
  for (size_t i = 0; i < kinds.size(); ++i) {
    check(qv::NativeToast::refreshable().count(kinds[i]) == 1);
    for (size_t j = 0; j < i; ++j) check(kinds[i] != kinds[j]);
  }
}

void command(std::string_view text) {
  const qv::Uuid uuid{};
  auto toast = qv::NativeToast::remoteCommand(text, 1.7e9, uuid);
  if (!toast) return;
  const std::string detail = toast->at("detail").get<std::string>();
  check(!detail.empty() && qv::graphemeCount(detail) <= 160 && qv::isValidUtf8(detail));
  check(detail.front() != ' ' && detail.find("  ") == std::string::npos);
  for (char32_t cp : qv::codePoints(detail)) check(cp == U' ' || !qv::isWhiteSpace(cp));
  // The cut to 160 may end on the space between two words; otherwise a cleaned text is its
  // own cleaning.
  if (qv::graphemeCount(detail) == 160) return;
  check(detail.back() != ' ');
  auto again = qv::NativeToast::remoteCommand(detail, 1.7e9, uuid);
  check(again && again->at("detail") == detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      mail(input);
      break;
    case 1:
      feed(input);
      break;
    case 2:
      command(input);
      break;
  }
  return 0;
}
