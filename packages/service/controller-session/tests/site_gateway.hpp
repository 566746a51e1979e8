#pragma once

// A suite's site database behind its REST gateway (real PostgreSQL), and a Supabase back end on it.

#include <gtest/gtest.h>

#include "vellmor/controller_session/supabase_backend.hpp"
#include "vellmor/edge_config/backend.hpp"
#include "vellmor/sitedb_gateway/local_gateway.hpp"

namespace vellmor::controller_session::testing {

class SiteGatewaySuite : public ::testing::Test {
 protected:
  static void start_gateway(const char* database) {
    auto started = sitedb_gateway::LocalGateway::start(database, kKey);
    ASSERT_TRUE(started.has_value()) << started.error();
    gateway_ = started->release();
  }
  static void TearDownTestSuite() {
    delete gateway_;
    gateway_ = nullptr;
  }
  // Empties the link's tables and registers the two controllers kyz-1 … as named.
  static void reset_tables(const std::string& first, const std::string& second) {
    ASSERT_NE(gateway_, nullptr);
    ASSERT_TRUE(sql("TRUNCATE kyz_telemetry, kyz_command_queue, kyz_devices"));
    ASSERT_TRUE(sql("INSERT INTO kyz_devices (device_id, serial) VALUES ('" + first + "', 'F1000001'), ('" + second +
                    "', 'F1000002')"));
  }
  static expected<std::string, std::string> sql(const std::string& statement) { return gateway_->sql(statement); }
  static std::string queue(const std::string& device, const std::string& command) {
    return sql("INSERT INTO kyz_command_queue (device_id, command) VALUES ('" + device + "', '" + command +
               "') RETURNING id")
        .value_or("?");
  }
  // Settings for the gateway; the readings go to `upload`.
  static SupabaseSettings gateway_settings(ReadingsUpload upload) {
    SupabaseSettings s;
    s.rest_url = gateway_->url();
    s.service_key = kKey;
    auto client = edge::build_backend_http_client();
    EXPECT_TRUE(client.has_value());
    s.client = client.value_or(nullptr);
    s.readings = std::move(upload);
    return s;
  }

  static constexpr const char* kKey = "service-key-for-link-tests";
  static inline sitedb_gateway::LocalGateway* gateway_ = nullptr;
};

}  // namespace vellmor::controller_session::testing
