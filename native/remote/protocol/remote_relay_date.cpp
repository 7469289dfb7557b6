/*
 * Turns a timestamp text into seconds since 1970 in two stages. The public reader first rewrites
 * the relay's looser spelling into one strict form, and the strict reader then checks each
 * position and range before doing the arithmetic. Calendar dates become day counts by integer
 * arithmetic, without the system's time zone or locale data. Text that does not fit exactly gives
 * nullopt, never a partial date.
 */
#include "native/remote/protocol/remote_relay_date.h"

#include <cstdint>
#include <string>

#include "native/base/text.h"

namespace qv::RemoteRelayDate {

namespace {

// Checks the bounds itself, so callers may ask for digits past the end. On failure `out` may hold
// a partial number and must not be used.
bool digits(const std::string& s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, which puts the leap day at the end of the year. 1970-01-01 becomes
  // year 1969 with era 4, year-of-era 369 and day-of-year 306; that makes 584388 + 135080 - 719468
  // = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return days[m - 1];
}

[[nodiscard]] std::optional<double> readInternetDate(const std::string& s) {
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index, so the separators up to `s[16]` are
  // within the text.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // A second of 60 is refused, so leap seconds do not read.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  size_t at = 19;
  int millis = 0;
  if (at < s.size() && s[at] == '.') {
    if (!digits(s, at + 1, 3, millis)) return std::nullopt;
    at += 4;
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    at += 1;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // The offset is subtracted below, since local time runs ahead of UTC for "+": 12:00 at +02:00
    // is 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (at != s.size()) return std::nullopt;
  const int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(secs) + millis / 1000.0;
}

}  // namespace

std::optional<double> parseDate(std::string_view text) {
  std::string s = trimWhitespace(text);
  for (char& c : s)
    if (c == ' ') c = 'T';
  const size_t n = s.size();
  // Completes a bare hour offset, so "+00" becomes "+00:00". A date alone such as "2026-03-01"
  // also matches through its "-01", but it is still too short for the strict reader and gives
  // nullopt.
  if (n >= 3 && (s[n - 3] == '+' || s[n - 3] == '-') && isdigit(static_cast<unsigned char>(s[n - 2])) &&
      isdigit(static_cast<unsigned char>(s[n - 1])))
    s += ":00";
  // The first "." followed by digits: keep three digits of the fraction, padded with zeros.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '.' || !isdigit(static_cast<unsigned char>(s[i + 1]))) continue;
    size_t end = i + 1;
    while (end < s.size() && isdigit(static_cast<unsigned char>(s[end]))) ++end;
    // Cuts without rounding: ".123456" becomes ".123" and ".5" becomes ".500". The zone after the
    // digits is kept.
    std::string fraction = s.substr(i + 1, std::min<size_t>(3, end - i - 1));
    fraction.resize(3, '0');
    s = s.substr(0, i) + "." + fraction + s.substr(end);
    break;
  }
  return readInternetDate(s);
}

}  // namespace qv::RemoteRelayDate
