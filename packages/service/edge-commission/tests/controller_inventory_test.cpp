/*
 * Runs register_controller_inventory from end to end, partly against a real database gateway and
 * partly against a stub with scripted answers. The path under test is a lookup by device id,
 * serial or DevEUI, an insert when nothing is found, and a second lookup when the insert answers
 * 409. The database tests check the stored rows, the race between two writers and the log events;
 * the stub tests check the request format, the error texts and the number of requests sent.
 */
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "site_gateway_fixture.hpp"
#include "stub_gateway.hpp"
#include "vellmor/edge_commission/controller_inventory.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::edge {
namespace {

using testing::StubGateway;

class ControllerInventoryTest : public testing::SiteGatewayTest {
 protected:
  // GoogleTest calls this once before the first test of the class, so the tests share one gateway.
  // The race and existing-row tests truncate the table themselves because every round or case
  // leaves a row behind.
  static void SetUpTestSuite() { start_gateway("edge_commission_inventory"); }

  expected<InventoryOutcome, InventoryError> register_at(const SiteDatabaseSettings& at) {
    return run(register_controller_inventory(at, identity_));
  }

  const ControllerIdentity identity_{"F1F1A2B3", "F1F1A2B3", "0200000000f1a2b3"};
};

TEST_F(ControllerInventoryTest, WritesTheRowOnceAndThenFindsIt) {
  // The capture has to exist before the first registration, as the events of both calls are
  // counted further down.
  fixtures::LogCapture logs;
  auto first = register_at(settings());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, InventoryOutcome::Created);
  // concat_ws skips NULL arguments, so coalesce puts a "-" in place of an unset org_id or site_id.
  // The two trailing dashes therefore prove that the new row has no owner.
  EXPECT_EQ(sql("SELECT concat_ws(' ', device_id, serial, lora_dev_eui, hardware_rev, firmware_version, mode, "
                "coalesce(org_id::text, '-'), coalesce(site_id::text, '-')) FROM kyz_devices"),
            "F1F1A2B3 F1F1A2B3 0200000000f1a2b3 RevA 0.0.0 unknown - -");
  auto second = register_at(settings());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, InventoryOutcome::AlreadyRegistered);
  EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices"), "1");

  const auto events = logs.events("Controller factory inventory registered");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["target"], "vellmor_core::api::commission");
  EXPECT_EQ(events[0]["fields"]["serial_number"], 0xF1F1A2B3u);
  EXPECT_EQ(events[0]["fields"]["dev_eui"], "0200000000f1a2b3");
  EXPECT_EQ(events[0]["fields"]["device_id"], "F1F1A2B3");
  EXPECT_EQ(events[0]["fields"]["outcome"], "Created");
  EXPECT_EQ(events[1]["fields"]["outcome"], "AlreadyRegistered");
}

TEST_F(ControllerInventoryTest, RacingRegistrationsOfOneControllerBothSucceed) {
  for (int round = 0; round < 3; ++round) {
    sql("TRUNCATE kyz_devices");
    // The settings are a named local that lives until the end of the round, and both futures are
    // waited for before an ASSERT can leave the test. Neither coroutine can thus still be running
    // when the settings go away.
    auto at = settings();
    auto first = boost::asio::co_spawn(io_.context(), register_controller_inventory(at, identity_), boost::asio::use_future);
    auto second = boost::asio::co_spawn(io_.context(), register_controller_inventory(at, identity_), boost::asio::use_future);
    // get() blocks this thread, so the io context has to be run by another one. Both registrations
    // are spawned before the first wait; waiting in between would run them one after the other and
    // remove the race.
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    // The loser may see the row in its first lookup or run into the 409 and look again. Either way
    // it reports AlreadyRegistered while the winner reports Created.
    EXPECT_NE(*a, *b) << "exactly one of them wrote the row";
    EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices"), "1");
  }
}

