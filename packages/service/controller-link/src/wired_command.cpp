/*
 * Checks a JSON command and turns it into a typed command for a wired link, or into an
 * UnsupportedCommand error that says why it was refused. The command type is looked at first, then
 * the fields are read one by one in a fixed order, so the first bad field decides the error.
 * Numbers out of range are refused, not clamped. A schedule entry can afterwards be laid out as an
 * ordered list of register writes, and any parsed command can be printed for debugging.
 */
#include "vellmor/controller_link/wired_command.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellmor::controller_link {
namespace {

using nlohmann::json;

LinkError unsupported(std::string text) {
  LinkError error;
  error.kind = LinkError::Kind::UnsupportedCommand;
  error.text = std::move(text);
  return error;
}

// The position of a name is the action code stored in the wire entry, so "level" becomes 3. The
// order has to agree with ScheduleAction, because the code is later compared with its
// PulseInterval value.
constexpr std::array<std::string_view, 5> kActions = {"on", "off", "pulse", "level", "pulse_interval"};

// Reads the number fields of one object, in the command's terms. Only non-negative integers
// count: a fraction, an exponent form, a negative number or another kind is "missing".
class Fields {
 public:
  // Keeps a view and a reference and copies nothing, so the type text and the JSON value must both
  // outlive this object.
  Fields(std::string_view type, const json& object) : type_(type), object_(object) {}

