/*
 * Runs the gateway binary as a child process and judges it from outside, by its HTTP reply, exit
 * status and error output. One test serves a real PostgreSQL table until a signal stops the
 * program; the other starts it with settings it has to refuse. Configuration reaches the child
 * through environment variables alone.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::sitedb_gateway {
namespace {

using namespace std::chrono_literals;

TEST(ProgramTest, ServesUntilSigterm) {
  auto server = fixtures::PgServer::shared();
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE((*server)->create_database("sitedb_program_test"));
  // The table stays empty, so the request below has to answer with an empty JSON array.
  ASSERT_TRUE((*server)->sql("CREATE TABLE kyz_devices (device_id text PRIMARY KEY)", "sitedb_program_test"));
  const auto port = fixtures::pick_free_port();
  auto program = fixtures::ServiceProcess::start(
      {VELLMOR_SITEDB_GATEWAY_BIN,
       {},
       {{"DATABASE_URL", (*server)->url("sitedb_program_test")}, {"PORT", std::to_string(port)},
        {"SITEDB_SERVICE_KEY", "program-key"}}});
  ASSERT_TRUE(program) << program.error();
  // The child opens its port some time after it starts; a request sent at once could find nobody
  // listening.
  ASSERT_TRUE((*program)->wait_for_port(port, 20s)) << (*program)->err();
  fixtures::HttpCall call;
  call.url = "http://127.0.0.1:" + std::to_string(port) + "/rest/v1/kyz_devices";
  // Both headers carry the value given as SITEDB_SERVICE_KEY above.
  call.headers = {"apikey: program-key", "Authorization: Bearer program-key"};
  auto reply = fixtures::http_call(call);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "[]");
  (*program)->signal(SIGTERM);
  // Status 0 needs the program to handle SIGTERM and end by itself; under the signal's default
  // action it would be killed without an exit status of its own.
  EXPECT_EQ((*program)->wait_exit(10s), 0) << (*program)->err();
}

TEST(ProgramTest, RefusesSettingsItCannotServeSafely) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Each case has a single fault and is otherwise complete, so the expected message can't be
  // hidden by a complaint about another setting.
  const Case cases[] = {
      {{{"PORT", "1"}, {"SITEDB_SERVICE_KEY", "k"}}, "Error: DATABASE_URL is not set"},
      {{{"DATABASE_URL", "postgres://x"}, {"PORT", "1"}}, "Error: SITEDB_SERVICE_KEY is not set"},
      {{{"DATABASE_URL", "postgres://x"}, {"PORT", "1"}, {"SITEDB_SERVICE_KEY", "k"}, {"BIND_ADDRESS", "0.0.0.0"}},
       "Error: BIND_ADDRESS 0.0.0.0 is not a loopback address"},
      {{{"DATABASE_URL", "postgres://x"}, {"PORT", "http"}, {"SITEDB_SERVICE_KEY", "k"}}, "Error: PORT must be a port number"},
  };
  for (const auto& c : cases) {
    auto program = fixtures::ServiceProcess::start({VELLMOR_SITEDB_GATEWAY_BIN, {}, c.env});
    ASSERT_TRUE(program) << program.error();
    // A refusal exits with 2, which tells it from the orderly stop with 0 in the test above.
    EXPECT_EQ((*program)->wait_exit(10s), 2) << c.error;
    EXPECT_NE((*program)->err().find(c.error), std::string::npos) << (*program)->err();
  }
}

}  // namespace
}  // namespace vellmor::sitedb_gateway