TEST_F(ControllerInventoryTest, ExistingRowsDecideOverTheDatabase) {
  struct Case {
    const char* rows;  // inserted before
    std::string want;  // outcome name or error text
  };
  const Case cases[] = {
      {"('F1F1A2B3', 'F1F1A2B3', '0200000000F1A2B3', NULL)", "AlreadyRegistered"},
      {"('F1F1A2B3', 'F1F1A2B3', '0200000000f1a2b3', '9a7d3c2e-0000-4000-8000-000000000001')",
       "Controller inventory identity conflict: F1F1A2B3 / F1F1A2B3 is already owned; factory inventory registration "
       "requires both org_id and site_id to be NULL"},
      {"('F1F1A2B3', 'F1F1A2B3', NULL, NULL)",
       "Controller inventory identity conflict: F1F1A2B3 / F1F1A2B3 is missing its factory DevEUI; explicitly reset "
       "the incomplete inventory row before registration"},
      {"('F1F1A2B3', 'F1F1A2B3', '0300000000f1a2b3', NULL)",
       "Controller inventory identity conflict: F1F1A2B3 / F1F1A2B3 already maps to DevEUI 0300000000f1a2b3"},
      // Found by its DevEUI only.
      {"('F1000001', 'F1000001', '0200000000f1a2b3', NULL)",
       "Controller inventory identity conflict: requested F1F1A2B3 / F1F1A2B3 / 0200000000f1a2b3, found F1000001 / "
       "F1000001 / 0200000000f1a2b3 / org=<none> / site=<none>"},
  };
  for (const auto& c : cases) {
    sql("TRUNCATE kyz_devices");
    // Each case supplies one tuple in this column order. site_id is not listed and keeps the
    // table's default, so ownership is tested here through org_id alone.
    sql(std::string("INSERT INTO kyz_devices (device_id, serial, lora_dev_eui, org_id) VALUES ") + c.rows);
    auto got = register_at(settings());
    EXPECT_EQ(got ? std::string(to_string(*got)) : got.error().to_string(), c.want) << c.rows;
    // The count stays at one because registration neither adds a second row nor replaces a
    // conflicting one.
    EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices"), "1") << c.rows;
  }
}

