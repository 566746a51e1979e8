// The Firebase back end against a stand-in of the cloud function on loopback, authorised by an
// Edge credential file written by the test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "vellmor/controller_session/firebase_backend.hpp"
#include "vellmor/controller_session/link_backend.hpp"
#include "vellmor/edge_config/backend.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/loopback_server.hpp"

namespace vellmor::controller_session {
namespace {

namespace asio = boost::asio;
using namespace controller_link;
using nlohmann::json;

constexpr const char* kToken = "edge-token-for-tests";

// The function: records each request and answers by its op from a table the test sets.
class FunctionStandIn {
 public:
  // Recording the request and choosing its answer happen under one lock, with no co_await while it
  // is held. An op without an answer in the table gets status 200 and an empty object.
  FunctionStandIn()
      : server_([this](http::Request request) -> asio::awaitable<http::Response> {
          std::lock_guard lock(mutex_);
          requests_.push_back({std::string(request.headers.get("authorization").value_or("")), request.target,
                               json::parse(request.body, nullptr, false), request.body});
          const auto op = requests_.back().body.value("op", "");
          const auto found = answers_.find(op);
          if (found == answers_.end()) co_return http::Response(200, "application/json", "{}");
          co_return http::Response(found->second.first, "application/json", found->second.second);
        }) {}

  struct Seen {
    std::string authorization;
    std::string target;
    json body;
    std::string text;
  };
  // An answer stays in force for its op until another replaces it.
  void answer(const std::string& op, unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[op] = {status, std::move(body)};
  }
  // Hands over the requests and leaves the list empty, so a check sees only those made since the
  // last call.
  std::vector<Seen> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }
  std::string url() const { return server_.url("/ingest"); }

 private:
  std::mutex mutex_;
  std::vector<Seen> requests_;
  std::map<std::string, std::pair<unsigned, std::string>> answers_;
  // Declared last, so the members its handler uses exist before the first request and outlive the
  // server.
  fixtures::LoopbackServer server_;
};

class FirebaseLink : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("firebase-link-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    write_credential({"kyz-1", "kyz-2"});
    FirebaseSettings settings;
    settings.function_url = function_.url();
    settings.credential_path = dir_ / "edge-credential.json";
    settings.client = edge::build_backend_http_client().value_or(nullptr);
    backend_ = std::make_unique<FirebaseLinkBackend>(std::move(settings));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The old file is removed first because O_EXCL refuses an existing one and the mode 0600 applies
  // only when a file is created. A failed ASSERT ends this helper, not the test that called it.
  void write_credential(const std::vector<std::string>& devices) {
    const json credential = {{"credential_id", "cred-1"}, {"installation_id", "inst-1"}, {"token", kToken},
                             {"device_ids", devices},     {"org_id", "org-1"},           {"site_id", nullptr},
                             {"expires_at", "2099-12-31T23:59:59Z"}, {"version", 1}};
    const auto path = dir_ / "edge-credential.json";
    std::filesystem::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = credential.dump();
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return io_.run(std::move(task));
  }
  static std::string text(const expected<void, LinkError>& r) { return r ? "ok" : r.error().to_string(); }

  std::filesystem::path dir_;
  FunctionStandIn function_;
  std::unique_ptr<FirebaseLinkBackend> backend_;
  // Members are destroyed in reverse order: the I/O threads first, then the back end, then the
  // function it calls.
  fixtures::IoThreads io_{2};
};

TEST_F(FirebaseLink, PublishesTelemetryWithTheCredentialsToken) {
  auto snapshot = new_telemetry_snapshot("kyz-1", "bacnet-ip");
  EXPECT_EQ(text(run(backend_->publish_telemetry(snapshot))), "ok");
  const auto seen = function_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].target, "/ingest");
  EXPECT_EQ(seen[0].body["op"], "telemetry");
  EXPECT_EQ(seen[0].body["row"], build_telemetry_document(snapshot));
  // The raw text is checked because the parsed object cannot show the order in which the keys were
  // sent: device_id, op, row.
  EXPECT_EQ(seen[0].text.rfind(R"({"device_id":"kyz-1","op":"telemetry","row":{)", 0), 0u) << seen[0].text;

  function_.answer("telemetry", 403, "forbidden");
  EXPECT_EQ(text(run(backend_->publish_telemetry(snapshot))), "backend rejected request: 403 forbidden");
  function_.answer("telemetry", 500, "");
  // With an empty body the message still ends in the space that follows the status.
  EXPECT_EQ(text(run(backend_->publish_telemetry(snapshot))), "backend rejected request: 500 ");
}

