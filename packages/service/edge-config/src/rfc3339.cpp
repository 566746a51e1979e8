#include "rfc3339.hpp"

#include <fmt/format.h>

namespace vellmor::edge {
namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

expected<UtcNanoseconds, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto fail = [&] { return make_unexpected(std::string("not an RFC 3339 date-time with an offset")); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return fail();
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // A leap second is not a time this system can hold.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return fail();
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::int64_t value = 0;
    int scale = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (scale < 9) {
        value = value * 10 + (text[at] - '0');
        ++scale;
      }
      ++at;
    }
    if (at == first) return fail();
    for (; scale < 9; ++scale) value *= 10;
    fraction = nanoseconds(value);
  }
  if (at >= text.size()) return fail();
  minutes offset{0};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int offset_hours = 0, offset_minutes = 0;
    if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return fail();
    }
    offset = hours(offset_hours) + minutes(offset_minutes);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return fail();
  }
  if (at != text.size()) return fail();
  const auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
  return UtcNanoseconds(local - offset);
}

std::string utc_display_text(UtcNanoseconds instant) {
  using namespace std::chrono;
  const auto day_start = floor<days>(instant);
  const year_month_day date{day_start};
  const hh_mm_ss<nanoseconds> time{instant - day_start};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  const auto nanos = time.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + " UTC";
}

}  // namespace vellmor::edge
