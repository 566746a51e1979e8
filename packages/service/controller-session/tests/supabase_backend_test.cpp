// The Supabase back end against the site database's REST gateway over a real PostgreSQL.

#include <gtest/gtest.h>

#include "vellmor/controller_session/supabase_backend.hpp"
#include "vellmor/edge_config/backend.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "site_gateway.hpp"
#include "vellmor/controller_session/link_backend.hpp"

namespace vellmor::controller_session {
namespace {

namespace asio = boost::asio;
using controller_link::CommandAck;
using controller_link::CommandNack;
using controller_link::CommandPending;
using nlohmann::json;

// One gateway and database serve the whole suite, and the tables are emptied before each test, so
// row counts start from zero. A fatal failure in SetUp keeps the test body from running.
class SupabaseLink : public testing::SiteGatewaySuite {
 protected:
  static void SetUpTestSuite() { start_gateway("controller_session_supabase"); }
  void SetUp() override { reset_tables("kyz-1", "kyz-2"); }

  SupabaseSettings settings(std::string table = "kyz_telemetry") {
    // Stands in for the readings upload and only counts rows. It captures the fixture, so a back
    // end made from these settings must not be used after the test object is gone.
    auto s = gateway_settings([this](const std::vector<ble::SensorReading>& rows) -> asio::awaitable<expected<void, std::string>> {
      uploaded_ += rows.size();
      co_return expected<void, std::string>{};
    });
    s.telemetry_table = std::move(table);
    // The heartbeat times written to the database come from this clock, which lets a test compare
    // them with an exact number.
    s.clock = [] { return controller_link::UtcTime(std::chrono::seconds(1765000000)); };
    return s;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return io_.run(std::move(task));
  }

