// The Date rules of coercions.hpp: js_date_from_value, parse_date_time_text, time_clip.

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/json/text.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"

namespace vellmor::timescale_api {

namespace {

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;
// This is 100,000,000 days of 86,400,000 ms on either side of 1970, the reach of a JavaScript
// Date. It extends past the years allowed above, so a number can pass this limit and still have to
// be checked with representable().
constexpr std::int64_t kClipMillis = 8'640'000'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down: year
  // -1 gives era -1 and a year of era of 399, never a negative one.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  // Day of the March-based year: 1 March is 0 and 1 January is (153 * 10 + 2) / 5 = 306.
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 itself the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool valid_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  static constexpr std::array<std::int64_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before the next line, which uses it as an index into kDays.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) return false;
  const std::int64_t last = month == 2 && is_leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
  return day <= last;
}

// The seconds of the date-time type's range: years -262144 to 262143.
constexpr std::int64_t kFirstSecond = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
// An exclusive bound: the first second of the year after kMaxYear.
constexpr std::int64_t kEndSecond = days_from_civil(kMaxYear + 1, 1, 1) * kSecondsPerDay;

bool representable(std::int64_t seconds) { return seconds >= kFirstSecond && seconds < kEndSecond; }

// Rounds toward negative infinity where plain division rounds toward zero: -1 by 1000 gives -1,
// not 0. Times before 1970 need this to land in the right second or millisecond.
std::int64_t floor_divide(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

// Calendar fields as written; a second of 60 counts as the first second of the next minute.
struct Fields {
  std::int64_t year = 1970;
  std::int64_t month = 1;
  std::int64_t day = 1;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::int64_t nanos = 0;

  // There are no lower bounds for the time fields because the scanner's digits() cannot return a
  // negative number. Call this before seconds(): a signed year may have 18 digits, and only the
  // year check keeps the multiplication there from overflowing.
  bool valid() const { return valid_date(year, month, day) && hour <= 23 && minute <= 59 && second <= 60; }
  // Seconds since 1970 as if the fields were UTC.
  std::int64_t seconds() const {
    // Plain addition gives a second of 60 its meaning: 23:59:60 comes to 86400 seconds, which is
    // 00:00:00 of the next day.
    return days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  }
};

// An instant as seconds and a fraction in [0, 1 s), before time_clip.
std::optional<Instant> finish(std::int64_t seconds, std::int64_t nanos) {
  // Valid fields are not enough here, since subtracting a zone offset can push an instant at
  // either end of the year range outside it.
  if (!representable(seconds)) return std::nullopt;
  return time_clip(seconds, nanos);
}

// A forward-only cursor shared by the parsers below. It holds a view, so the text must outlive it
// and the words it returns. The take functions move only on a match, but digits() and the readers
// built on it may fail after consuming input, so a caller then gives up on the text or goes back
// with rewind().
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // Lets a caller remember a sign before take_one_of() consumes it; the result is empty at the end
  // of the text.
  std::optional<char> peek() const { return done() ? std::nullopt : std::optional<char>(text_[pos_]); }

  bool take(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool take_one_of(std::string_view set) {
    if (done() || set.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }

  // Greedy: up to `max` digits, failing below `min`.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < max && !done() && is_digit(text_[pos_])) {
      // Keeps the next step inside 64 bits: a value of at most 10^17 grows to at most 10^18 + 9.
      if (value > 100'000'000'000'000'000) return std::nullopt;
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return std::nullopt;
    // The count is kept because leading zeros vanish from the value; rfc2822() tells "24" from
    // "0024" by it.
    if (count != nullptr) *count = n;
    return value;
  }

  // %Y: one to four digits, or a sign followed by any number of digits.
  std::optional<std::int64_t> year() {
    // At most 18 digits are read after a sign. A longer run leaves a digit where the caller
    // expects a separator or the end, so the text is refused; the same happens to an unsigned
    // "12345-01-01" after 1234.
    if (take('-')) {
      const auto v = digits(1, 18);
      return v ? std::optional<std::int64_t>(-*v) : std::nullopt;
    }
    if (take('+')) return digits(1, 18);
    return digits(1, 4);
  }

  // After a ".": the digits of a fraction of a second, the first nine counted.
  std::optional<std::int64_t> fraction() {
    std::size_t n = 0;
    std::int64_t nanos = 0;
    while (!done() && is_digit(text_[pos_])) {
      // Digits past the ninth are consumed but dropped, so the fraction is cut off, not rounded.
      if (n < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++n;
      ++pos_;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads 5 and is multiplied by ten eight
    // times, giving 500,000,000.
    for (; n < 9; ++n) nanos *= 10;
    return nanos;
  }

  // Never fails: with no letter at the cursor it returns an empty view and does not move.
  std::string_view word() {
    const std::size_t start = pos_;
    while (!done() && is_alpha(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Folding white space of RFC 2822; returns how many characters were skipped.
  std::size_t skip_space() {
    const std::size_t start = pos_;
    while (!done() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) ++pos_;
    return pos_ - start;
  }

  // "(" … ")", nested, with backslash escapes.
  bool skip_comment() {
    // False means no comment starts here, or the text ended before the closing parenthesis.
    // "(a(b)c)" takes depth through 1, 2, 1 and 0.
    if (!take('(')) return false;
    int depth = 1;
    while (!done() && depth > 0) {
      const char c = text_[pos_++];
      if (c == '\\') {
        // A backslash must have a character to escape; that character is skipped unseen, so "\)"
        // closes nothing.
        if (done()) return false;
        ++pos_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    return depth == 0;
  }

  std::size_t position() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "%Y-%m-%d", continuing into a time when `s` goes on.
bool scan_date(Scanner& s, Fields& f) {
  // Fills `f` only once all three parts are read, and leaves both the range check and any
  // remaining text to the caller. One-digit months and days are accepted.
  const auto year = s.year();
  if (!year || !s.take('-')) return false;
  const auto month = s.digits(1, 2);
  if (!month || !s.take('-')) return false;
  const auto day = s.digits(1, 2);
  if (!day) return false;
  f.year = *year;
  f.month = *month;
  f.day = *day;
  return true;
}

std::optional<Fields> date_only(std::string_view text) {
  Scanner s(text);
  Fields f;
  // done() refuses trailing text, so a date followed by a time falls through to a later form.
  // valid() refuses days such as 2024-02-30.
  if (!scan_date(s, f) || !s.done() || !f.valid()) return std::nullopt;
  return f;
}

// RFC 3339: YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM), the T also "t" or a blank.
std::optional<std::pair<std::int64_t, std::int64_t>> rfc3339(std::string_view text) {
  Scanner s(text);
  Fields f;
  // Every width is exact in this form, unlike the one-or-two-digit parts of scan_date().
  const auto year = s.digits(4, 4);
  if (!year || !s.take('-')) return std::nullopt;
  const auto month = s.digits(2, 2);
  if (!month || !s.take('-')) return std::nullopt;
  const auto day = s.digits(2, 2);
  if (!day || !s.take_one_of("Tt ")) return std::nullopt;
  const auto hour = s.digits(2, 2);
  if (!hour || !s.take(':')) return std::nullopt;
  const auto minute = s.digits(2, 2);
  if (!minute || !s.take(':')) return std::nullopt;
  const auto second = s.digits(2, 2);
  if (!second) return std::nullopt;
  f = Fields{*year, *month, *day, *hour, *minute, *second, 0};
  if (s.take('.')) {
    const auto nanos = s.fraction();
    if (!nanos) return std::nullopt;
    f.nanos = *nanos;
  }
  std::int64_t offset = 0;
  // A zone is required. A date and time without one fails here and is later read by
  // local_date_time() in the process's zone.
  if (!s.take_one_of("Zz")) {
    const auto sign = s.peek();
    if (!s.take_one_of("+-")) return std::nullopt;
    const auto oh = s.digits(2, 2);
    if (!oh || !s.take(':')) return std::nullopt;
    const auto om = s.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (*sign == '-' ? -1 : 1);
  }
  if (!s.done() || !f.valid()) return std::nullopt;
  // The offset is east of UTC, so it is subtracted: 10:00:00+01:00 becomes 09:00:00 UTC. valid()
  // has already passed, as seconds() requires.
  return std::pair{f.seconds() - offset, f.nanos};
}

// "…T24:00:00Z" and its kin: the start of the next day.
std::optional<std::pair<std::int64_t, std::int64_t>> end_of_day(std::string_view text) {
  const std::size_t at = text.find("T24:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view part = text.substr(at + 4);
  // Cuts off the zone so that only the minutes, seconds and fraction are judged; rfc3339() checks
  // the zone further down.
  part = part.substr(0, part.find_first_of("Z+-"));
  std::string_view tail;
  if (part.substr(0, 5) == "00:00") {
    tail = part.substr(5);
  } else if (part.substr(0, 2) == "00") {
    tail = part.substr(2);
  } else {
    return std::nullopt;
  }
  // Only a fraction made of zeros may follow: ".000" passes, while ".5" would lie beyond midnight
  // and is refused.
  if (!tail.empty() && (tail.front() != '.' || tail.find_first_not_of('0', 1) != std::string_view::npos)) {
    return std::nullopt;
  }
  std::string midnight(text);
  // `at` is the position of the "T", so the two characters after it are the "24". With "00" in
  // their place rfc3339() can read the text, having refused hour 24 before.
  midnight.replace(at + 1, 2, "00");
  auto read = rfc3339(midnight);
  if (!read) return std::nullopt;
  // Adding a day's seconds avoids carrying into the month or year: 2024-02-28T24:00:00Z becomes
  // 2024-02-28T00:00:00Z plus 86400, which is 2024-02-29T00:00:00Z.
  read->first += kSecondsPerDay;
  return read;
}

std::optional<std::int64_t> month_of_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (json::iequals_ascii(name, kMonths[i])) return static_cast<std::int64_t>(i + 1);
  }
  return std::nullopt;
}

// 0 for Sunday.
std::optional<std::int64_t> weekday_of_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (std::size_t i = 0; i < kDays.size(); ++i) {
    if (json::iequals_ascii(name, kDays[i])) return static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

// Offset in seconds of an RFC 2822 zone: ±hhmm, UT, GMT, the US zones; other letters mean -0000.
std::optional<std::int64_t> rfc2822_zone(Scanner& s) {
  const auto sign = s.peek();
  if (s.take_one_of("+-")) {
    const auto hhmm = s.digits(4, 4);
    if (!hhmm) return std::nullopt;
    const std::int64_t minutes = *hhmm % 100;
    const std::int64_t seconds = (*hhmm / 100) * 3600 + minutes * 60;
    // "+0530" gives 5 * 3600 + 30 * 60 = 19800. The largest offset accepted is 2359; "+2400" would
    // be a whole day and is refused.
    if (minutes > 59 || seconds >= kSecondsPerDay) return std::nullopt;
    return *sign == '-' ? -seconds : seconds;
  }
  const std::string_view name = s.word();
  // A missing zone is an error and not UTC; only a name that is present but not in the table falls
  // through to 0.
  if (name.empty()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kZones = {{
      {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7},
  }};
  for (const auto& [zone, hours] : kZones) {
    if (json::iequals_ascii(name, zone)) return hours * 3600;
  }
  return 0;
}

// [day-name ","] day month-name year hh:mm[:ss] zone [comments], e.g. "Fri, 05 Jan 2024 10:00:00 +0100".
std::optional<std::pair<std::int64_t, std::int64_t>> rfc2822(std::string_view text) {
  Scanner s(text);
  s.skip_space();
  std::optional<std::int64_t> weekday;
  const std::size_t start = s.position();
  if (const auto day_name = weekday_of_name(s.word())) {
    s.skip_space();
    if (s.take(',')) {
      weekday = day_name;
    } else {
      // A day name counts only with its comma. Going back to its first letter makes the day number
      // below fail, so "Fri 05 Jan ..." is refused.
      s.rewind(start);
    }
  } else {
    // The word may have consumed letters that are no day name; they are put back so that they are
    // not silently skipped.
    s.rewind(start);
  }
  s.skip_space();
  Fields f;
  const auto day = s.digits(1, 2);
  if (!day || s.skip_space() == 0) return std::nullopt;
  const auto month = month_of_name(s.word());
  if (!month || s.skip_space() == 0) return std::nullopt;
  std::size_t year_digits = 0;
  const auto year = s.digits(2, 18, &year_digits);
  if (!year || s.skip_space() == 0) return std::nullopt;
  f.day = *day;
  f.month = *month;
  // Short years are completed by their digit count: 49 gives 2049, 50 gives 1950 and 124 gives
  // 2024. With four digits or more the year stands as written, so "0024" is the year 24.
  f.year = year_digits == 2 ? (*year < 50 ? *year + 2000 : *year + 1900) : year_digits == 3 ? *year + 1900 : *year;
  const auto hour = s.digits(2, 2);
  if (!hour || !s.take(':')) return std::nullopt;
  const auto minute = s.digits(2, 2);
  if (!minute) return std::nullopt;
  f.hour = *hour;
  f.minute = *minute;
  if (s.take(':')) {
    const auto second = s.digits(2, 2);
    if (!second) return std::nullopt;
    f.second = *second;
  }
  if (s.skip_space() == 0) return std::nullopt;
  const auto offset = rfc2822_zone(s);
  if (!offset) return std::nullopt;
  s.skip_space();
  // After the zone only comments and white space may follow; anything else refuses the whole text.
  while (!s.done()) {
    if (!s.skip_comment()) return std::nullopt;
    s.skip_space();
  }
  if (!f.valid()) return std::nullopt;
  if (weekday) {
    const std::int64_t days = days_from_civil(f.year, f.month, f.day);
    // 1970-01-01 was a Thursday, number 4, and adding 7 keeps the remainder positive for earlier
    // days. 5 January 2024 is day 19727: 19727 % 7 = 1, and (1 + 7 + 4) % 7 = 5, a Friday. The day
    // name is compared with the date as written, before the offset is applied.
    if (((days % 7) + 7 + 4) % 7 != *weekday) return std::nullopt;
  }
  return std::pair{f.seconds() - *offset, std::int64_t{0}};
}

// "%m/%d/%Y"
std::optional<Fields> us_date(std::string_view text) {
  Scanner s(text);
  Fields f;
  const auto month = s.digits(1, 2);
  if (!month || !s.take('/')) return std::nullopt;
  const auto day = s.digits(1, 2);
  if (!day || !s.take('/')) return std::nullopt;
  // No century is added here, unlike in rfc2822(): "1/5/24" is a day in the year 24.
  const auto year = s.year();
  if (!year || !s.done()) return std::nullopt;
  f.year = *year;
  f.month = *month;
  f.day = *day;
  if (!f.valid()) return std::nullopt;
  return f;
}

// "%Y-%m-%d<separator>%H:%M:%S%.f" or, without seconds, "%Y-%m-%d<separator>%H:%M".
std::optional<Fields> local_date_time(std::string_view text, char separator, bool with_seconds) {
  Scanner s(text);
  Fields f;
  if (!scan_date(s, f) || !s.take(separator)) return std::nullopt;
  const auto hour = s.digits(1, 2);
  if (!hour || !s.take(':')) return std::nullopt;
  const auto minute = s.digits(1, 2);
  if (!minute) return std::nullopt;
  f.hour = *hour;
  f.minute = *minute;
  // With `with_seconds` false, text that does have seconds fails at done() below, so the two
  // variants never accept the same text.
  if (with_seconds) {
    if (!s.take(':')) return std::nullopt;
    const auto second = s.digits(1, 2);
    if (!second) return std::nullopt;
    f.second = *second;
    if (s.take('.')) {
      const auto nanos = s.fraction();
      if (!nanos) return std::nullopt;
      f.nanos = *nanos;
    }
  }
  if (!s.done() || !f.valid()) return std::nullopt;
  return f;
}

// The zone's offset from UTC at an instant, in seconds east.
std::optional<std::int64_t> offset_at(std::int64_t instant) {
  const auto t = static_cast<std::time_t>(instant);
  std::tm local{};
  // localtime_r fails when the year does not fit its result; that instant then offers no offset.
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

// The earliest instant at which the local clock reads `local`, if any does.
std::optional<std::int64_t> earliest_instant_showing(std::int64_t local) {
  std::vector<std::int64_t> offsets;
  const auto consider = [&offsets](std::optional<std::int64_t> offset) {
    if (offset && std::find(offsets.begin(), offsets.end(), *offset) == offsets.end()) offsets.push_back(*offset);
  };
  // Offsets are below a day, so every candidate instant lies within a day of `local`.
  for (const std::int64_t probe : {-kSecondsPerDay, -kSecondsPerDay / 2, std::int64_t{0}, kSecondsPerDay / 2,
                                   kSecondsPerDay}) {
    consider(offset_at(local + probe));
  }
  // A second round picks up offsets in force at the candidates themselves. The count is fixed
  // beforehand because consider() appends to the same vector.
  for (std::size_t i = 0, n = offsets.size(); i < n; ++i) consider(offset_at(local - offsets[i]));
  std::optional<std::int64_t> earliest;
  for (const std::int64_t offset : offsets) {
    const std::int64_t instant = local - offset;
    if (offset_at(instant) == offset && (!earliest || instant < *earliest)) earliest = instant;
  }
  return earliest;
}

// A local wall-clock time (seconds since 1970 as if it were UTC) in the process's zone: a time
// shown twice takes the earlier instant; one skipped by a forward change reads with the offset
// from before the change.
std::optional<std::int64_t> resolve_local_time(std::int64_t local) {
  // The search below runs only for a time that the local clock never shows.
  if (const auto instant = earliest_instant_showing(local)) return instant;
  constexpr std::int64_t kSearchMinutes = 180;
  std::optional<std::int64_t> offset_before;
  std::optional<std::int64_t> offset_after;
  for (std::int64_t m = 1; m <= kSearchMinutes && !offset_before; ++m) {
    // Steps back a minute at a time to the nearest time the clock does show; shown time minus
    // instant is the offset in force there. The next loop does the same going forward.
    if (const auto instant = earliest_instant_showing(local - m * 60)) offset_before = local - m * 60 - *instant;
  }
  for (std::int64_t m = 1; m <= kSearchMinutes && !offset_after; ++m) {
    if (const auto instant = earliest_instant_showing(local + m * 60)) offset_after = local + m * 60 - *instant;
  }
  // Reached without both offsets when the skipped stretch extends more than 180 minutes to either
  // side; no instant is given then.
  if (!offset_before || !offset_after) return std::nullopt;
  // Moves the time forward by the size of the jump. In New York 02:30 on 2024-03-10 is skipped: -4
  // h minus -5 h is one hour, so 03:30 is looked up and gives 07:30 UTC, the same as 02:30 read at
  // -5 h.
  return earliest_instant_showing(local + (*offset_after - *offset_before));
}

std::optional<Instant> local_instant(const Fields& f) {
  tzset();  // picks up a changed TZ; localtime_r alone need not
  const auto instant = resolve_local_time(f.seconds());
  if (!instant) return std::nullopt;
  return finish(*instant, f.nanos);
}

std::optional<Instant> utc_instant(const Fields& f) { return finish(f.seconds(), f.nanos); }

}  // namespace

std::optional<Instant> time_clip(std::int64_t seconds, std::int64_t nanoseconds) {
  // A coarse check that keeps the multiplication below from overflowing. It leaves one second of
  // slack, and the exact limit is applied to the milliseconds afterwards.
  if (seconds < -kClipMillis / 1000 - 1 || seconds > kClipMillis / 1000 + 1) return std::nullopt;
  // The fraction is rounded down and always counts forward from the second: -1 s with 999,999,999
  // ns is -1000 + 999 = -1 ms.
  const std::int64_t millis = seconds * 1000 + floor_divide(nanoseconds, 1'000'000);
  if (millis < -kClipMillis || millis > kClipMillis) return std::nullopt;
  return Instant(std::chrono::milliseconds(millis));
}

std::optional<Instant> parse_date_time_text(std::string_view text) {
  // Stored readings carry RFC 3339 times, so that form goes first. It needs a ':', which none of
  // the date-only forms below can have, so the order changes no result.
  if (const auto instant = rfc3339(text)) return finish(instant->first, instant->second);
  // A date alone means midnight UTC, whereas us_date() and the zoneless date-times at the end are
  // read in the process's zone.
  if (const auto date = date_only(text)) return utc_instant(*date);
  // "2024-03" is completed to the first of its month. A full date cannot pass by this route, as
  // the extra "-01" would be left over.
  if (const auto month = date_only(std::string(text) + "-01")) return utc_instant(*month);
  if (text.size() == 4 && std::all_of(text.begin(), text.end(), is_digit)) {
    const auto year = date_only(std::string(text) + "-01-01");
    return year ? utc_instant(*year) : std::nullopt;
  }
  if (const auto instant = end_of_day(text)) return finish(instant->first, instant->second);
  if (const auto instant = rfc2822(text)) return finish(instant->first, instant->second);
  if (const auto date = us_date(text)) return local_instant(*date);
  for (const auto& [separator, with_seconds] : {std::pair{'T', true}, std::pair{'T', false}, std::pair{' ', true},
                                                std::pair{' ', false}}) {
    if (const auto local = local_date_time(text, separator, with_seconds)) return local_instant(*local);
  }
  return std::nullopt;
}

std::optional<Instant> js_date_from_value(const json::Value& value) {
  if (value.is_number()) {
    const double ms = value.as_number().value;
    // Must come before the cast, since converting NaN, an infinity or a double beyond the
    // integer's range is undefined.
    if (!std::isfinite(ms) || std::fabs(ms) > static_cast<double>(kClipMillis)) return std::nullopt;
    // Drops the fraction toward zero: 1.9 becomes 1 and -1.9 becomes -1.
    const auto millis = static_cast<std::int64_t>(std::trunc(ms));
    if (!representable(floor_divide(millis, 1000))) return std::nullopt;
    return Instant(std::chrono::milliseconds(millis));
  }
  if (value.is_bool()) return Instant(std::chrono::milliseconds(value.as_bool() ? 1 : 0));
  if (value.is_string()) return parse_date_time_text(value.as_string());
  if (value.is_array()) {
    // An array is read as its items' strings joined with commas, so an array with one date string
    // reads like that string, while an empty one gives empty text and no date.
    std::string joined;
    bool first = true;
    for (const auto& item : js_strings_of_array(value.as_array())) {
      if (!first) joined += ',';
      first = false;
      joined += item;
    }
    return parse_date_time_text(joined);
  }
  return std::nullopt;
}

}  // namespace vellmor::timescale_api
