// Start-up's crash-report step: which environments switch reporting on, and what the events then carry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "vellmor/crash_report_testing/recorder.hpp"
#include "vellmor/desktop/crash_reporting.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::desktop {
namespace crash_reporting_test {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// Two layers are checked: the outer result says whether the DSN could be read, the inner optional
// whether reporting is wanted. Values that are blank or not UTF-8 count as unset, so they give
// success with nothing inside, not an error.
TEST(CrashReporting, OnlyOurVariableWithADsnSwitchesItOn) {
  const std::pair<Env, const char*> off[] = {
      {{}, "unset"},
      {{{"VELLMOR_SENTRY_DSN", ""}}, "empty"},
      {{{"VELLMOR_SENTRY_DSN", "   "}}, "spaces only"},
      {{{"VELLMOR_SENTRY_DSN", " \t\r\n"}}, "white space"},
      {{{"VELLMOR_SENTRY_DSN", "https://k\xff@host.example/1"}}, "not UTF-8"},
      {{{"SENTRY_DSN", "https://key@host.example/1"}}, "the service's own variable"},
  };
  for (const auto& [env, what] : off) {
    SCOPED_TRACE(what);
    const auto settings = crash_report_settings(config::fixed_env(env), "5.5.2", "/data");
    // Asserted first, since looking inside a result that holds an error is undefined behaviour.
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->has_value());
  }

  // Parsed as read: white space around a DSN makes it invalid rather than trimmed.
  const auto padded = crash_report_settings(config::fixed_env({{"VELLMOR_SENTRY_DSN", " https://k@host.example/1 "}}),
                                            "5.5.2", "/data");
  // Unlike the spaces-only case above, a value with text in it goes to the parser whole, and the
  // leading space spoils the scheme.
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error(), crash_report::DsnError::InvalidScheme);

  // The two SENTRY_ variables differ from the expected release and environment, so the checks
  // below fail if either is picked up.
  const auto on = crash_report_settings(config::fixed_env({{"VELLMOR_SENTRY_DSN", "https://k@host.example/1"},
                                                           {"SENTRY_ENVIRONMENT", "staging"},
                                                           {"SENTRY_RELEASE", "9.9.9"}}),
                                        "5.5.2", "/data");
  ASSERT_TRUE(on && on->has_value());
  const auto& settings = **on;
  EXPECT_EQ(settings.dsn.envelope_url(), "https://host.example/api/1/envelope/");
  EXPECT_EQ(settings.release, "5.5.2");
  EXPECT_EQ(settings.environment, "production");
  EXPECT_EQ(settings.crash_dir, "/data/crash-reports");
}

TEST(CrashReporting, OffItLogsWhyAtInfoAndStartUpGoesOn) {
  // Made before either start, so that it holds what both of them log.
  const fixtures::LogCapture lines;
  {
    // The inner block ends this guard before the second start, keeping the two cases apart.
    const auto guard = start_crash_reporting(config::fixed_env({{"VELLMOR_SENTRY_DSN", "   "}}), "5.5.2", "");
    EXPECT_EQ(guard.client(), nullptr);
    EXPECT_FALSE(crash_report::active());
  }
  const auto not_set = lines.events("VELLMOR_SENTRY_DSN not set; Sentry reporting is disabled");
  ASSERT_EQ(not_set.size(), 1U);
  EXPECT_EQ(not_set[0]["level"], "INFO");
  EXPECT_EQ(not_set[0]["target"], "vellmor_desktop_lib");

  // A malformed DSN doesn't stop start-up either: a guard still comes back. The key is a
  // recognisable word so the last check can search the log for it.
  const auto guard = start_crash_reporting(config::fixed_env({{"VELLMOR_SENTRY_DSN", "https://secret-key@host/x"}}),
                                           "5.5.2", "");
  EXPECT_FALSE(crash_report::active());
  EXPECT_EQ(lines.events("VELLMOR_SENTRY_DSN is not a valid DSN; Sentry reporting is disabled").size(), 1U);
  EXPECT_EQ(lines.count_containing("secret-key"), 0U);
}

TEST(CrashReporting, OnEventsCarryOurReleaseAndEnvironmentWhateverTheServicesVariablesSay) {
  auto recorder = crash_report_testing::Recorder::start();
  ASSERT_TRUE(recorder);
  const ble::testing::TempDir data;
  const fixtures::LogCapture lines;
  // Built at run time because the recorder's port is known only once it has started.
  const std::string dsn = "http://desktop-key@127.0.0.1:" + std::to_string(recorder->port()) + "/5";
  {
    const auto guard = start_crash_reporting(
        config::fixed_env({{"VELLMOR_SENTRY_DSN", dsn}, {"SENTRY_ENVIRONMENT", "staging"}, {"SENTRY_RELEASE", "1.0"}}),
        "5.5.2", data.path());
    ASSERT_TRUE(crash_report::active());
    crash_report::capture_message(crash_report::Level::Warning, "BLE connection failed: probe");
    // Flushed while the guard is still alive; the wait is bounded at ten seconds.
    EXPECT_TRUE(crash_report::flush(10s));
  }
  const auto enabled = lines.events("Sentry reporting enabled");
  ASSERT_EQ(enabled.size(), 1U);
  EXPECT_EQ(enabled[0]["level"], "INFO");
  EXPECT_EQ(enabled[0]["target"], "vellmor_desktop_lib");
  EXPECT_EQ(enabled[0]["fields"]["environment"], "production");

  const auto requests = recorder->wait_for(1);
  ASSERT_EQ(requests.size(), 1U);
  const auto event = crash_report_testing::parse_envelope(requests[0]["body"]).event;
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["release"], "5.5.2");
  EXPECT_EQ(event["message"]["formatted"], "BLE connection failed: probe");
  struct stat status {};
  // The test never makes this folder itself, so finding it shows that the code under test did.
  ASSERT_EQ(::stat((data.path() / "crash-reports").c_str(), &status), 0);
  // The mask drops the file-type bits and keeps the permission and special bits, so a directory
  // mode of 040700 compares as 0700: owner only.
  EXPECT_EQ(status.st_mode & 07777, 0700U);
}

}  // namespace crash_reporting_test
}  // namespace vellmor::desktop
