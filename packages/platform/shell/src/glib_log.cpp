/*
 * Installs a GLib log writer that turns each structured record into one record of our logger. The
 * writer maps the flags to a level, drops what the filter refuses and picks the domain and message
 * out of the fields.
 */
#include "glib_log.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "vellmor/log/logger.hpp"

namespace vellmor::shell {
namespace {

// Tests bits from most to least severe, since the flags may carry further bits besides the level
// and an equality test would miss those.
log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
  return log::Level::Debug;
}

std::string_view text_of(const GLogField& field) {
  const auto* text = static_cast<const char*>(field.value);
  if (text == nullptr) return {};
  // A negative length marks NUL-terminated text; otherwise the length counts and no terminator is
  // assumed.
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_logger(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  const log::Level level = level_of(flags);
  // A filtered record is still reported as handled, so that GLib does not fall back to another
  // writer.
  if (!log::enabled(level, glib_log_target)) return G_LOG_WRITER_HANDLED;
  std::string_view domain = "GLib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text_of(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text_of(fields[i]);
  }
  log::log(level, glib_log_target, message, {{"domain", domain}});
  // GLib still aborts after an ERROR record, as its own writer would.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
  static std::once_flag once;
  // GLib accepts a writer function once per process, hence the once flag.
  std::call_once(once, [] { g_log_set_writer_func(write_to_logger, nullptr, nullptr); });
}

}  // namespace vellmor::shell
