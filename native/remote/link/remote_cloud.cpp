/*
 * Turns named procedure calls into HTTPS POSTs to the relay and reduces each outcome to one
 * result: a JSON value, or a status with a short code. Configuration text passes through
 * readConfig(), whose URL and key tests run before fromBundle() builds a client; the constructor
 * itself tests nothing. rpc() refuses a bad name or parameter object before any request exists,
 * then hands the exchange to the HTTP client, whose answer goes through interpret() to the
 * completion. realtimeURL() builds the websocket address from the same base and key. After
 * construction the members shown here are only read, so calls share no changing state.
 */
#include "native/remote/link/remote_cloud.h"

#include "native/base/ascii.h"
#include "native/base/file.h"
#include "native/base/json.h"
#include "native/net/http_client.h"

namespace qv {

namespace {

// True for empty text as well, so callers that need at least one character test for that
// themselves.
bool allOf(std::string_view text, bool (*ok)(char)) {
  for (char c : text) {
    if (!ok(c)) return false;
  }
  return true;
}

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lowerOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool base64url(char c) { return ascii::isAlpha(c) || ascii::isDigit(c) || c == '_' || c == '-'; }

// The exact length is compared first, which leaves room for just a 20-character project label
// between scheme and domain. A port, path or extra subdomain therefore fails, and the later
// substr() calls stay within the text.
bool validURL(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  const std::string_view domain = RemoteSupabase::projectDomain;
  if (url.size() != scheme.size() + 20 + domain.size()) return false;
  return url.substr(0, scheme.size()) == scheme && allOf(url.substr(scheme.size(), 20), lowerOrDigit) &&
         url.substr(scheme.size() + 20) == domain;
}

// Two key shapes pass: the publishable prefix plus 8 to 200 base64url characters, or three
// dot-separated token segments. A prefixed key of the wrong length falls through to the token test
// and fails there, since its header cannot start with "eyJ".
bool validKey(std::string_view key) {
  const std::string_view prefix = RemoteSupabase::keyPrefix;
  if (key.substr(0, prefix.size()) == prefix) {
    auto rest = key.substr(prefix.size());
    if (rest.size() >= 8 && rest.size() <= 200 && allOf(rest, base64url)) return true;
  }
  // A compact token: its header segment starts with the encoding of `{"` and a letter.
  size_t first = key.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = key.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  auto header = key.substr(0, first);
  auto payload = key.substr(first + 1, second - first - 1);
  // Takes everything after the second dot, so a fourth segment would leave a dot in here and fail
  // base64url.
  auto signature = key.substr(second + 1);
  return header.size() > 3 && header.substr(0, 3) == "eyJ" && allOf(header, base64url) && !payload.empty() &&
         allOf(payload, base64url) && allOf(signature, base64url);
}

bool validName(std::string_view name) {
  constexpr std::string_view prefix = "qv_remote_";
  if (name.substr(0, prefix.size()) != prefix) return false;
  auto rest = name.substr(prefix.size());
  return !rest.empty() && rest.size() <= 50 && allOf(rest, lowerOrUnderscore);
}

bool validCode(std::string_view code) { return !code.empty() && code.size() <= 40 && allOf(code, lowerOrUnderscore); }

}  // namespace

RemoteSupabase::RemoteSupabase(std::string base, std::string key, HttpClient& http, Executor& replies, double timeout)
    : base_(std::move(base)), key_(std::move(key)), http_(http), replies_(replies), timeout_(timeout) {}

std::optional<RemoteSupabase::Config> RemoteSupabase::readConfig(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto url = jsonString(*doc, "url");
  if (!url) return std::nullopt;
  // Slashes are trimmed from both ends before the exact-length test, so a trailing "/" in the file
  // does no harm. Text made only of slashes becomes empty and is then refused by validURL().
  size_t first = url->find_first_not_of('/');
  if (first == std::string::npos) {
    url->clear();
  } else {
    *url = url->substr(first, url->find_last_not_of('/') - first + 1);
  }
  auto key = jsonString(*doc, "publishableKey");
  // The older field is consulted only when the first yields no string; a malformed publishableKey
  // is not replaced by a good anonKey.
  if (!key) key = jsonString(*doc, "anonKey");
  if (!key) return std::nullopt;
  if (!validURL(*url) || !validKey(*key)) return std::nullopt;
  return Config{*url, *key};
}

std::unique_ptr<RemoteSupabase> RemoteSupabase::fromBundle(const std::filesystem::path& resources, HttpClient& http,
                                                           Executor& replies) {
  if (resources.empty()) return nullptr;
  auto text = readFile(resources / "cloud-config.json");
  if (!text) return nullptr;
  auto config = readConfig(*text);
  if (!config) return nullptr;
  return std::make_unique<RemoteSupabase>(config->url, config->key, http, replies);
}

std::optional<std::string> RemoteSupabase::realtimeURL() const {
  std::string rest;
  if (base_.rfind("https://", 0) == 0) {
    rest = base_.substr(8);
  } else if (base_.rfind("http://", 0) == 0) {
    rest = base_.substr(7);
  } else {
    return std::nullopt;
  }
  // A base that already holds a query or fragment would swallow the path appended below, so it
  // gives no address.
  if (rest.empty() || rest.find_first_of("?#") != std::string::npos) return std::nullopt;
  if (rest.back() != '/') rest += '/';
  // The key is base64url or the publishable form: nothing in it needs escaping in a query.
  for (char c : key_) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return std::nullopt;
  }
  return "wss://" + rest + "realtime/v1/websocket?apikey=" + key_ + "&vsn=1.0.0";
}

