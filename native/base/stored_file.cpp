/*
 * Reads a stored file whole within a size bound, parses it as JSON, and moves a file that could
 * not be used to a fresh name beside it. The steps are separate: the reason a failed read or parse
 * gives can be handed to keepUnreadableFile(), which also puts it in the log. Parse failures are
 * therefore reduced to a few fixed words, as the parser's own description may quote the file's
 * content.
 */
#include "native/base/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "native/base/codec.h"
#include "native/base/json.h"
#include "native/base/log.h"
#include "native/base/random.h"

namespace qv {

// A file that does not exist is a success holding nullopt, apart from an empty file, which is a
// success holding an empty string. Any other error is a failure.
Result<std::optional<std::string>, std::string> readStoredFile(const std::filesystem::path& path, size_t maxBytes) {
  auto failure = [](int err) { return Failure{std::generic_category().message(err)}; };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close() may change errno.
      int err = errno;
      ::close(fd);
      return failure(err);
    }
    if (n == 0) break;
    // Counts the bytes actually read, so a file that grows meanwhile is bounded too. Exactly
    // maxBytes is accepted.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return Failure{"larger than " + std::to_string(maxBytes) + " bytes"};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

namespace {

// Follows the parser only to learn where it gave up; builds nothing, so no depth matters.
class FailurePosition final : public nlohmann::json_sax<Json> {
 public:
  // Returning true lets the parse run on; only parse_error() returns false, which ends it.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    position_ = position;
    return false;
  }
  std::optional<std::size_t> position_;
};

}  // namespace

Result<Json, std::string> parseStoredJson(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Failure{std::string("empty")};
  auto parsed = parseJsonWithReason(text);
  if (parsed) return parsed;
  // The parser takes a NUL as the end of input, so one in last place would pass for truncation
  // below.
  if (text.find('\0') != std::string_view::npos) return Failure{std::string("not JSON")};
  FailurePosition where;
  Json::sax_parse(text.begin(), text.end(), &where, Json::input_format_t::json, /*strict=*/true);
  if (!where.position_) return parsed;  // the nesting limit, whose reason quotes nothing
  // A fault at or past the last byte means the text ran out: {"a": is truncated, while {"a":x}
  // fails at its sixth byte of seven and is not JSON.
  return Failure{std::string(*where.position_ >= text.size() ? "truncated JSON" : "not JSON")};
}

std::string unreadablePrefix(std::string_view name) { return std::string(name) + ".unreadable-"; }

std::string unreadableName(std::string_view name) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  // The stamp counts whole seconds, so four random bytes, eight hex digits, keep names made within
  // the same second apart.
  return unreadablePrefix(name).append(stamp).append("-").append(hexEncode(randomBytes(4)));
}

void logKeptUnreadable(std::string_view what, std::string_view reason, std::string_view keptAs) {
  std::string line = "Quorvel: ";
  line.append(what).append(" could not be read (").append(reason).append("); it is kept as ").append(keptAs);
  logLine(line);
}

void logNotKept(std::string_view what, std::string_view reason, std::string_view why) {
  std::string line = "Quorvel: ";
  line.append(what).append(" could not be read (").append(reason).append(") nor kept aside (").append(why);
  logLine(line + ")");
}

Result<std::filesystem::path, std::error_code> keepUnreadableFile(const std::filesystem::path& path,
                                                                  std::string_view reason) {
  const std::string what = "the settings file " + path.string();
  // In the generic category, like the errors of `take`, so that a name already taken compares
  // equal to it.
  const std::error_code clash(EEXIST, std::generic_category());
  auto exists = [&](const std::string& name) -> Result<bool, std::error_code> {
    // lstat() does not follow links, so a dangling symbolic link also counts as a taken name.
    // Errors other than ENOENT are passed on, not read as a free name.
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Failure{std::error_code(errno, std::generic_category())};
  };
  auto take = [&](const std::string& name) -> Result<void, std::error_code> {
    // The check for an existing target and the move are one step: a file that appears after
    // `exists` said no gives EEXIST and is not overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace rename: a hard link never replaces either.
      if (::link(path.c_str(), name.c_str()) == 0) {
        // The content already has its new name, so a failure here still counts as kept; the file
        // then stands under both names.
        if (::unlink(path.c_str()) != 0) logIgnored("removing the name of a kept settings file");
        return {};
      }
      err = errno;
    }
    return Failure{std::error_code(err, std::generic_category())};
  };
  // The whole path as the name, so that each name tried is a path beside the file.
  auto kept = keepUnderFreshName(path.string(), what, reason, clash, exists, take);
  if (!kept) {
    logNotKept(what, reason, kept.error().message());
    return Failure{kept.error()};
  }
  return std::filesystem::path(*kept);
}

}  // namespace qv
