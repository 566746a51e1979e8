/*
 * Gives a test suite a local gateway with its database, and helpers to query it and run
 * coroutines. The derived suite calls start_gateway from its SetUpTestSuite; SetUp relies on that
 * before each test, and TearDownTestSuite drops the gateway.
 */
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vellmor/edge_commission/site_database.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/sitedb_gateway/local_gateway.hpp"

namespace vellmor::edge::testing {

// One gateway over a fresh site database for a test suite; its tables are emptied before each test.
class SiteGatewayTest : public ::testing::Test {
 protected:
  static void start_gateway(const char* database) {
    auto started = sitedb_gateway::LocalGateway::start(database, "test-service-role-key");
    // A failed start leaves gateway_ null, and SetUp then fails each test before its body runs.
    ASSERT_TRUE(started) << started.error();
    gateway_ = std::move(*started);
  }
  static void TearDownTestSuite() { gateway_.reset(); }
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    // CASCADE also empties tables whose foreign keys point at these.
    sql("TRUNCATE kyz_devices, edge_local_devices, edge_sensor_links, edge_profiles, auth.users CASCADE");
  }

  static std::string sql(std::string_view statement) {
    auto out = gateway_->sql(statement);
    EXPECT_TRUE(out) << out.error();
    // A failed statement is recorded but not fatal: the test goes on with an empty string.
    return out ? *out : "";
  }
  static SiteDatabaseSettings settings() {
    return SiteDatabaseSettings{gateway_->url(), gateway_->service_key()};
  }
  static SiteDatabaseSettings settings_for(std::string url) { return SiteDatabaseSettings{std::move(url), "stub-key"}; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return io_.run(std::move(task));
  }

  static inline std::unique_ptr<sitedb_gateway::LocalGateway> gateway_;
  fixtures::IoThreads io_{2};
};

}  // namespace vellmor::edge::testing
