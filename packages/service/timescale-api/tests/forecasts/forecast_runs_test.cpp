// The forecast run routes and the batch worker against a real readings database and a scripted
// prediction engine.

#include "vellmor/timescale_api/forecasts/forecast_runs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_stub.hpp"
#include "state_support.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/runtime/trigger.hpp"
#include "vellmor/timescale_api/forecasts/batch_queue.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/router.hpp"

namespace vellmor::timescale_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EngineReply;
using testing::EngineRequest;
using testing::EngineStub;

constexpr const char* kKey = "forecast-test-master-key";
constexpr const char* kFunctionsKey = "forecast-test-functions-key";
constexpr std::int64_t kSerial = 7001;

json::Value parsed(std::string_view text) {
  auto value = json::parse_lenient(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// One forecast in the form the engine sends, for the serial and parameter of the request.
std::string forecast_item(const json::Value& request, std::string_view id_suffix = "") {
  const double serial = request.find("serial_number")->as_number().value;
  const std::string& parameter = request.find("parameter")->as_string();
  return fmt::format(
      R"({{"id":"fc-{0}-{1}{2}","serial_number":{0},"parameter":"{1}","zone_id":null,"is_zone_average":false,)"
      R"("timestamps":[1900000000000,1900003600000],"mean":[30.5,31],"ci_lower":[29,30],"ci_upper":[32,33],)"
      R"("model_params":{{"points":{3}}},"dryback_rate":0.25,"threshold_times":null,)"
      R"("generated_at":1800000000000,"expires_at":4000000000000,"horizon_hours":48}})",
      json::js_number_to_string(serial), parameter, id_suffix, request.find("data")->as_array().size());
}

class ForecastRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing::fresh_readings_database("forecast_runs");
    const std::string engine = stub_.url();
    state_ = testing::make_state(io_.executor(), url_, [&](ApiSettings& s) {
      s.api_key = kKey;
      s.scoped_keys.push_back({kFunctionsKey, ApiScope::Functions});
      s.prediction_engine_url = engine;
    });
    router_ = build_router(state_);
    // By default the engine forecasts whatever it is asked.
    stub_.respond([](const EngineRequest& request) {
      return EngineReply{.body = fmt::format(R"({{"predictions":[{}],"model":"stub"}})", forecast_item(parsed(request.body)))};
    });
  }
  void TearDown() override {
    wait_until_idle();
    router_ = nullptr;
    state_.reset();
  }

  void wait_until_idle(std::chrono::seconds limit = 60s) {
    testing::wait_until_idle(*state_, "a batch is still running", limit);
  }

  void sql(std::string statement) { testing::execute_sql(io_, state_, std::move(statement)); }

  std::string text(std::string query) { return testing::query_text(io_, state_, std::move(query)); }

  // Hourly readings of one serial number, `hours_ago` 1..hours before the current hour, ten minutes
  // into each hour, then the hourly aggregate recomputed over them.
  void seed_hours(std::int64_t serial, int hours, std::string_view columns, std::string_view values) {
    sql(fmt::format("INSERT INTO vellmor_data (serial_number, time, source, {}) "
                    "SELECT {}, date_trunc('hour', now()) - k * interval '1 hour' + interval '10 minutes', 'lora', {} "
                    "FROM generate_series(1, {}) k",
                    columns, serial, values, hours));
  }
  void refresh_hourly() {
    sql("CALL refresh_continuous_aggregate('cagg_vellmor_data_1hour', now() - interval '30 days', now())");
  }

  http::Response post(std::string_view route, std::optional<std::string> body, const char* key = kKey) {
    http::Request request;
    request.method = "POST";
    request.target = std::string(route);
    if (body) request.headers.add("content-type", "application/json");
    request.headers.add("x-api-key", key);
    request.body = body.value_or("");
    return io_.run(router_(std::move(request)));
  }

  std::vector<json::Value> engine_requests() {
    std::vector<json::Value> bodies;
    for (const auto& request : stub_.requests()) bodies.push_back(parsed(request.body));
    return bodies;
  }

  fixtures::LogCapture log_;
  EngineStub stub_;
  fixtures::IoThreads io_{4};
  std::string url_;
  SharedState state_;
  http::Handler router_;
};

