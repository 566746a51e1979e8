#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/crash_report/client.hpp"

namespace vellmor::crash_report::detail {

struct Breadcrumb {
  std::chrono::system_clock::time_point timestamp;
  Level level = Level::Info;
  std::string category;
  std::string message;
};

struct EventInput {
  std::string event_id;
  std::chrono::system_clock::time_point timestamp;
  Level level = Level::Info;
  std::string release;
  std::string environment;
  std::optional<std::string> message;
  std::optional<ExceptionReport> exception;
  std::vector<Breadcrumb> breadcrumbs;
};

// 32 lower-case hex digits from 16 random bytes.
std::string new_event_id();

// "2026-12-15T01:02:03.456789Z"
std::string rfc3339(std::chrono::system_clock::time_point time);

// The event as the service's JSON; frames are written innermost last.
std::string event_json(const EventInput& input);

// The envelope of one event: header line, item header line, event.
std::string envelope(std::string_view event_id, std::string_view event, std::chrono::system_clock::time_point sent_at);

// "Sentry sentry_version=7, sentry_client={name}/{version}, sentry_key={key}"
std::string auth_header(const Dsn& dsn);

// "SIGSEGV", "Segmentation fault"; the number as text for another signal.
std::string signal_name(int signal);
std::string signal_description(int signal);

}  // namespace vellmor::crash_report::detail
