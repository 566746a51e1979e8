/*
 * Checks that records written with `g_log` end up in the logger, under its level filter, and that
 * nothing reaches standard error. Each test first sets up the log capture with a level, then
 * routes GLib's log, then emits inside `stderr_of`. The captured events are then compared by
 * level, message and domain.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "glib_log.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace glib_log_test {

// What the process writes to standard error while `emit` runs.
template <class F>
std::string stderr_of(F emit) {
  // The redirection is made on the descriptor, so writes that bypass `stderr`'s buffer are caught
  // as well.
  std::FILE* capture = std::tmpfile();
  // Not empty, so a caller expecting no output fails instead of passing unchecked.
  if (capture == nullptr) return "(no temporary file)";
  // Text buffered earlier must leave before the switch, or it would count as output of `emit`; the
  // flush after `emit` does the same for its own text.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  emit();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string written;
  // The duplicated descriptor shares the file's offset, which now stands at the end.
  std::rewind(capture);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) written.append(buffer, n);
  std::fclose(capture);
  return written;
}

// As the desktop runs: the logger at WARN, GLib, GTK and WebKit writing through GLib's log.
TEST(GlibLog, RecordsGoThroughTheLoggerAndItsFilter) {
  vellmor::fixtures::LogCapture log(vellmor::log::LevelFilter::Warn);
  vellmor::shell::route_glib_log();
  const std::string written = stderr_of([] {
    g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a message below the filter");
    g_log("Gtk", G_LOG_LEVEL_INFO, "an info below the filter");
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "a debug below the filter");
    g_log("Gtk", G_LOG_LEVEL_WARNING, "a warning of %s", "GTK");
    g_log("WebKit", G_LOG_LEVEL_CRITICAL, "a critical of WebKit");
  });
  EXPECT_EQ(written, "");

  const auto events = log.target_events(vellmor::shell::glib_log_target);
  // Of the five records only the warning and the critical pass WARN; a GLib critical arrives as
  // ERROR.
  ASSERT_EQ(events.size(), 2U) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["fields"]["message"], "a warning of GTK");
  EXPECT_EQ(events[0]["fields"]["domain"], "Gtk");
  EXPECT_EQ(events[1]["level"], "ERROR");
  EXPECT_EQ(events[1]["fields"]["message"], "a critical of WebKit");
  EXPECT_EQ(events[1]["fields"]["domain"], "WebKit");
}

TEST(GlibLog, AnInfoPassesWhenTheFilterLetsItThrough) {
  vellmor::fixtures::LogCapture log(vellmor::log::LevelFilter::Info);
  vellmor::shell::route_glib_log();
  vellmor::shell::route_glib_log();  // a second call changes nothing
  const std::string written = stderr_of([] {
    g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a message");
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "a debug below the filter");
  });
  EXPECT_EQ(written, "");
  const auto events = log.target_events(vellmor::shell::glib_log_target);
  ASSERT_EQ(events.size(), 1U) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(events[0]["level"], "INFO");
  EXPECT_EQ(events[0]["fields"]["message"], "a message");
  EXPECT_EQ(events[0]["fields"]["domain"], "WebKit");
}

}  // namespace glib_log_test