  // A payload that is an array, a string or null behaves like an object without fields, so the
  // caller reports a missing field. The JSON parser stores 5 as unsigned but -1 as signed and 5.0
  // as floating point. A json built in code from a signed int is not unsigned either and would
  // also count as missing.
  std::optional<std::uint64_t> number(std::string_view key) const {
    if (!object_.is_object()) return std::nullopt;
    const auto it = object_.find(key);
    if (it == object_.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  }

  expected<std::uint16_t, LinkError> u16(std::string_view key) const {
    const auto value = number(key);
    if (!value) return make_unexpected(missing(key));
    // The range is checked at 64 bits, before the cast; otherwise 65536 would silently become 0.
    if (*value > 0xFFFF) return make_unexpected(unsupported(fmt::format("{}: {} {} exceeds u16", type_, key, *value)));
    return static_cast<std::uint16_t>(*value);
  }

  // The result has 8 bits, so max must not exceed 255; the largest limit passed in is 200.
  expected<std::uint8_t, LinkError> at_most(std::string_view key, std::uint64_t max) const {
    const auto value = number(key);
    if (!value) return make_unexpected(missing(key));
    if (*value > max) {
      return make_unexpected(unsupported(fmt::format("{}: {} {} out of range (max {})", type_, key, *value, max)));
    }
    return static_cast<std::uint8_t>(*value);
  }

  LinkError missing(std::string_view key) const { return unsupported(fmt::format("{}: missing {}", type_, key)); }

 private:
  std::string_view type_;
  const json& object_;
};

// Returns the failure of the first field that fails, in reading order.
#define VELLMOR_READ(target, expr)                                   \
  do {                                                               \
    auto read_ = (expr);                                             \
    if (!read_) return make_unexpected(std::move(read_.error()));    \
    target = *read_;                                                 \
  } while (false)

// The action is settled first because it decides which fields must be present: the three interval
// fields are demanded only for "pulse_interval" and otherwise keep the entry's initial values. The
// index sits beside the entry, not inside it, and is read last, so a bad entry is reported before
// a bad index.
expected<WiredCommand, LinkError> parse_schedule_entry(std::string_view type, const json& payload) {
  if (!payload.is_object() || !payload.contains("entry")) return make_unexpected(unsupported("schedule_sync_entry: missing entry"));
  // On a const json, operator[] must not be given an absent key, which is why contains() is asked
  // first.
  const json& entry_json = payload["entry"];
  // Stays empty when the entry is no object or its action is no string; the error then shows
  // '<missing>'.
  std::optional<std::string> action_text;
  if (entry_json.is_object()) {
    if (const auto it = entry_json.find("action"); it != entry_json.end() && it->is_string()) {
      action_text = it->get<std::string>();
    }
  }
  std::optional<std::uint8_t> action;
  // The names are all different, so at most one matches and no early exit is needed. Without an
  // action text the loop does not run.
  for (std::size_t code = 0; code < kActions.size() && action_text; ++code) {
    if (kActions[code] == *action_text) action = static_cast<std::uint8_t>(code);
  }
  if (!action) {
    return make_unexpected(unsupported(fmt::format("{}: action '{}' is not a schedule action", type,
                                                  action_text.value_or("<missing>"))));
  }
  const bool interval = *action == static_cast<std::uint8_t>(ScheduleAction::PulseInterval);
  const Fields fields(type, entry_json);
  KyzScheduleWireEntry entry;
  entry.action = *action;
  if (interval) {
    VELLMOR_READ(entry.interval_min, fields.u16("interval_min"));
    VELLMOR_READ(entry.end_hour, fields.at_most("end_hour", 23));
    VELLMOR_READ(entry.end_minute, fields.at_most("end_minute", 59));
  }
  VELLMOR_READ(entry.ch, fields.at_most("ch", 3));
  VELLMOR_READ(entry.days_mask, fields.at_most("days_mask", 127));
  VELLMOR_READ(entry.hour, fields.at_most("hour", 23));
  VELLMOR_READ(entry.minute, fields.at_most("minute", 59));
  // The duration and the level are demanded for each action, whether it is a pulse, a level or a
  // plain "on". A zero duration is refused only for interval entries.
  VELLMOR_READ(entry.duration_s, fields.u16("duration_s"));
  VELLMOR_READ(entry.level, fields.at_most("level", 100));
  if (interval) {
    // Both ends are counted in minutes since midnight: 08:30 to 17:00 is 510 to 1020. A window
    // across midnight, such as 22:00 to 06:00, gives 1320 and 360 and is refused, while equal
    // start and end pass.
    const int start = entry.hour * 60 + entry.minute;
    const int end = entry.end_hour * 60 + entry.end_minute;
    // A pulse may last at most as long as the interval between pulses: with interval_min at 5, a
    // duration_s of 300 passes and 301 fails. An empty day mask is refused here but accepted for
    // the other actions.
    if (entry.interval_min < 1 || entry.interval_min > 1440 || entry.days_mask == 0 || entry.duration_s == 0 ||
        entry.duration_s > entry.interval_min * 60u || end < start) {
      return make_unexpected(unsupported("invalid pulse interval window"));
    }
  }
  ScheduleEntryCommand command;
  command.entry = entry;
  // Indexes 0 to 199 fit the largest count of 200 that schedule_sync_begin accepts.
  VELLMOR_READ(command.index, Fields(type, payload).at_most("index", 199));
  return command;
}

std::string entry_debug(const KyzScheduleWireEntry& e) {
  return fmt::format(
      "KyzScheduleWireEntry {{ ch: {}, days_mask: {}, hour: {}, minute: {}, action: {}, duration_s: {}, level: {}, "
      "interval_min: {}, end_hour: {}, end_minute: {} }}",
      e.ch, e.days_mask, e.hour, e.minute, e.action, e.duration_s, e.level, e.interval_min, e.end_hour, e.end_minute);
}

// Needs an overload for each alternative of WiredCommand, since std::visit does not compile when
// one cannot be handled. Doubled braces in the format strings print as single ones.
struct DebugForm {
  std::string operator()(const OnCommand& c) const { return fmt::format("On {{ channel: {} }}", c.channel); }
  std::string operator()(const OffCommand& c) const { return fmt::format("Off {{ channel: {} }}", c.channel); }
  std::string operator()(const LevelCommand& c) const {
    return fmt::format("Level {{ channel: {}, value: {} }}", c.channel, c.value);
  }
  std::string operator()(const PulseCommand& c) const {
    return fmt::format("Pulse {{ channel: {}, duration_ms: {}, close: {} }}", c.channel, c.duration_ms, c.close);
  }
  std::string operator()(const ScheduleBeginCommand& c) const {
    return fmt::format("ScheduleBegin {{ version: {}, count: {} }}", c.version, c.count);
  }
  std::string operator()(const ScheduleEntryCommand& c) const {
    return fmt::format("ScheduleEntry {{ index: {}, entry: {} }}", c.index, entry_debug(c.entry));
  }
  std::string operator()(const ScheduleCommitCommand& c) const {
    return fmt::format("ScheduleCommit {{ version: {} }}", c.version);
  }
};

}  // namespace

std::string debug_string(const WiredCommand& command) { return std::visit(DebugForm{}, command); }

// Expects an object with a text "type" and, usually, a "payload" object: type "output_level" with
// ch 0 and value 40 gives LevelCommand{0, 40}. The schedule types are handled before the channel
// check because they carry no channel at this level; in an entry it lies one object deeper.
expected<WiredCommand, LinkError> parse_command_payload(const json& payload) {
  if (!payload.is_object() || !payload.contains("type") || !payload["type"].is_string()) {
    return make_unexpected(unsupported("missing command type"));
  }
  const std::string type = payload["type"].get<std::string>();
  static const json kEmpty = json::object();
  // An absent payload reads as an empty object, so the command fails on its first required field.
  // Both branches are const json objects, so body refers to one of them without a copy.
  const json& body = payload.contains("payload") ? payload["payload"] : kEmpty;
  const Fields fields(type, body);

  if (type == "schedule_sync_commit") {
    ScheduleCommitCommand command;
    VELLMOR_READ(command.version, fields.u16("version"));
    return command;
  }
  if (type == "schedule_sync_begin") {
    ScheduleBeginCommand command;
    VELLMOR_READ(command.version, fields.u16("version"));
    VELLMOR_READ(command.count, fields.at_most("count", 200));
    return command;
  }
  if (type == "schedule_sync_entry") return parse_schedule_entry(type, body);

  // The channel comes first, also for types that turn out not to be supported.
  const auto ch = fields.number("ch");
  if (!ch) return make_unexpected(fields.missing("ch"));
  // Compared before narrowing to 8 bits, where 256 would pass for channel 0.
  if (*ch >= 4) return make_unexpected(unsupported(fmt::format("{}: ch {} out of range", type, *ch)));
  const auto channel = static_cast<std::uint8_t>(*ch);

  if (type == "output_level") {
    const auto value = fields.number("value");
    if (!value) return make_unexpected(unsupported("output_level: missing value"));
    if (*value > 100) return make_unexpected(unsupported(fmt::format("output_level: value {} out of range", *value)));
    return LevelCommand{channel, static_cast<std::uint8_t>(*value)};
  }
  if (type == "output_pulse") {
    const auto ms = fields.number("ms");
    if (!ms) return make_unexpected(unsupported("output_pulse: missing ms"));
    // Fifteen bits hold 0 to 32767, so 32767 ms is the longest pulse; zero is accepted as well.
    if (*ms >= 32768) {
      return make_unexpected(unsupported(fmt::format("output_pulse: duration {} ms exceeds 15-bit register field", *ms)));
    }
    // The polarity is optional, and any value other than "close" leaves the flag false without an
    // error.
    const bool close = body.is_object() && body.contains("polarity") && body["polarity"] == "close";
    return PulseCommand{channel, static_cast<std::uint16_t>(*ms), close};
  }
  if (type == "output_off") return OffCommand{channel};
  if (type == "output_on") return OnCommand{channel};
  return make_unexpected(unsupported(fmt::format("command type '{}' is not dispatchable over a wired link", type)));
}

// Gives pairs of register address and value in the order they are meant to be written. Without an
// entry the list is (80, slot), (81, 0), (90, 1). A plain entry makes 11 writes, an interval entry
// 14.
std::vector<std::pair<std::uint16_t, std::uint16_t>> schedule_register_writes(
    std::uint8_t slot, const std::optional<KyzScheduleWireEntry>& entry) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> writes = {{80, slot}, {81, entry ? 1 : 0}};
  if (entry) {
    writes.insert(writes.end(), {{82, entry->ch},
                                 {83, entry->days_mask},
                                 {84, entry->hour},
                                 {85, entry->minute},
                                 {86, entry->action},
                                 {87, entry->duration_s},
                                 {88, entry->level},
                                 {89, 0}});
    // Other actions leave registers 91 to 93 out of the list altogether; they are not written as
    // zero.
    if (entry->action == static_cast<std::uint8_t>(ScheduleAction::PulseInterval)) {
      writes.insert(writes.end(), {{91, entry->interval_min}, {92, entry->end_hour}, {93, entry->end_minute}});
    }
  }
  // Register 90 comes after all the others, out of numeric order, so that the slot's fields, 91 to
  // 93 included, are already written by then.
  writes.emplace_back(90, 1);
  return writes;
}

#undef VELLMOR_READ

}  // namespace vellmor::controller_link