TEST_F(ForecastRuns, SingleRunForwardsTheBodyAndAnswersWithTheReplyWithoutStoringIt) {
  stub_.script({.status = 200, .body = R"({"zeta":1,"alpha":[2.50,"x",null],"predictions":[]})"});
  auto reply = post("/api/v1/predictions/run", R"({"anything":[1,"two"],"n":5})", kFunctionsKey);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"success":true,"data":{"zeta":1,"alpha":[2.5,"x",null],"predictions":[]}})");

  reply = post("/api/v1/predictions/run", R"([1,2])");
  EXPECT_EQ(reply.status, 200u);
  // Without a JSON content type no body is parsed: the engine gets an empty one.
  reply = post("/api/v1/predictions/run", std::nullopt);
  EXPECT_EQ(reply.status, 200u);

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"anything":[1,"two"],"n":5})");
  EXPECT_EQ(requests[1].body, "[1,2]");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].content_type, "application/json");
  EXPECT_EQ(text("SELECT count(*)::text FROM predictions"), "0");
}

TEST_F(ForecastRuns, SingleRunEngineFailuresAnswer502) {
  stub_.script({.status = 500, .body = "model crashed", .content_type = "text/plain"});
  auto reply = post("/api/v1/predictions/run", "{}");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, R"({"success":false,"error":"Prediction engine returned 500: model crashed"})");
  const auto failed = log_.events("prediction engine request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "WARN");  // the engine's or the caller's failure, not ours

  stub_.script({.status = 200, .body = "{} trailing"});
  reply = post("/api/v1/predictions/run", "{}");
  EXPECT_EQ(reply.status, 502u);
  const auto body = parsed(reply.body);
  EXPECT_EQ(*body.find("success"), json::Value(false));
  EXPECT_NE(body.find("error")->as_string().find("line 1 column 4"), std::string::npos) << reply.body;
}

TEST_F(ForecastRuns, BatchBodiesWithoutUsableSerialNumbersAre400) {
  struct Case {
    const char* body;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"serialNumbers":[]})", R"({"success":false,"error":"serialNumbers array required"})"},
      {R"({"serialNumbers":"42"})", R"({"success":false,"error":"serialNumbers array required"})"},
      {R"({"parameters":["vpd"]})", R"({"success":false,"error":"serialNumbers array required"})"},
      {R"([{"serialNumbers":[42]}])", R"({"success":false,"error":"serialNumbers array required"})"},
      {R"({"serialNumbers":[{},"forty-two"]})", R"({"success":false,"error":"No valid serial numbers provided"})"},
  };
  for (const auto& c : cases) {
    const auto reply = post("/api/v1/predictions/run-batch", c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  EXPECT_EQ(state_->background_tasks.running(), 0u);
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(ForecastRuns, BatchReadsFourteenDaysOfHourlyAveragesAndStoresTheForecasts) {
  // 300 hours of soil moisture k/2 at k hours ago; hour 5 averages 0 and a reading 400 hours ago
  // lies outside the window. Humidity has no value at all.
  seed_hours(kSerial, 300, "soil_vwc, air_temp", "CASE WHEN k = 5 THEN 0 ELSE k * 0.5 END, 20");
  sql(fmt::format("INSERT INTO vellmor_data (serial_number, time, source, soil_vwc) "
                  "VALUES ({}, now() - interval '400 hours', 'lora', 99)",
                  kSerial));
  // Another sensor's hours are not read.
  seed_hours(kSerial + 1, 3, "soil_vwc", "1000");
  refresh_hourly();

  const auto reply = post("/api/v1/predictions/run-batch",
                          fmt::format(R"({{"serialNumbers":["{}"],"parameters":["soil_vwc","humidity"]}})", kSerial),
                          kFunctionsKey);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"success":true,"queued":2})");
  wait_until_idle();

  const auto requests = engine_requests();
  ASSERT_EQ(requests.size(), 1u) << "humidity has no hours, so only soil moisture is forecast";
  const json::Value& request = requests[0];
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request.as_object()[0].first, "serial_number");
  EXPECT_EQ(request.as_object()[1].first, "parameter");
  EXPECT_EQ(request.as_object()[2].first, "data");
  EXPECT_EQ(request.find("serial_number")->as_number().value, static_cast<double>(kSerial));
  EXPECT_EQ(request.find("parameter")->as_string(), "soil_vwc");

  const auto& data = request.find("data")->as_array();
  ASSERT_EQ(data.size(), 299u);
  const double window_start_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() - std::chrono::hours(14 * 24)).time_since_epoch())
                              .count());
  EXPECT_GE(data.front().find("x")->as_number().value, window_start_ms);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const int hours_ago = 300 - static_cast<int>(i) - (i >= 295 ? 1 : 0);  // hour 5 is skipped
    const double x = data[i].find("x")->as_number().value;
    EXPECT_EQ(data[i].find("y")->as_number().value, hours_ago * 0.5) << i;
    EXPECT_EQ(std::fmod(x, 3600000.0), 0.0) << i;
    if (i > 0) {
      const double step = x - data[i - 1].find("x")->as_number().value;
      EXPECT_EQ(step, i == 295 ? 7200000.0 : 3600000.0) << i;
    }
  }

  EXPECT_EQ(text("SELECT string_agg(id || ' ' || serial_number || ' ' || parameter || ' ' || timestamps::text || ' ' || "
                 "mean::text || ' ' || model_params::text || ' ' || horizon_hours, '; ' ORDER BY id) FROM predictions"),
            fmt::format(R"(fc-{0}-soil_vwc {0} soil_vwc {{1900000000000,1900003600000}} {{30.5,31}} {{"points": 299}} 48)",
                        kSerial));
  EXPECT_TRUE(log_.events("batch source query failed").empty());
  EXPECT_TRUE(log_.events("batch prediction request failed").empty());
}

