// The prediction engine client against a scripted engine on a loopback port.

#include "vellmor/timescale_api/forecasts/prediction_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_stub.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/json/stringify.hpp"

namespace vellmor::timescale_api {
namespace {

using namespace std::chrono_literals;
using testing::EngineReply;
using testing::EngineStub;

constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string size_text() { return "response body exceeded 10485760 bytes"; }

// A JSON string literal of exactly `bytes` bytes.
std::string json_text_of_size(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

class EngineClientTest : public ::testing::Test {
 protected:
  expected<json::Value, std::string> call_at(std::string base, const json::Value& body) {
    return io_.run([](PredictionEngineClient& client, std::string url,
                      json::Value value) -> boost::asio::awaitable<expected<json::Value, std::string>> {
      co_return co_await client.call(url, value);
    }(client_, std::move(base), body));
  }
  expected<json::Value, std::string> call(const json::Value& body) { return call_at(stub_.url(), body); }
  std::string failure(EngineReply reply) {
    stub_.script(std::move(reply));
    auto result = call(json::Value::object());
    EXPECT_FALSE(result) << "the call succeeded";
    return result ? std::string() : result.error();
  }

  EngineStub stub_;
  PredictionEngineClient client_;
  fixtures::IoThreads io_{2};
};

TEST(EngineUrl, TrailingSlashesGoAndPredictIsAppendedBehindAnyPath) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://engine:8000", "http://engine:8000/predict"},
      {"http://engine:8000/", "http://engine:8000/predict"},
      {"http://engine:8000//", "http://engine:8000/predict"},
      {"http://engine/v2/", "http://engine/v2/predict"},
      {"", "/predict"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(prediction_engine_url(base), url) << base;
}

TEST_F(EngineClientTest, PostsCompactJsonAndReturnsTheParsedReply) {
  stub_.script({.status = 200, .body = " [1, 2.50]\n"});
  json::Value body = json::Value::object();
  body.set("b", json::Value::number(1.5));
  body.set("a", json::Value(json::Array{true, nullptr, "x"}));
  auto reply = call_at(stub_.url("//"), body);
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_TRUE(reply->is_array());
  ASSERT_EQ(reply->as_array().size(), 2u);
  EXPECT_EQ(reply->as_array()[1].as_number().value, 2.5);
  EXPECT_EQ(json::json_stringify(*reply), "[1,2.5]");

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/predict");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].body, R"({"b":1.5,"a":[true,null,"x"]})");
  EXPECT_FALSE(requests[0].authorization);
}

TEST_F(EngineClientTest, NullBodyIsSentEmptyWithTheJsonContentType) {
  stub_.script({.status = 201, .body = R"({"ok":true})"});
  auto reply = call(json::Value());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::json_stringify(*reply), R"({"ok":true})");
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].content_type, "application/json");
}

TEST_F(EngineClientTest, ErrorStatusGivesTheStatusAndTheBodyAsText) {
  const std::string page = "<html><body><h1>Not Found</h1></body></html>";
  EXPECT_EQ(failure({.status = 404, .body = page, .content_type = "text/html"}),
            "Prediction engine returned 404: " + page);
  EXPECT_EQ(failure({.status = 500, .body = "bad \xFF\xC0 end", .content_type = "text/plain"}),
            std::string("Prediction engine returned 500: bad ") + kReplacement + kReplacement + " end");
  // A JSON error body is not parsed either.
  EXPECT_EQ(failure({.status = 503, .body = R"({"detail":"busy"})"}), R"(Prediction engine returned 503: {"detail":"busy"})");
}