// The credential lists kyz-1 and kyz-2 only. The refusal is a Config error made before sending, so
// the function sees nothing, and its message names the device but does not give away the token.
TEST_F(FirebaseLink, AControllerOutsideTheCredentialIsRefusedBeforeAnyRequest) {
  const auto refused = run(backend_->fetch_commands("kyz-9"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LinkError::Kind::Config);
  EXPECT_EQ(refused.error().to_string().rfind("configuration error: edge credential unavailable for device kyz-9: ", 0),
            0u);
  EXPECT_EQ(refused.error().to_string().find(kToken), std::string::npos);
  EXPECT_TRUE(function_.take().empty());
  // A renewed credential takes effect at the next request.
  write_credential({"kyz-1", "kyz-2", "kyz-9"});
  // The same back end object is used, so it has to read the file again. No answer is set for
  // fetch_commands, and the default {} counts as no commands.
  EXPECT_TRUE(run(backend_->fetch_commands("kyz-9")).has_value());
  EXPECT_EQ(function_.take().size(), 1u);
}

TEST_F(FirebaseLink, FetchedRowsAreParsedAndBadOnesRefusedAtOnce) {
  // One unknown type does not spoil the batch: c1 is returned, while c2 is left out and nacked at
  // once with its own lease token, hence the two requests below.
  function_.answer("fetch_commands", 200, R"({"commands":[
      {"id":"c1","device_id":"kyz-1","command":{"type":"output_on","payload":{"ch":1}},"lease_token":"t1"},
      {"id":"c2","device_id":"kyz-1","command":{"type":"warp","payload":{}},"lease_token":"t2"}]})");
  auto leased = run(backend_->fetch_commands("kyz-1"));
  ASSERT_TRUE(leased.has_value()) << leased.error().to_string();
  ASSERT_EQ(leased->size(), 1u);
  EXPECT_EQ((*leased)[0], (LeasedCommand{"c1", "kyz-1", "t1", OnCommand{1}}));
  auto seen = function_.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, R"({"device_id":"kyz-1","op":"fetch_commands"})");
  const auto& nack = seen[1].body;
  EXPECT_EQ(nack["op"], "complete_command");
  EXPECT_EQ(nack["id"], "c2");
  EXPECT_EQ(nack["status"], "nack");
  EXPECT_EQ(nack["lease_token"], "t2");
  ASSERT_TRUE(nack["last_error"].is_string());
  EXPECT_EQ(nack["last_error"].get<std::string>().rfind("unsupported command: ", 0), 0u);
  EXPECT_EQ(nack["result"], json({{"error", nack["last_error"]}}));

  // An empty list and an absent key both mean no commands, and neither causes a second request.
  for (const char* empty : {R"({"commands":[]})", "{}"}) {
    function_.answer("fetch_commands", 200, empty);
    auto none = run(backend_->fetch_commands("kyz-1"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(function_.take().size(), 1u) << empty;
  }

  // A row for another controller fails the whole fetch. Its command has no type either, yet the
  // wrong device takes precedence: c3 is not nacked, since its lease belongs to kyz-2.
  function_.answer("fetch_commands", 200,
                   R"({"commands":[{"id":"c3","device_id":"kyz-2","command":{},"lease_token":"t3"}]})");
  auto foreign = run(backend_->fetch_commands("kyz-1"));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().to_string(),
            "configuration error: backend returned command c3 for device kyz-2 while polling kyz-1");
  EXPECT_EQ(function_.take().size(), 1u) << "nothing is completed for a foreign row";

  // A row without device, command and lease token is a fault of the reply, so the error kind is
  // Http and not Config as for the foreign row.
  function_.answer("fetch_commands", 200, R"({"commands":[{"id":"c4"}]})");
  auto broken = run(backend_->fetch_commands("kyz-1"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, LinkError::Kind::Http);
}

TEST_F(FirebaseLink, CompletionsCarryTheOutcome) {
  struct Case {
    CommandOutcome outcome;
    json expected;
  };
  // An ack keeps its result key even when it is null, and has no last_error. A nack gives its text
  // twice, as last_error and inside result. A pending outcome carries last_error but no result key
  // at all.
  const std::vector<Case> cases = {
      {CommandAck{nullptr}, json::parse(R"({"device_id":"kyz-1","id":"c1","lease_token":"t","op":"complete_command","result":null,"status":"ack"})")},
      {CommandAck{{{"transport", "bacnet-ip"}}}, json::parse(R"({"device_id":"kyz-1","id":"c1","lease_token":"t","op":"complete_command","result":{"transport":"bacnet-ip"},"status":"ack"})")},
      {CommandNack{"M"}, json::parse(R"({"device_id":"kyz-1","id":"c1","last_error":"M","lease_token":"t","op":"complete_command","result":{"error":"M"},"status":"nack"})")},
      {CommandPending{"request timed out after 2000 ms"}, json::parse(R"({"device_id":"kyz-1","id":"c1","last_error":"request timed out after 2000 ms","lease_token":"t","op":"complete_command","status":"pending"})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(run(backend_->complete_command("kyz-1", "c1", std::string("t"), c.outcome))), "ok");
    const auto seen = function_.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.expected);
    EXPECT_EQ(seen[0].text, c.expected.dump()) << "keys in ascending order";
  }
  // A missing lease token is found before sending, even for an ack, so the function receives no
  // completion.
  EXPECT_EQ(text(run(backend_->complete_command("kyz-1", "c1", std::nullopt, CommandAck{nullptr}))),
            "configuration error: firebase command c1 for kyz-1 is missing its lease_token");
  EXPECT_TRUE(function_.take().empty());
}

TEST_F(FirebaseLink, SensorReadingsNeedTheirFullConfirmedCount) {
  // Only the first row is filled in; the other two are there so that the reply has three rows to
  // confirm.
  std::vector<ble::SensorReading> rows(3);
  rows[0].serial_number = 0xA1000001;
  rows[0].source = "kyz-ble-central";
  rows[0].soil_temp = -10.0;
  // JSON has no NaN, so this value has to come out as null, just as the unset air_temp does.
  rows[0].cal_ec = std::nan("");
  // The count has to be a non-negative JSON integer: "3", -1 and 3.0 are treated as if it were
  // absent. A proper integer is then compared with the number of rows sent, so 2 of 3 is an error
  // despite the 200 status.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"count":3})", "ok"},
      {R"({"count":2})", "backend error: sensor_readings partially stored: confirmed 2 of 3"},
      {R"({"count":"3"})", "backend error: sensor_readings response omitted the confirmed count"},
      {R"({"count":-1})", "backend error: sensor_readings response omitted the confirmed count"},
      {R"({"count":3.0})", "backend error: sensor_readings response omitted the confirmed count"},
      {"{}", "backend error: sensor_readings response omitted the confirmed count"},
  };
  for (const auto& [reply, want] : cases) {
    function_.answer("sensor_readings", 200, reply);
    EXPECT_EQ(text(run(backend_->publish_sensor_readings("kyz-1", rows))), want) << reply;
  }
  function_.answer("sensor_readings", 200, "not json");
  EXPECT_EQ(text(run(backend_->publish_sensor_readings("kyz-1", rows)))
                .rfind("backend error: sensor_readings response was not JSON: ", 0),
            0u);
  const auto seen = function_.take();
  ASSERT_FALSE(seen.empty());
  const auto& first = seen[0].body["readings"][0];
  EXPECT_EQ(first.size(), 18u);
  // As a decimal this is 2701131777, above the signed 32-bit maximum, so a serial forced through a
  // signed int would not match.
  EXPECT_EQ(first["serial_number"], 0xA1000001);
  EXPECT_EQ(first["soil_temp"], -10.0);
  EXPECT_EQ(first["cal_ec"], nullptr);
  EXPECT_EQ(first["air_temp"], nullptr);
  // A time that was never set is sent as the start of the epoch, not as null.
  EXPECT_EQ(first["time"], "1970-01-01T00:00:00Z");
  // find gives the offset of the readings key. That it equals the length of the text before it
  // pins the order device_id, op, readings, with nothing in between.
  EXPECT_EQ(seen[0].text.find(R"("readings":[{"air_temp":null,"battery_level":null,"bulk_ec":null,)"),
            std::string(R"({"device_id":"kyz-1","op":"sensor_readings",)").size());
}

TEST_F(FirebaseLink, TheStartUpsBackEndBecomesTheLinksBackEnd) {
  // This is the type the start-up configuration yields, not FirebaseSettings. make_link_backend
  // has to carry over its URL and credential path, or the publish for kyz-2 below would not reach
  // the function.
  auto configured = std::make_shared<edge::FirebaseBackend>(function_.url(), dir_ / "edge-credential.json",
                                                             edge::build_backend_http_client().value_or(nullptr));
  auto backend = make_link_backend(configured);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  EXPECT_EQ((*backend)->name(), "firebase");
  EXPECT_EQ(text(run((*backend)->publish_telemetry(new_telemetry_snapshot("kyz-2", "modbus-tcp")))), "ok");
  EXPECT_EQ(function_.take().size(), 1u);
}

}  // namespace
}  // namespace vellmor::controller_session