RemoteCloudResult RemoteSupabase::interpret(int status, const std::string& body, const std::string& transportError) {
  // An oversized reply is told apart by the start of the transport's error text and reported as
  // "invalid", not "unreachable". That wording must stay in step with the HTTP client.
  if (transportError.rfind("response exceeds", 0) == 0) return Failure{RemoteCloudError{0, "invalid"}};
  if (!transportError.empty()) status = 0;
  std::optional<Json> value;
  if (!body.empty() && status != 0) value = parseJson(body);
  if (status >= 200 && status < 300) {
    return std::make_shared<const Json>(value ? std::move(*value) : Json(nullptr));
  }
  std::string code;
  if (value && value->is_object()) {
    // The relay's message becomes the code only if it looks like one: "not_found" passes, while
    // "Not found" fails on the capital and the space and gets a fallback chosen by status.
    if (auto message = jsonString(*value, "message"); message && validCode(*message)) code = *message;
  }
  if (code.empty()) code = status == 401 ? "unauthorized" : status == 0 ? "unreachable" : "error";
  return Failure{RemoteCloudError{status, code}};
}

void RemoteSupabase::rpc(const std::string& name, const Json& params, const std::string& token, Completion completion) {
  if (!validName(name) || !params.is_object()) {
    completion(Failure{RemoteCloudError{400, "invalid"}});
    return;
  }
  std::string body;
  // Serializing can throw, for example on a string that is not valid UTF-8; that ends as the same
  // refusal as a bad name.
  try {
    body = params.dump();
  } catch (const std::exception&) {
    completion(Failure{RemoteCloudError{400, "invalid"}});
    return;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/rest/v1/rpc/" + name;
  request.headers = {{"Content-Type", "application/json"}, {"apikey", key_}, {"Authorization", "Bearer " + token}};
  request.body = std::move(body);
  request.timeout = timeout_;
  request.followRedirects = false;
  request.maxResponseBytes = maxReplyBytes;
  http_.send(std::move(request), replies_, [completion = std::move(completion)](HttpResult response) {
    if (!response) return completion(interpret(0, {}, response.error()));
    completion(interpret(response->status, response->body, {}));
  });
}

}  // namespace qv