TEST_F(ForecastRuns, BatchRunsSerialMajorOverTheDefaultParametersKeepingDuplicates) {
  seed_hours(42, 2, "air_temp, humidity, vpd, soil_vwc", "21, 60, 1.1, 30");
  refresh_hourly();
  const auto reply = post("/api/v1/predictions/run-batch", R"({"serialNumbers":[42,"42"],"parameters":[]})");
  EXPECT_EQ(reply.body, R"({"success":true,"queued":8})");
  wait_until_idle();

  std::vector<std::string> order;
  for (const auto& request : engine_requests()) {
    order.push_back(fmt::format("{}:{}", request.find("serial_number")->as_number().value,
                                request.find("parameter")->as_string()));
  }
  const std::vector<std::string> expected{"42:air_temp", "42:humidity", "42:vpd", "42:soil_vwc",
                                          "42:air_temp", "42:humidity", "42:vpd", "42:soil_vwc"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(text("SELECT count(*)::text FROM predictions WHERE serial_number = 42"), "4");
}

TEST_F(ForecastRuns, BatchJobFailuresAreLoggedOrDroppedAndTheBatchGoesOn) {
  seed_hours(kSerial, 3, "air_temp, humidity, vpd, soil_vwc", "21, 60, 1.1, 30");
  seed_hours(kSerial + 1, 3, "air_temp", "0");  // only zero averages: never sent
  refresh_hourly();
  stub_.respond([](const EngineRequest& received) {
    const json::Value request = parsed(received.body);
    const std::string& parameter = request.find("parameter")->as_string();
    if (parameter == "air_temp") return EngineReply{.status = 503, .body = "warming up", .content_type = "text/plain"};
    // A valid item beside one that does not convert: neither is stored.
    if (parameter == "humidity") {
      return EngineReply{.body = fmt::format(R"({{"predictions":[{},{{"id":5}}]}})", forecast_item(request))};
    }
    if (parameter == "vpd") return EngineReply{.body = R"({"forecasts":[]})"};
    // The second row cannot be stored (a NUL in a text); the first one stays.
    std::string second = forecast_item(request, "-b");
    second.replace(second.find("soil_vwc\","), 8, "soil\\u0000vwc");
    return EngineReply{.body = fmt::format(R"({{"predictions":[{},{}]}})", forecast_item(request), second)};
  });

  const auto reply = post(
      "/api/v1/predictions/run-batch",
      fmt::format(R"({{"serialNumbers":[{0},{1}],"parameters":["co2","air_temp","humidity","vpd","soil_vwc"]}})",
                  kSerial, kSerial + 1));
  EXPECT_EQ(reply.body, R"({"success":true,"queued":10})");
  wait_until_idle();

  EXPECT_EQ(stub_.requests().size(), 4u);
  const auto unknown = log_.events("batch source query failed");
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0]["fields"]["error"], "Unknown parameter: co2");
  EXPECT_EQ(unknown[0]["fields"]["parameter"], "co2");
  EXPECT_EQ(unknown[0]["fields"]["serial"].get<double>(), static_cast<double>(kSerial));
  EXPECT_EQ(unknown[1]["fields"]["serial"].get<double>(), static_cast<double>(kSerial + 1));
  EXPECT_EQ(unknown[0]["level"], "WARN");

  const auto refused = log_.events("batch prediction request failed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["fields"]["error"], "Prediction engine returned 503: warming up");
  EXPECT_EQ(refused[0]["fields"]["parameter"], "air_temp");

  const auto upsert = log_.events("batch prediction upsert failed");
  ASSERT_EQ(upsert.size(), 1u);
  EXPECT_EQ(upsert[0]["fields"]["parameter"], "soil_vwc");
  EXPECT_FALSE(upsert[0]["fields"]["error"].get<std::string>().empty());

  EXPECT_EQ(text("SELECT string_agg(id, ',' ORDER BY id) FROM predictions"), fmt::format("fc-{}-soil_vwc", kSerial));
  EXPECT_TRUE(log_.events("batch prediction worker failed").empty());
}

