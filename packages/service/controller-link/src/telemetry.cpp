/*
 * Turns a snapshot of a link's readings into the JSON status document. A snapshot starts with an
 * identity, a wall-clock time and a sequence number, and once its other members are filled in, the
 * writer appends the document key by key to one string. The parsed form is obtained by reading
 * that string back, so the text writer alone decides names, order and fallbacks. The sequence
 * counter is the only shared mutable state, and it is atomic, so snapshots may be created from
 * several threads at once.
 */
#include "vellmor/controller_link/telemetry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace vellmor::controller_link {
namespace {

// Shared by every link of the process.
std::atomic<std::int64_t> last_sequence{0};

// Takes the larger of the clock in microseconds and the last number plus one, so numbers rise even
// when the clock stands still or steps back. After 5000, a clock reading of 400 gives 5001. At the
// largest 64-bit value the number repeats instead of overflowing.
std::int64_t next_sequence(std::int64_t now_us) {
  std::int64_t last = last_sequence.load();
  for (;;) {
    std::int64_t candidate = last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
    if (now_us > candidate) candidate = now_us;
    if (candidate < 0) candidate = 0;
    // When the exchange fails, even spuriously, it loads the current counter into last, so the
    // next round works out its candidate from what another thread has just stored.
    if (last_sequence.compare_exchange_weak(last, candidate)) return candidate;
  }
}

const char* state_name(std::uint16_t code) {
  static constexpr std::array<const char*, 5> kNames = {"unknown", "off", "on", "open", "closed"};
  return code < kNames.size() ? kNames[code] : "unknown";
}

// An empty optional equals neither 1 nor 2, so an absent mode ends up as "unknown" together with
// every other code.
const char* mode_name(std::optional<std::uint16_t> code) {
  if (code == 1) return "ac";
  if (code == 2) return "dc";
  return "unknown";
}

// Codes 0 to 15 have names. A code of 16 or more reads as "none", and the document then lists no
// fault for it.
const char* fault_name(std::uint16_t code) {
  static constexpr std::array<const char*, 16> kNames = {
      "none",       "overcurrent",   "stuck_valve",      "ac_loss",       "dc_rail_fault",  "harness_mismatch",
      "thermal_limit", "rtc_fault",  "flash_fault",      "comms_loss",    "brownout",       "leak_detected",
      "mode_mismatch", "output_bus_fault", "no_coil_current", "no_load_current"};
  return code < kNames.size() ? kNames[code] : "none";
}

// A string as nlohmann's dump() writes it: plain text as it stands, anything else through its
// serializer, which escapes it or refuses invalid UTF-8.
void append_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    // With its default settings dump() throws on invalid UTF-8, and the exception passes through
    // the document writer to its caller.
    out += nlohmann::json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// An 8-bit unsigned integer comes out as a number here, where an output stream would print a
// character.
template <class Number>
void append_number(std::string& out, Number value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void append_optional(std::string& out, const std::optional<std::uint16_t>& value) {
  if (value) {
    append_number(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

UtcTime system_wall_clock() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

TelemetrySnapshot new_telemetry_snapshot(std::string device_id, std::string transport, const WallClock& clock) {
  TelemetrySnapshot snapshot;
  snapshot.device_id = std::move(device_id);
  snapshot.transport = std::move(transport);
  snapshot.ts = clock();
  // The number comes from the reading already stored in ts, not from a second look at the clock,
  // so the two agree unless the counter is already ahead. A time of 1.5000017 s gives 1500001.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(snapshot.ts.time_since_epoch()).count();
  snapshot.seq = next_sequence(micros);
  return snapshot;
}

// Writes the fraction in the shortest of the widths 0, 3, 6 and 9 that loses nothing: 250,000,000
// ns becomes ".250", 250,000 ns becomes ".000250", and a whole second gets no fraction at all.
std::string format_utc_timestamp(UtcTime time) {
  using namespace std::chrono;
  // Rounding down matters before 1970, where a cast would round towards zero and leave a negative
  // time of day. One second before 1970 is day -1 at 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(time - day);
  const int year = static_cast<int>(date.year());
  // Written digit by digit: every status poll stamps two of these.
  char text[32];
  // The write position. The longest text has 19 characters up to the seconds, a point, nine digits
  // and the Z, which is 30 of the 32 available.
  char* p = text;
  const auto digits = [&p](std::uint32_t value, int width) {
    // Fills the field from its right end, so short values get leading zeros: 7 at width 2 becomes
    // "07".
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    p += width;
  };
  // Nanoseconds since 1970 in 64 bits reach only the years 1677 to 2262: always four digits.
  digits(static_cast<std::uint32_t>(year), 4);
  for (const auto& [separator, value] : {std::pair{'-', static_cast<unsigned>(date.month())},
                                         std::pair{'-', static_cast<unsigned>(date.day())},
                                         std::pair{'T', static_cast<unsigned>(clock.hours().count())},
                                         std::pair{':', static_cast<unsigned>(clock.minutes().count())},
                                         std::pair{':', static_cast<unsigned>(clock.seconds().count())}}) {
    *p++ = separator;
    digits(value, 2);
  }
  const auto nanos = static_cast<std::uint32_t>(clock.subseconds().count());
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) {
      *p++ = '.';
      digits(nanos / 1'000'000, 3);
    }
  } else if (nanos % 1'000 == 0) {
    *p++ = '.';
    digits(nanos / 1'000, 6);
  } else {
    *p++ = '.';
    digits(nanos, 9);
  }
  *p++ = 'Z';
  return std::string(text, p);
}

std::string telemetry_document_text(const TelemetrySnapshot& s) {
  // The keys in ascending byte order, as nlohmann's objects keep them.
  std::string out;
  // Only an estimate to save reallocations; the string still grows when the text is longer.
  out.reserve(512 + 96 * s.points.size());
  out += R"({"board_temp_c":)";
  // JSON has no form for NaN or infinity, so such a temperature is written as null, like an absent
  // one.
  if (s.board_temp_c && std::isfinite(*s.board_temp_c)) {
    out += nlohmann::json(*s.board_temp_c).dump();
  } else {
    out += "null";
  }
  out += R"(,"channels":[)";
  for (std::size_t i = 0; i < s.channels.size(); ++i) {
    const auto& c = s.channels[i];
    if (i > 0) out += ',';
    out += R"({"device_type":"unconfigured","fault":")";
    out += fault_name(c.fault);
    out += R"(","i_ma":)";
    append_number(out, c.i_ma);
    out += R"(,"id":)";
    append_number(out, c.id);
    out += R"(,"level_pct":)";
    append_number(out, c.level_pct);
    out += R"(,"state":")";
    out += state_name(c.state);
    out += "\"}";
  }
  out += R"(],"device_id":)";
  append_string(out, s.device_id);
  out += R"(,"faults":[)";
  // The list holds one name at most. The string_view makes this a comparison of text, where two
  // plain pointers would compare addresses.
  if (s.fault && std::string_view(fault_name(*s.fault)) != "none") {
    out += '"';
    out += fault_name(*s.fault);
    out += '"';
  }
  out += R"(],"harness_ids":[],"mode":")";
  out += mode_name(s.mode);
  // The value is read as two bits, 1 for AC and 2 for DC, so 3 sets both flags. Anything above 3
  // is not taken apart: 5 leaves both flags false, while raw_payload still shows the number
  // itself.
  const bool known_bits = s.mode_detected && *s.mode_detected <= 3;
  out += R"(","rail":{"ac_present":)";
  out += known_bits && (*s.mode_detected & 1) != 0 ? "true" : "false";
  out += R"(,"dc_present":)";
  out += known_bits && (*s.mode_detected & 2) != 0 ? "true" : "false";
  out += R"(,"vboost":)";
  append_optional(out, s.vboost);
  out += R"(,"vbus":)";
  append_optional(out, s.vbus);
  out += R"(},"raw_payload":{"fw_version":)";
  append_optional(out, s.fw_version);
  out += R"(,"mode_detected":)";
  append_optional(out, s.mode_detected);
  out += R"(,"points":{)";
  bool first = true;
  for (const auto& [key, value] : s.points) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    out += value.dump();
  }
  out += R"(},"source":)";
  append_string(out, s.transport);
  out += R"(},"schedule_active":)";
  out += s.schedule_active.value_or(false) ? "true" : "false";
  out += R"(,"seq":)";
  append_number(out, s.seq);
  out += R"(,"transport":)";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. Any
  // other transport, an empty one included, is reported as "modbus"; the full text stands in
  // "source".
  out += s.transport.rfind("bacnet", 0) == 0 ? R"("bacnet")" : R"("modbus")";
  out += R"(,"ts":")";
  out += format_utc_timestamp(s.ts);
  out += "\"}";
  return out;
}

nlohmann::json build_telemetry_document(const TelemetrySnapshot& s) {
  // One writer of the document: its text, read back.
  return nlohmann::json::parse(telemetry_document_text(s));
}

}  // namespace vellmor::controller_link