TEST_F(ControllerInventoryTest, RequestsAreFormedForTheGateway) {
  StubGateway stub([](const http::Request& request, std::size_t) {
    if (request.method == "GET") return StubGateway::json(200, "[]");
    // The insert is confirmed from the row in this answer, which is why the request must ask for
    // return=representation. The row omits org_id and site_id, and the registration still accepts
    // it as unowned.
    return StubGateway::json(201, R"([{"device_id":"F1F1A2B3","serial":"F1F1A2B3","lora_dev_eui":"0200000000f1a2b3"}])");
  });
  auto got = register_at(settings_for(stub.url()));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, InventoryOutcome::Created);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // Percent-decoded, the filter reads
  // or=(device_id.eq.F1F1A2B3,serial.eq.F1F1A2B3,lora_dev_eui.eq.0200000000f1a2b3). Matching any
  // one column is enough, so a row that shares just the DevEUI is found as well.
  EXPECT_EQ(requests[0].target,
            "/rest/v1/kyz_devices?select=device_id%2Cserial%2Clora_dev_eui%2Corg_id%2Csite_id"
            "&or=%28device_id.eq.F1F1A2B3%2Cserial.eq.F1F1A2B3%2Clora_dev_eui.eq.0200000000f1a2b3%29");
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.get("apikey"), "stub-key");
    EXPECT_EQ(request.headers.get("authorization"), "Bearer stub-key");
  }
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/rest/v1/kyz_devices");
  EXPECT_EQ(requests[1].headers.get("prefer"), "return=representation");
  EXPECT_EQ(requests[1].headers.get("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, inventory_body("F1F1A2B3", "F1F1A2B3", "0200000000f1a2b3"));
}

TEST_F(ControllerInventoryTest, GatewayAnswersThatFailTheRegistration) {
  // The body is 614 bytes long: 12 before the x run, 600 x and 2 after it. The error text keeps
  // the first 512, which are the 12 opening bytes and 500 x.
  const std::string long_body = "{\"message\":\"" + std::string(600, 'x') + "\"}";
  const std::string row = R"([{"device_id":"F1F1A2B3","serial":"F1F1A2B3","lora_dev_eui":"0200000000f1a2b3"}])";
  struct Case {
    const char* name;
    std::vector<http::Response> answers;  // one per request, in order
    std::string want;
  };
  // The target lies outside the stub. A client that followed the redirect would not end with the
  // HTTP 302 error expected below.
  http::Response redirect(302);
  redirect.headers.add("location", "http://127.0.0.1:1/rest/v1/kyz_devices");
  // The answers follow the order lookup, insert, second lookup. A 409 on the insert is not an
  // error by itself: the second lookup decides, giving AlreadyRegistered for the same identity, a
  // conflict for another DevEUI, and "not confirmed" for an empty result.
  const Case cases[] = {
      {"lookup 500", {StubGateway::json(500, long_body)},
       "Supabase inventory returned HTTP 500: " + long_body.substr(0, 512)},
      {"redirect", {redirect}, "Supabase inventory returned HTTP 302: "},
      {"lookup not an array", {StubGateway::json(200, R"({"device_id":"F1F1A2B3"})")},
       "Supabase did not confirm the Controller inventory write: invalid PostgREST response: expected a JSON array of "
       "rows"},
      {"serial as number", {StubGateway::json(200, R"([{"device_id":"F1F1A2B3","serial":4059144883}])")},
       "Supabase did not confirm the Controller inventory write: invalid PostgREST response: invalid type for 'serial': "
       "expected a string"},
      {"insert confirms nothing", {StubGateway::json(200, "[]"), StubGateway::json(201, "[]")},
       "Supabase did not confirm the Controller inventory write: expected one exact row for F1F1A2B3"},
      {"insert 400", {StubGateway::json(200, "[]"), StubGateway::json(400, "bad")}, "Supabase inventory returned HTTP 400: bad"},
      {"concurrent insert left another row",
       {StubGateway::json(200, "[]"), StubGateway::json(409, "{}"),
        StubGateway::json(200, R"([{"device_id":"F1F1A2B3","serial":"F1F1A2B3","lora_dev_eui":"0300000000f1a2b3"}])")},
       "Controller inventory identity conflict: F1F1A2B3 / F1F1A2B3 already maps to DevEUI 0300000000f1a2b3"},
      {"concurrent insert left nothing", {StubGateway::json(200, "[]"), StubGateway::json(409, "{}"), StubGateway::json(200, "[]")},
       "Supabase did not confirm the Controller inventory write: a concurrent write did not leave the expected identity"},
      {"concurrent insert of the same controller",
       {StubGateway::json(200, "[]"), StubGateway::json(409, "{}"), StubGateway::json(200, row)}, "AlreadyRegistered"},
  };
  for (const auto& c : cases) {
    StubGateway stub([&](const http::Request&, std::size_t index) {
      // A request beyond the script gets 599, so an extra call shows up in the result as well as
      // in the count.
      return index < c.answers.size() ? c.answers[index] : http::Response(599);
    });
    auto got = register_at(settings_for(stub.url()));
    EXPECT_EQ(got ? std::string(to_string(*got)) : got.error().to_string(), c.want) << c.name;
    // Equal counts show that a registration stops at the answer that fails it and does not retry.
    EXPECT_EQ(stub.requests().size(), c.answers.size()) << c.name;
  }
}

TEST_F(ControllerInventoryTest, UnreachableOrSlowGatewayIsARequestFailure) {
  boost::asio::io_context context;
  // Port 0 lets the system pick a free port. Closing the acceptor after reading the number leaves
  // a port where nobody listens, so the connection is refused.
  boost::asio::ip::tcp::acceptor closed(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto refused = register_at(settings_for("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, InventoryError::Kind::RequestFailed);
  EXPECT_TRUE(refused.error().to_string().starts_with("Supabase inventory request failed: ")) << refused.error().to_string();

  StubGateway slow([](const http::Request&, std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return StubGateway::json(200, "[]");
  });
  auto at = settings_for(slow.url());
  at.request_timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = register_at(at);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, InventoryError::Kind::RequestFailed);
  // The limit of 1400 ms lies between the 300 ms timeout and the 1500 ms the stub sleeps, so
  // passing means that the client gave up before the answer came.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
}

}  // namespace
}  // namespace vellmor::edge
