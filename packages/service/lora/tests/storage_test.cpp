#include "vellmor/lora/storage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "stub_api.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::lora {
namespace {

using testing::StubApi;

BulkReading row() {
  BulkReading reading;
  reading.serial_number = 42;
  reading.source = "lora";
  reading.air_temp = 70.0;
  return reading;
}

IngestOutcome post(Storage& storage) {
  fixtures::IoThreads io(2);
  return io.run(storage.bulk_insert({row()}));
}

Storage make_storage(const std::string& url) {
  auto storage = Storage::create({url, "k", "lora"});
  EXPECT_TRUE(storage) << storage.error().text;
  return std::move(*storage);
}

TEST(BulkInsert, StatusDecidesBetweenPermanentAndTransient) {
  using Kind = IngestError::Kind;
  struct Case {
    unsigned status;
    const char* status_text;
    Kind kind;
  };
  const Case cases[] = {
      {400, "400 Bad Request", Kind::Permanent},
      {410, "410 Gone", Kind::Permanent},
      {413, "413 Payload Too Large", Kind::Permanent},
      {422, "422 Unprocessable Entity", Kind::Permanent},
      {401, "401 Unauthorized", Kind::Transient},
      {403, "403 Forbidden", Kind::Transient},
      {404, "404 Not Found", Kind::Transient},
      {408, "408 Request Timeout", Kind::Transient},
      {409, "409 Conflict", Kind::Transient},
      {425, "425 Too Early", Kind::Transient},
      {429, "429 Too Many Requests", Kind::Transient},
      {500, "500 Internal Server Error", Kind::Transient},
      {503, "503 Service Unavailable", Kind::Transient},
      {302, "302 Found", Kind::Transient},
  };
  StubApi api;
  Storage storage = make_storage(api.url());
  const std::string body = R"({"success":false,"error":"nope","errorCode":"BULK_INSERT_FAILED"})";
  for (const Case& c : cases) {
    api.script(c.status, body);
    const auto outcome = post(storage);
    ASSERT_FALSE(outcome) << c.status;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.status;
    EXPECT_EQ(outcome.error().text, std::string("bulk insert returned ") + c.status_text + ": " + body);
  }
  EXPECT_EQ(api.requests().size(), std::size(cases));
}

TEST(BulkInsert, SuccessWithAnUnreadableBodyIsOkWithAWarning) {
  StubApi api;
  Storage storage = make_storage(api.url());
  for (const auto& [status, body, warns] : {std::tuple{201U, "created", true}, std::tuple{200U, "", true},
                                            std::tuple{201U, R"({"success":true,"count":1})", false}}) {
    api.script(status, body, "text/plain");
    fixtures::LogCapture capture;
    const auto outcome = post(storage);
    ASSERT_TRUE(outcome) << body << ": " << outcome.error().text;
    const auto warned = capture.events("bulk insert succeeded with an unreadable body");
    ASSERT_EQ(warned.size(), warns ? 1U : 0U) << body;
    if (warns) {
      EXPECT_EQ(warned[0]["level"], "WARN");
      EXPECT_EQ(warned[0]["target"], "vellmor_lora::storage");
      EXPECT_TRUE(warned[0]["fields"]["error"].is_string());
    }
  }
}

TEST(BulkInsert, RefusalBodyIsClippedAndMadeText) {
  StubApi api;
  Storage storage = make_storage(api.url());
  api.script(400, std::string(3000, 'e') + "\xff", "text/plain");
  const auto long_body = post(storage);
  ASSERT_FALSE(long_body);
  EXPECT_EQ(long_body.error().text, "bulk insert returned 400 Bad Request: " + std::string(2048, 'e') + "...");
  api.script(400, "bad \xff byte", "text/plain");
  const auto bad_byte = post(storage);
  ASSERT_FALSE(bad_byte);
  EXPECT_EQ(bad_byte.error().text, "bulk insert returned 400 Bad Request: bad \xEF\xBF\xBD byte");
}

TEST(BulkInsert, NoConnectionIsTransient) {
  unsigned short port = 0;
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  Storage storage = make_storage("http://127.0.0.1:" + std::to_string(port));
  const auto outcome = post(storage);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, IngestError::Kind::Transient);
  EXPECT_TRUE(outcome.error().text.starts_with("request failed: ")) << outcome.error().text;
  EXPECT_GT(outcome.error().text.size(), std::string_view("request failed: ").size());
}

TEST(BulkInsert, BaseUrlLosesEveryTrailingSlash) {
  EXPECT_EQ(without_trailing_slashes("http://api:3001//"), "http://api:3001");
  EXPECT_EQ(without_trailing_slashes("http://api:3001/base/"), "http://api:3001/base");
  EXPECT_EQ(without_trailing_slashes("///"), "");
  StubApi api;
  Storage storage = make_storage(api.url("/prefix///"));
  EXPECT_EQ(storage.base_url(), api.url("/prefix"));
  ASSERT_TRUE(post(storage));
  ASSERT_EQ(api.requests().size(), 1U);
  EXPECT_EQ(api.requests()[0].target, "/prefix/api/v1/data/bulk");
}

}  // namespace
}  // namespace vellmor::lora