TEST_F(EngineClientTest, EchoedErrorBodyIsCutWithoutBreakingACharacter) {
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += "\xC3\xA9";  // é
  const std::string failed = failure({.status = 500, .body = accented, .content_type = "text/plain"});
  std::string kept;
  for (std::size_t i = 0; i < kEchoedReplyLimit; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(failed, "Prediction engine returned 500: " + kept + "\xE2\x80\xA6");

  const std::string exact(kEchoedReplyLimit, 'x');
  EXPECT_EQ(failure({.status = 500, .body = exact, .content_type = "text/plain"}),
            "Prediction engine returned 500: " + exact);
}

TEST_F(EngineClientTest, RepliesThatAreNotOneJsonDocumentFailWithThePosition) {
  const std::string no_content = failure({.status = 204});
  EXPECT_NE(no_content.find("line 1 column 1"), std::string::npos) << no_content;
  EXPECT_EQ(no_content.find("Prediction engine returned"), std::string::npos) << no_content;

  const std::string trailing = failure({.status = 200, .body = "{}x"});
  EXPECT_NE(trailing.find("line 1 column 3"), std::string::npos) << trailing;

  const std::string second_line = failure({.status = 200, .body = "[1,\n  tru]"});
  EXPECT_NE(second_line.find("line 2"), std::string::npos) << second_line;

  const std::string html = failure({.status = 200, .body = "<html></html>", .content_type = "text/html"});
  EXPECT_NE(html.find("line 1 column 1"), std::string::npos) << html;

  const std::string invalid_utf8 = failure({.status = 200, .body = "\"\xFF\""});
  EXPECT_FALSE(invalid_utf8.empty());
  EXPECT_EQ(invalid_utf8.find("Prediction engine returned"), std::string::npos) << invalid_utf8;
}

TEST_F(EngineClientTest, ReplyOfExactlyTheLimitIsAccepted) {
  for (const bool chunked : {false, true}) {
    stub_.script({.status = 200, .body = json_text_of_size(kEngineReplyLimit), .chunked = chunked});
    auto reply = call(json::Value::object());
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(reply->is_string());
    EXPECT_EQ(reply->as_string().size(), kEngineReplyLimit - 2);
  }
}

TEST_F(EngineClientTest, ReplyOneBytePastTheLimitGivesTheSizeTextWhateverTheStatus) {
  const std::string oversized = json_text_of_size(kEngineReplyLimit + 1);
  for (const unsigned status : {200u, 500u}) {
    for (const bool chunked : {false, true}) {
      EXPECT_EQ(failure({.status = status, .body = oversized, .chunked = chunked}), size_text())
          << status << (chunked ? " chunked" : " by length");
    }
  }
  // The client is still usable afterwards.
  stub_.script({.status = 200, .body = "true"});
  auto reply = call(json::Value::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, json::Value(true));
}

TEST(EngineClientTimeout, SlowEngineEndsTheCallWithATransportText) {
  EngineStub stub;
  PredictionEngineClient client({.connect_timeout = 1s, .call_timeout = 300ms});
  fixtures::IoThreads io{2};
  stub.script({.status = 200, .body = "{}", .delay = 3s});
  const auto started = std::chrono::steady_clock::now();
  auto reply = io.run([](PredictionEngineClient& c, std::string url) -> boost::asio::awaitable<expected<json::Value, std::string>> {
    co_return co_await c.call(url, json::Value::object());
  }(client, stub.url()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
  EXPECT_LT(took, 2500ms);
}

// Batch calls have a lane of their own: one held by a slow engine leaves the single-run slots free.
TEST(EngineLanes, ABatchCallHoldsNoSingleRunSlot) {
  EngineStub stub;
  PredictionEngineClient client({.concurrent_calls = 1});
  fixtures::IoThreads io{2};
  auto hold = std::make_shared<runtime::Trigger>();
  stub.respond([hold](const testing::EngineRequest& request) {
    return request.body == "\"batch\"" ? EngineReply{.body = "1", .hold = hold} : EngineReply{.body = "2"};
  });
  auto call = [&](json::Value body, EngineLane lane) {
    return boost::asio::co_spawn(
        io.context(),
        [](PredictionEngineClient& c, std::string url, json::Value value,
           EngineLane l) -> boost::asio::awaitable<expected<json::Value, std::string>> {
          co_return co_await c.call(url, value, l);
        }(client, stub.url(), std::move(body), lane),
        boost::asio::use_future);
  };
  auto batch = call(json::Value("batch"), EngineLane::Batch);
  for (int i = 0; i < 500 && stub.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stub.requests().size(), 1u);

  auto single = call(json::Value("single"), EngineLane::SingleRun);
  const bool answered = single.wait_for(5s) == std::future_status::ready;
  hold->fire();
  ASSERT_TRUE(answered) << "the single run waited for the batch call";
  auto single_reply = single.get();
  ASSERT_TRUE(single_reply) << single_reply.error();
  EXPECT_EQ(json::json_stringify(*single_reply), "2");
  ASSERT_EQ(batch.wait_for(5s), std::future_status::ready);
  auto batch_reply = batch.get();
  ASSERT_TRUE(batch_reply) << batch_reply.error();
  EXPECT_EQ(json::json_stringify(*batch_reply), "1");
}

class EngineUserInfo : public EngineClientTest {
 protected:
  // The stub's URL with user-info put in front of the host.
  std::string with_user_info(std::string url) {
    return url.replace(url.find("://") + 3, 0, "forecaster:s3cr%40t@");
  }
  static void expect_no_user_info(const std::string& text) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_EQ(text.find("forecaster"), std::string::npos) << text;
  }
};

TEST_F(EngineUserInfo, IsSentAsBasicAuthorizationAndNeverAppearsInAnErrorText) {
  stub_.script({.status = 200, .body = "{}"});
  auto reply = call_at(with_user_info(stub_.url()), json::Value::object());
  ASSERT_TRUE(reply) << reply.error();
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "Basic Zm9yZWNhc3RlcjpzM2NyQHQ=");  // forecaster:s3cr@t

  // Refused connection: a port that was just free.
  unsigned short port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto refused = call_at(with_user_info("http://127.0.0.1:" + std::to_string(port)), json::Value::object());
  ASSERT_FALSE(refused);
  expect_no_user_info(refused.error());

  // No host at all.
  auto hostless = call_at("http://forecaster:s3cr%40t@", json::Value::object());
  ASSERT_FALSE(hostless);
  expect_no_user_info(hostless.error());

  // An engine echoing its URL in an error reply is the engine's business; ours stays clean.
  stub_.script({.status = 401, .body = "denied", .content_type = "text/plain"});
  auto denied = call_at(with_user_info(stub_.url()), json::Value::object());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Prediction engine returned 401: denied");
}

TEST_F(EngineClientTest, UnusableBaseUrlFailsBeforeAnythingIsSent) {
  for (const std::string base : {"", "engine:8000", "not a url"}) {
    auto reply = call_at(base, json::Value::object());
    ASSERT_FALSE(reply) << base;
    EXPECT_FALSE(reply.error().empty()) << base;
  }
  EXPECT_TRUE(stub_.requests().empty());
}

}  // namespace
}  // namespace vellmor::timescale_api
