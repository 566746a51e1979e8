/*
 * Builds the texts sent to the crash-report service: ids, timestamps, the event's JSON, the
 * envelope around it and the auth header. event_json gathers an EventInput into one JSON object,
 * taking the exception part from exception_json and leaving out optional parts that are empty.
 * envelope then wraps an event that is already serialized, so the length it states is that of the
 * very bytes it appends. The JSON type keeps keys in the order they are inserted.
 */
#include "event.hpp"

#include <openssl/rand.h>
#include <sys/utsname.h>

#include <csignal>
#include <ctime>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellmor::crash_report {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "error";
}

namespace detail {
namespace {

using json = nlohmann::ordered_json;

std::string hex_address(std::uintptr_t address) { return fmt::format("0x{:x}", address); }

// When uname fails the name stays "Linux" and version and build are absent.
json os_context() {
  json os = {{"type", "os"}, {"name", "Linux"}};
  utsname name{};
  if (::uname(&name) == 0) {
    os["name"] = name.sysname;
    os["version"] = name.release;
    os["build"] = name.version;
  }
  return os;
}

// Only the address is certain; a name, module or base that the stack walk could not find is left
// out rather than sent empty or as zero.
json frame_json(const Frame& frame) {
  json out = {{"instruction_addr", hex_address(frame.address)}};
  if (!frame.function.empty()) out["function"] = frame.function;
  if (!frame.module.empty()) out["package"] = frame.module;
  if (frame.module_base != 0) out["image_addr"] = hex_address(frame.module_base);
  return out;
}

json exception_json(const ExceptionReport& report) {
  json mechanism = {{"type", report.mechanism}, {"handled", false}};
  // A signal of 0 means the report came from an exception; only a real signal is marked synthetic
  // and carries its number and name.
  if (report.signal != 0) {
    mechanism["synthetic"] = true;
    mechanism["meta"] = {{"signal", {{"number", report.signal}, {"name", signal_name(report.signal)}}}};
  }
  json frames = json::array();
  // The service reads frames outermost first.
  for (auto frame = report.frames.rbegin(); frame != report.frames.rend(); ++frame) frames.push_back(frame_json(*frame));
  json value = {{"type", report.type}, {"value", report.value}, {"mechanism", std::move(mechanism)}};
  if (!frames.empty()) value["stacktrace"] = {{"frames", std::move(frames)}};
  return {{"values", json::array({std::move(value)})}};
}

// Indent -1 writes everything on one line, and newlines inside strings are escaped, which the
// envelope's line layout depends on. Invalid UTF-8 is replaced, where the default handler would
// throw.
std::string dump(const json& value) {
  // Texts from devices or exceptions need not be UTF-8; the event must be.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string new_event_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Only an identifier: without the system's random source a seeded generator will do.
    std::random_device device;
    // The clock is mixed into the seed so that ids still differ if the random device repeats
    // itself.
    std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                              static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (auto& byte : bytes) byte = static_cast<unsigned char>(generator());
  }
  std::string id;
  id.reserve(32);
  // Padding to two digits keeps the id at 32 characters: byte 10 becomes "0a", not "a".
  for (const auto byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond seconds is 0 and fraction -1; borrowing a second gives -1 and 999999, which prints
  // as 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

std::string event_json(const EventInput& input) {
  // Read once, on the first call, and shared by later events; the initialization of a local static
  // is thread-safe.
  static const json os = os_context();
  json event = {{"event_id", input.event_id},
                {"timestamp", rfc3339(input.timestamp)},
                {"platform", "native"},
                {"level", level_name(input.level)},
                {"release", input.release},
                {"environment", input.environment},
                {"sdk", {{"name", sdk_name}, {"version", sdk_version}}},
                {"contexts", {{"os", os}}}};
  if (input.message) event["message"] = {{"formatted", *input.message}};
  if (input.exception) event["exception"] = exception_json(*input.exception);
  // Breadcrumbs keep the order of the input, and the key is absent when there are none.
  if (!input.breadcrumbs.empty()) {
    json values = json::array();
    for (const auto& crumb : input.breadcrumbs) {
      values.push_back({{"timestamp", rfc3339(crumb.timestamp)},
                        {"type", "default"},
                        {"category", crumb.category},
                        {"level", level_name(crumb.level)},
                        {"message", crumb.message}});
    }
    event["breadcrumbs"] = {{"values", std::move(values)}};
  }
  return dump(event);
}

// The length counts the event's bytes without the newline added after it. The event must already
// be a single line of JSON, as event_json returns it; it is copied unchanged.
std::string envelope(std::string_view event_id, std::string_view event, std::chrono::system_clock::time_point sent_at) {
  const json header = {{"event_id", event_id}, {"sent_at", rfc3339(sent_at)}};
  const json item = {{"type", "event"}, {"length", event.size()}, {"content_type", "application/json"}};
  std::string out = dump(header);
  out += '\n';
  out += dump(item);
  out += '\n';
  out += event;
  out += '\n';
  return out;
}

// Carries the public key alone; the DSN's secret is not sent. Commas separate the pairs, which is
// why parse_dsn refuses a comma in a key.
std::string auth_header(const Dsn& dsn) {
  return fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", sdk_name, sdk_version,
                     dsn.public_key);
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return std::to_string(signal);
  }
}

std::string signal_description(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGBUS:
      return "Bus error";
    case SIGILL:
      return "Illegal instruction";
    case SIGFPE:
      return "Floating-point exception";
    case SIGABRT:
      return "Aborted";
    default:
      return "Signal " + std::to_string(signal);
  }
}

}  // namespace detail
}  // namespace vellmor::crash_report
