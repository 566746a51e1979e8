#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vellmor/crash_report/client.hpp"
#include "vellmor/crash_report_testing/recorder.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::crash_report::testing {

using crash_report_testing::json;
using crash_report_testing::parse_envelope;
using crash_report_testing::Recorder;

inline Settings settings_for(std::uint16_t port, std::string_view path = "") {
  Settings settings;
  auto dsn = parse_dsn("http://public-key-1@127.0.0.1:" + std::to_string(port) + "/" + std::string(path) + "42");
  EXPECT_TRUE(dsn);
  settings.dsn = *dsn;
  settings.release = "5.5.2";
  settings.environment = "production";
  settings.env = config::fixed_env({});
  settings.request_timeout = std::chrono::seconds(5);
  return settings;
}

// A fresh folder, removed afterwards.
class TempDir : public fixtures::TempDir {
 public:
  TempDir() : fixtures::TempDir("vellmor-crash") {}
};

}  // namespace vellmor::crash_report::testing