  std::size_t uploaded_ = 0;
  // Declared after uploaded_ and so destroyed first: the threads are gone before the counter that
  // the upload writes to.
  fixtures::IoThreads io_{2};
};

// Flattens a result to one string, so a failed comparison prints the error's own text.
std::string text(const expected<void, LinkError>& r) { return r ? "ok" : r.error().to_string(); }

TEST_F(SupabaseLink, ASnapshotPublishedTwiceIsOneRowAndEachStampsTheController) {
  SupabaseLinkBackend backend(settings());
  auto snapshot = controller_link::new_telemetry_snapshot("kyz-1", "modbus-tcp");
  snapshot.board_temp_c = 21.5;
  EXPECT_EQ(text(run(backend.publish_telemetry(snapshot))), "ok");
  // Clearing the stamp between the two calls proves that the second publish writes it again, even
  // though it adds no telemetry row.
  ASSERT_TRUE(sql("UPDATE kyz_devices SET wired_link_seen_at = NULL"));
  EXPECT_EQ(text(run(backend.publish_telemetry(snapshot))), "ok");
  // The sql helper returns a row as text with its columns joined by "|": one row, temperature
  // 21.5.
  EXPECT_EQ(sql("SELECT count(*), min(board_temp_c) FROM kyz_telemetry WHERE device_id = 'kyz-1'"), "1|21.5");
  // Both columns must carry the same instant, so the comparison gives "t" and the time is the
  // fixed clock's.
  EXPECT_EQ(sql("SELECT wired_link_seen_at = last_seen, extract(epoch FROM last_seen) FROM kyz_devices "
                "WHERE device_id = 'kyz-1'"),
            "t|1765000000.000000");
  // A later snapshot is a row of its own.
  EXPECT_EQ(text(run(backend.publish_telemetry(controller_link::new_telemetry_snapshot("kyz-1", "modbus-tcp")))), "ok");
  EXPECT_EQ(sql("SELECT count(*) FROM kyz_telemetry"), "2");
}

// The missing table makes the gateway refuse the insert. The heartbeat may follow only a stored
// snapshot; otherwise a controller would look alive while its telemetry is lost.
TEST_F(SupabaseLink, ARefusedInsertIsTheStatusAndSendsNoHeartbeat) {
  SupabaseLinkBackend backend(settings("kyz_no_such_table"));
  const auto published = run(backend.publish_telemetry(controller_link::new_telemetry_snapshot("kyz-1", "bacnet-ip")));
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().kind, LinkError::Kind::BackendStatus);
  EXPECT_GE(published.error().status, 400);
  // reset_tables inserts the controllers without last_seen, so any value here would come from a
  // heartbeat.
  EXPECT_EQ(sql("SELECT count(*) FROM kyz_devices WHERE last_seen IS NOT NULL"), "0");
}

TEST_F(SupabaseLink, ClaimsAndCompletesQueuedCommands) {
  SupabaseLinkBackend backend(settings());
  // An empty queue is a success with an empty list, not an error.
  auto none = run(backend.fetch_commands("kyz-1"));
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  const auto id = queue("kyz-1", R"({"type":"output_on","payload":{"ch":1}})");
  // A command for the other controller, which the fetch for kyz-1 must leave alone.
  queue("kyz-2", R"({"type":"output_off","payload":{"ch":0}})");
  auto leased = run(backend.fetch_commands("kyz-1"));
  ASSERT_TRUE(leased.has_value()) << leased.error().to_string();
  ASSERT_EQ(leased->size(), 1u);
  EXPECT_EQ((*leased)[0].id, id);
  EXPECT_EQ((*leased)[0].command, controller_link::WiredCommand(controller_link::OnCommand{1}));
  // The token handed to the caller has to be the one stored in the row, since completion is
  // accepted only with it.
  EXPECT_EQ(sql("SELECT status, lease_token = '" + (*leased)[0].lease_token + "' FROM kyz_command_queue WHERE id = " + id),
            "leased|t");

  // Kept as a copy because the same token is used again below, after its lease has ended.
  const std::optional<std::string> token = (*leased)[0].lease_token;
  EXPECT_EQ(text(run(backend.complete_command("kyz-1", id, token, CommandAck{{{"transport", "modbus-tcp"}}}))), "ok");
  EXPECT_EQ(sql("SELECT status, result::text, last_error IS NULL FROM kyz_command_queue WHERE id = " + id),
            R"(ack|{"transport": "modbus-tcp"}|t)");
  // The lease ended with the completion.
  EXPECT_EQ(text(run(backend.complete_command("kyz-1", id, token, CommandAck{nullptr}))),
            "configuration error: command " + id + " completion was rejected because its lease is stale or expired");
  // Without a token the completion is refused with a different message from the one for a stale
  // lease.
  EXPECT_EQ(text(run(backend.complete_command("kyz-1", id, std::nullopt, CommandAck{nullptr}))),
            "configuration error: Supabase command " + id + " is missing its required lease token");

  // Pending puts it back in the queue with the reason; Nack is final with its reason.
  const auto second = queue("kyz-1", R"({"type":"output_level","payload":{"ch":2,"value":40}})");
  auto again = run(backend.fetch_commands("kyz-1"));
  ASSERT_TRUE(again && again->size() == 1u);
  EXPECT_EQ(text(run(backend.complete_command("kyz-1", second, (*again)[0].lease_token,
                                              CommandPending{"request timed out after 2000 ms"}))),
            "ok");
  EXPECT_EQ(sql("SELECT status, result IS NULL, last_error FROM kyz_command_queue WHERE id = " + second),
            "pending|t|request timed out after 2000 ms");
  // The command can be leased again right after Pending. The completion below takes its token from
  // this new fetch, as the earlier lease is over.
  again = run(backend.fetch_commands("kyz-1"));
  ASSERT_TRUE(again && again->size() == 1u);
  EXPECT_EQ(text(run(backend.complete_command("kyz-1", second, (*again)[0].lease_token, CommandNack{"refused"}))), "ok");
  EXPECT_EQ(sql("SELECT status, last_error FROM kyz_command_queue WHERE id = " + second), "nack|refused");
}

// The fetch itself writes the refusal to the queue. The caller gets a successful empty list and
// never sees the command, so it has nothing to complete.
TEST_F(SupabaseLink, ACommandThatDoesNotParseIsRefusedAtOnce) {
  SupabaseLinkBackend backend(settings());
  const auto id = queue("kyz-1", R"({"type":"self_destruct","payload":{}})");
  auto leased = run(backend.fetch_commands("kyz-1"));
  ASSERT_TRUE(leased.has_value()) << leased.error().to_string();
  EXPECT_TRUE(leased->empty());
  const auto row = sql("SELECT status, last_error FROM kyz_command_queue WHERE id = " + id).value_or("");
  // Only the start of the reason is fixed; the text after the prefix is free to change.
  EXPECT_EQ(row.rfind("nack|unsupported command: ", 0), 0u) << row;
}

TEST_F(SupabaseLink, ReadingsGoThroughTheUploadWithinItsDeadline) {
  // The settings are kept in a variable so that each later case can replace one part and build a
  // new back end from them.
  auto s = settings();
  SupabaseLinkBackend backend(s);
  std::vector<ble::SensorReading> rows(3);
  EXPECT_EQ(text(run(backend.publish_sensor_readings("kyz-1", rows))), "ok");
  EXPECT_EQ(uploaded_, 3u);

  s.readings = [](const std::vector<ble::SensorReading>&) -> asio::awaitable<expected<void, std::string>> {
    co_return make_unexpected(std::string("bulk route answered 503"));
  };
  // The temporary back end lives until the end of the full expression, and run waits for the
  // result within it, so the coroutine does not outlast its object. The upload's own text must
  // survive at the end of the error.
  EXPECT_EQ(text(run(SupabaseLinkBackend(s).publish_sensor_readings("kyz-1", rows))),
            "backend error: timescale-api write failed: bulk route answered 503");

  s.readings = [](const std::vector<ble::SensorReading>&) -> asio::awaitable<expected<void, std::string>> {
    // A timer of one hour plays an upload that does not answer. Only the deadline can end this
    // call in reasonable time.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return expected<void, std::string>{};
  };
  // The limit appears in the error text, so 200 here and "200 ms" below must change together.
  s.readings_deadline = std::chrono::milliseconds(200);
  EXPECT_EQ(text(run(SupabaseLinkBackend(s).publish_sensor_readings("kyz-1", rows))), "request timed out after 200 ms");
}

// Start-up holds a general back end object; make_link_backend turns it into one that can publish
// for the link. The publish to the real database shows that the address, key, table and client
// were carried over.
TEST_F(SupabaseLink, TheStartUpsBackEndBecomesTheLinksBackEnd) {
  auto s = settings();
  auto configured = std::make_shared<edge::SupabaseBackend>(s.rest_url, s.service_key, "kyz_telemetry", s.client,
                                                             edge::new_storage_writer("http://127.0.0.1:9", std::nullopt));
  auto backend = make_link_backend(configured);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  EXPECT_EQ((*backend)->name(), "supabase");
  EXPECT_EQ(text(run((*backend)->publish_telemetry(controller_link::new_telemetry_snapshot("kyz-2", "bacnet-ip")))),
            "ok");
  EXPECT_EQ(sql("SELECT count(*) FROM kyz_telemetry WHERE device_id = 'kyz-2'"), "1");
  // No readings upload was given: publishing readings fails rather than dropping them.
  EXPECT_EQ(run((*backend)->publish_sensor_readings("kyz-2", std::vector<ble::SensorReading>(1))).error().kind,
            LinkError::Kind::Backend);

  // A back end of an unknown type, with nothing but a name. It has to be refused as a
  // configuration error rather than accepted and left to fail at the first publish.
  struct Other : edge::ControllerLinkBackend {
    std::string_view name() const override { return "other"; }
  };
  EXPECT_EQ(make_link_backend(std::make_shared<Other>()).error().kind, LinkError::Kind::Config);
}

}  // namespace
}  // namespace vellmor::controller_session
