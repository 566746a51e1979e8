/*
 * Checks how date texts, JSON values and pairs of seconds and nanoseconds become instants in whole
 * milliseconds, or nothing when the input is no date or lies out of range. Expected instants come
 * from utc(), which does not consult the process zone. Forms without an offset are read in local
 * time, so a WithZone has to be alive while they are parsed.
 */
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/spine/coercions.hpp"

namespace vellmor::timescale_api {
namespace date_coercions_test {

using namespace std::chrono;

// sys_days counts from midnight UTC, and the remaining parts are simply added to it, so the result
// is the same under any TZ setting.
Instant utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return Instant(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

std::string show(std::optional<Instant> instant) {
  return instant ? std::to_string(instant->time_since_epoch().count()) + " ms" : "invalid";
}

json::Value body(std::string_view text) {
  auto value = json::parse_lenient(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Runs a test under a named zone and restores the zone the process had.
class WithZone {
 public:
  explicit WithZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. saved_
    // stays empty when TZ was not set. TZ belongs to the whole process, so tests using this class
    // must not run in parallel threads.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed variable for its local-time functions.
    tzset();
  }
  ~WithZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that was unset must be removed again, since an empty TZ can select a different zone
      // than none at all.
      unsetenv("TZ");
    }
    tzset();
  }
  WithZone(const WithZone&) = delete;
  WithZone& operator=(const WithZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// An empty instant means the text must be refused.
struct DateCase {
  const char* text;
  std::optional<Instant> instant;
};

void expect_dates(std::initializer_list<DateCase> cases) {
  for (const auto& c : cases) {
    const auto got = parse_date_time_text(c.text);
    EXPECT_EQ(got, c.instant) << c.text << ": got " << show(got) << ", want " << show(c.instant);
  }
}

TEST(ParseDateTimeText, UtcForms) {
  const WithZone zone("America/New_York");  // none of these may depend on it
  // Fractions are cut, not rounded: .9999999999 gives 999 ms, and 23:59:59.9995 on the last day of
  // 1969 stays before 1970. Second 60 runs into the next minute, so the 2016 row gives 2017-01-01.
  // Hour 24 is accepted only when everything after it is zero. Years beyond four digits need a
  // sign, and the two-digit years 24 and 99 mean 2024 and 1999. A weekday must agree with the
  // date: 5 January 2024 was a Friday, so Thu is refused.
  expect_dates({
      {"2024-01-05", utc(2024, 1, 5)},
      {"2024-1-5", utc(2024, 1, 5)},
      {"2024-03", utc(2024, 3, 1)},
      {"2024", utc(2024, 1, 1)},
      {"0000", utc(0, 1, 1)},
      {"2024-02-29", utc(2024, 2, 29)},
      {"2023-02-29", std::nullopt},
      {"2024-13", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"12345-01-01", std::nullopt},
      {"+12345-01-01", utc(12345, 1, 1)},
      {"-0001-12-31", utc(-1, 12, 31)},
      {"2024-01-05T10:00:00.123456+02:00", utc(2024, 1, 5, 8, 0, 0, 123)},
      {"2024-01-05T10:00:00Z", utc(2024, 1, 5, 10)},
      {"2024-01-05t10:00:00z", utc(2024, 1, 5, 10)},
      {"2024-01-05 10:00:00-05:30", utc(2024, 1, 5, 15, 30)},
      {"2024-01-05T10:00:00.9999999999Z", utc(2024, 1, 5, 10, 0, 0, 999)},
      {"1969-12-31T23:59:59.9995Z", utc(1969, 12, 31, 23, 59, 59, 999)},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1)},
      {"2024-01-05T10:00:00+24:00", std::nullopt},
      {"2024-01-05T10:00:00+0200", std::nullopt},
      {"2024-01-05T25:00:00Z", std::nullopt},
      {"2024-01-05T10:00:00.Z", std::nullopt},
      {"2024-01-05T24:00:00Z", utc(2024, 1, 6)},
      {"2024-12-31T24:00:00.000+01:00", utc(2024, 12, 31, 23)},
      {"2024-01-05T24:00:01Z", std::nullopt},
      {"2024-01-05T24:00:00.001Z", std::nullopt},
      {"Fri, 05 Jan 2024 10:00:00 +0100", utc(2024, 1, 5, 9)},
      {"fri,5 jan 2024 10:00:00 +0100", utc(2024, 1, 5, 9)},
      {"Thu, 05 Jan 2024 10:00:00 +0100", std::nullopt},
      {"5 Jan 2024 10:00 GMT", utc(2024, 1, 5, 10)},
      {"05 Jan 24 10:00:00 EST", utc(2024, 1, 5, 15)},
      {"05 Jan 99 10:00:00 PDT", utc(1999, 1, 5, 17)},
      {"Fri, 05 Jan 2024 10:00:00 +0000 (UTC)", utc(2024, 1, 5, 10)},
      {"05 Jan 2024 10:00:00 +2400", std::nullopt},
      {"05 Foo 2024 10:00:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"hello", std::nullopt},
      {"2024-01-05T10", std::nullopt},
  });
}

TEST(ParseDateTimeText, RangeOfTheDateType) {
  const auto last_day = parse_date_time_text("+262143-12-31");
  const auto first_day = parse_date_time_text("-262144-01-01");
  ASSERT_TRUE(last_day && first_day);
  // The expected counts are seconds times 1000. The two refused texts below are the days directly
  // outside this range.
  EXPECT_EQ(last_day->time_since_epoch().count(), 8'210'298'326'400LL * 1000);
  EXPECT_EQ(first_day->time_since_epoch().count(), -8'334'632'851'200LL * 1000);
  EXPECT_FALSE(parse_date_time_text("+262144-01-01"));
  EXPECT_FALSE(parse_date_time_text("-262145-12-31"));
}

TEST(ParseDateTimeText, LocalFormsUseTheProcessZone) {
  {
    const WithZone zone("America/New_York");
    // New York is five hours behind UTC in January and four in July, hence 05:00 and 04:00 for the
    // two midnights. Slashed dates put the month first, so 13/05/2024 is refused.
    expect_dates({
        {"01/05/2024", utc(2024, 1, 5, 5)},
        {"1/5/2024", utc(2024, 1, 5, 5)},
        {"07/04/2024", utc(2024, 7, 4, 4)},
        {"13/05/2024", std::nullopt},
        {"2024-07-04T12:30:15.5", utc(2024, 7, 4, 16, 30, 15, 500)},
        {"2024-07-04T12:30", utc(2024, 7, 4, 16, 30)},
        {"2024-07-04 12:30:15", utc(2024, 7, 4, 16, 30, 15)},
        {"2024-01-04 12:30", utc(2024, 1, 4, 17, 30)},
        // Shown twice when the clocks go back: the earlier instant (still EDT).
        {"2024-11-03T01:30:00", utc(2024, 11, 3, 5, 30)},
        // Skipped when they go forward: read with the offset from before.
        {"2024-03-10T02:30:00", utc(2024, 3, 10, 7, 30)},
        {"2024-03-10 02:00", utc(2024, 3, 10, 7)},
        {"2024-03-10T03:00:00", utc(2024, 3, 10, 7)},
    });
  }
  {
    const WithZone zone("Australia/Lord_Howe");  // half-hour daylight saving
    // Clocks go from 02:00 to 02:30 that night, so 02:15 does not exist. Read with the earlier
    // offset of +10:30 it gives 15:45 UTC on the day before. In January the offset is +11:00.
    expect_dates({{"2024-10-06T02:15:00", utc(2024, 10, 5, 15, 45)}, {"2024-01-05 00:00", utc(2024, 1, 4, 13)}});
  }
  {
    const WithZone zone("UTC");
    expect_dates({{"01/05/2024", utc(2024, 1, 5)},
                  {"2024-01-05T10:00:00", utc(2024, 1, 5, 10)},
                  {"+33658-09-27T01:46:40", Instant(milliseconds(1'000'000'000'000'000))}});
  }
}

TEST(JsDateFromValue, Table) {
  const WithZone zone("UTC");
  // Midnight of the last accepted day plus 86399999 ms is its final millisecond; the table accepts
  // that and refuses the next one.
  const auto last_ms = parse_date_time_text("+262143-12-31")->time_since_epoch().count() + 86'399'999;
  // Fractions are cut toward zero, so -1.5 gives -1 ms. An array is read through its text:
  // ["2024"] is a year, but [2024] becomes 2024.0, which is no date. 8.64e15 is refused here
  // although time_clip accepts it, because the last accepted day ends earlier, near 8.21e15.
  const struct {
    json::Value value;
    std::optional<Instant> instant;
  } cases[] = {
      {body("1e15"), Instant(milliseconds(1'000'000'000'000'000))},
      {body("-1.5"), utc(1969, 12, 31, 23, 59, 59, 999)},
      {body("1.9"), Instant(milliseconds(1))},
      {body("-0"), Instant(milliseconds(0))},
      {body("1704448800000"), utc(2024, 1, 5, 10)},
      {body("8.64e15"), std::nullopt},
      {body("8640000000000001"), std::nullopt},
      {body("-8.64e15"), std::nullopt},
      {json::Value::number(static_cast<double>(last_ms)), Instant(milliseconds(last_ms))},
      {json::Value::number(static_cast<double>(last_ms + 1)), std::nullopt},
      {body("1e400"), std::nullopt},
      {json::Value::number(std::nan("")), std::nullopt},
      {true, Instant(milliseconds(1))},
      {false, Instant(milliseconds(0))},
      {nullptr, std::nullopt},
      {body("{}"), std::nullopt},
      {body("[2024]"), std::nullopt},
      {body(R"(["2024"])"), utc(2024, 1, 1)},
      {body(R"(["2024-01-05T10:00:00Z"])"), utc(2024, 1, 5, 10)},
      {body(R"(["2024","01"])"), std::nullopt},
      {body(R"("2024-01-05")"), utc(2024, 1, 5)},
  };
  for (const auto& c : cases) {
    const auto got = js_date_from_value(c.value);
    EXPECT_EQ(got, c.instant) << js_string_of(c.value) << ": got " << show(got);
  }
}

TEST(TimeClip, CutsTowardEarlierTimeAndLimitsTheRange) {
  EXPECT_EQ(time_clip(0, 999'999), Instant(milliseconds(0)));
  // Nanoseconds count forward even when the seconds are negative, so this is one nanosecond before
  // 1970 and is cut down to -1 ms.
  EXPECT_EQ(time_clip(-1, 999'999'999), Instant(milliseconds(-1)));
  EXPECT_EQ(time_clip(8'640'000'000'000, 0), Instant(milliseconds(8'640'000'000'000'000)));
  EXPECT_EQ(time_clip(-8'640'000'000'000, 0), Instant(milliseconds(-8'640'000'000'000'000)));
  EXPECT_FALSE(time_clip(8'640'000'000'000, 1'000'000));
  // This comes to -8640000000000001 ms, a single millisecond past the lower limit.
  EXPECT_FALSE(time_clip(-8'640'000'000'001, 999'999'999));
  // Multiplying these seconds by 1000 would overflow 64 bits, so the refusal must not rest on a
  // wrapped product.
  EXPECT_FALSE(time_clip(INT64_MAX, 0));
}

}  // namespace date_coercions_test
}  // namespace vellmor::timescale_api