// Batches wait their turn in a bounded queue, and whatever they do to the engine, a single run
// still gets an answer.
TEST_F(ForecastRuns, BatchesQueueOneAtATimeAFullQueueIs503AndSingleRunsStillAnswer) {
  seed_hours(kSerial, 2, "air_temp", "21");
  refresh_hourly();
  auto hold = std::make_shared<runtime::Trigger>();
  stub_.respond([hold](const EngineRequest& received) {
    const json::Value request = parsed(received.body);
    if (request.find("data") == nullptr) return EngineReply{.body = R"({"single":true})"};
    return EngineReply{.body = fmt::format(R"({{"predictions":[{}]}})", forecast_item(request)), .hold = hold};
  });
  const std::string batch = fmt::format(R"({{"serialNumbers":[{}],"parameters":["air_temp"]}})", kSerial);
  // One running (its engine call held) and a full queue behind it.
  for (std::size_t i = 0; i < kPredictionBatchQueueCapacity + 1; ++i) {
    EXPECT_EQ(post("/api/v1/predictions/run-batch", batch).body, R"({"success":true,"queued":1})") << i;
    if (i == 0) {
      for (int wait = 0; wait < 500 && stub_.requests().empty(); ++wait) std::this_thread::sleep_for(10ms);
    }
  }
  const auto refused = post("/api/v1/predictions/run-batch", batch);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"success":false,"error":"Prediction batch queue is full"})");

  http::Request single;
  single.method = "POST";
  single.target = "/api/v1/predictions/run";
  single.headers.add("content-type", "application/json");
  single.headers.add("x-api-key", kKey);
  single.body = "{}";
  auto answer = asio::co_spawn(asio::make_strand(io_.context()), router_(std::move(single)), asio::use_future);
  const bool answered = answer.wait_for(10s) == std::future_status::ready;
  const std::size_t batch_calls = stub_.requests().size() - (answered ? 1 : 0);
  hold->fire();
  ASSERT_TRUE(answered) << "the single run waited behind the batches";
  EXPECT_EQ(answer.get().body, R"({"success":true,"data":{"single":true}})");
  EXPECT_EQ(batch_calls, 1u) << "more than one batch ran at a time";

  wait_until_idle();
  EXPECT_EQ(stub_.requests().size(), kPredictionBatchQueueCapacity + 2) << "every queued batch ran";
  EXPECT_EQ(state_->prediction_batches.waiting(), 0u);
  // Once the queue has room again, a batch is taken.
  EXPECT_EQ(post("/api/v1/predictions/run-batch", batch).status, 200u);
}

TEST_F(ForecastRuns, ShutdownDrainWaitsForARunningBatch) {
  seed_hours(kSerial, 2, "air_temp, humidity", "21, 60");
  refresh_hourly();
  stub_.respond([](const EngineRequest& request) {
    return EngineReply{.body = fmt::format(R"({{"predictions":[{}]}})", forecast_item(parsed(request.body))),
                       .delay = 1s};
  });
  const auto started = Clock::now();
  const auto reply = post("/api/v1/predictions/run-batch",
                          fmt::format(R"({{"serialNumbers":[{}],"parameters":["air_temp","humidity"]}})", kSerial));
  EXPECT_EQ(reply.body, R"({"success":true,"queued":2})");
  EXPECT_LT(Clock::now() - started, 1s) << "the answer waited for a job";
  EXPECT_EQ(state_->background_tasks.running(), 1u);

  state_->background_tasks.close();
  io_.run([](SharedState s) -> asio::awaitable<void> { co_await s->background_tasks.wait(); }(state_));
  EXPECT_GE(Clock::now() - started, 2s);
  EXPECT_EQ(state_->background_tasks.running(), 0u);
  EXPECT_EQ(text("SELECT string_agg(parameter, ',' ORDER BY parameter) FROM predictions"), "air_temp,humidity");
}

}  // namespace
}  // namespace vellmor::timescale_api
