// The command worker against a scripted endpoint: what it posts and how it judges the replies.
#include "vellmor/bacnet/commands.hpp"

#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/scripted_api.hpp"

namespace vellmor::bacnet {
namespace {

using namespace std::chrono_literals;
using fixtures::StubAnswer;

constexpr std::string_view kRoute = "/api/v1/bacnet/commands";

WritePropertyCommand level_command(float level) {
  WritePropertyCommand command;
  command.kyz_device_id = "ctrl-1";
  command.channel = 2;
  command.kind = OutputCommandKind::Level;
  command.level = level;
  command.value = level;
  command.object_type = 1;
  command.instance = 7;
  return command;
}

WritePropertyCommand binary_command(bool on) {
  WritePropertyCommand command;
  command.kyz_device_id = "ctrl-\"2\"";
  command.channel = 0;
  command.kind = on ? OutputCommandKind::On : OutputCommandKind::Off;
  command.value = on ? 1.0F : 0.0F;
  command.object_type = 4;
  command.instance = 3;
  return command;
}

TEST(CommandBody, KeysInOrderAndFloatsInTheirShortestForm) {
  const struct {
    WritePropertyCommand command;
    const char* body;
  } cases[] = {
      {level_command(42.5F),
       R"({"device_id":"ctrl-1","source":"lora","command":{"type":"output_level","payload":{"ch":2,"value":42.5}},"bacnet":{"object_type":1,"instance":7,"value":42.5}})"},
      {level_command(1.0F),
       R"({"device_id":"ctrl-1","source":"lora","command":{"type":"output_level","payload":{"ch":2,"value":1.0}},"bacnet":{"object_type":1,"instance":7,"value":1.0}})"},
      {level_command(0.1F),
       R"({"device_id":"ctrl-1","source":"lora","command":{"type":"output_level","payload":{"ch":2,"value":0.1}},"bacnet":{"object_type":1,"instance":7,"value":0.1}})"},
      {level_command(std::numeric_limits<float>::quiet_NaN()),
       R"({"device_id":"ctrl-1","source":"lora","command":{"type":"output_level","payload":{"ch":2,"value":null}},"bacnet":{"object_type":1,"instance":7,"value":null}})"},
      {binary_command(true),
       R"({"device_id":"ctrl-\"2\"","source":"lora","command":{"type":"output_on","payload":{"ch":0}},"bacnet":{"object_type":4,"instance":3,"value":1.0}})"},
      {binary_command(false),
       R"({"device_id":"ctrl-\"2\"","source":"lora","command":{"type":"output_off","payload":{"ch":0}},"bacnet":{"object_type":4,"instance":3,"value":0.0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_request_body(c.command, "lora"), c.body);
}

TEST(CommandReply, JudgedFromSuccessAcceptedReasonAndDetail) {
  const struct {
    const char* body;
    std::optional<std::string> rejection;
  } cases[] = {
      {R"({"success":true,"accepted":true,"queue_id":"42"})", std::nullopt},
      {R"({"success":true,"data":{"accepted":true}})", std::nullopt},
      // Anything short of both being true is no acceptance.
      {"", "command endpoint reply is not a JSON object"},
      {"  \n", "command endpoint reply is not a JSON object"},
      {"queued", "command endpoint reply is not a JSON object"},
      {"[true]", "command endpoint reply is not a JSON object"},
      {"{}", "command endpoint reply lacks success=true"},
      {R"({"accepted":true})", "command endpoint reply lacks success=true"},
      {R"({"success":"true","accepted":true})", "command endpoint reply lacks success=true"},
      {R"({"success":true})", "command endpoint reply lacks accepted=true"},
      {R"({"success":true,"accepted":"no"})", "command endpoint reply lacks accepted=true"},
      {R"({"success":true,"accepted":null})", "command endpoint reply lacks accepted=true"},
      {R"({"success":true,"accepted":1})", "command endpoint reply lacks accepted=true"},
      {R"({"success":true,"accepted":false,"reason":"CAPABILITY_MISMATCH"})",
       "command endpoint rejected command: CAPABILITY_MISMATCH"},
      {R"({"success":false})", "command endpoint returned success=false"},
      {R"({"success":false,"error":"queue offline"})", "queue offline"},
      {R"({"success":true,"data":{"accepted":false,"reason":"BUSY","detail":"channel locked"}})",
       "command endpoint rejected command: BUSY (channel locked)"},
      {R"({"accepted":false,"reason":7})", "command endpoint rejected command: rejected"},
      {R"({"accepted":false,"data":{"accepted":true}})", "command endpoint rejected command: rejected"},
      {R"({"accepted":false,"reason":"A","data":{"reason":"B","detail":"d"}})", "command endpoint rejected command: A (d)"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_reply_rejection(c.body), c.rejection) << c.body;
}

TEST(CommandEndpoint, TrailingSlashesAreDropped) {
  EXPECT_EQ(command_endpoint_url("http://api:3000/api/v1/bacnet/commands///"), "http://api:3000/api/v1/bacnet/commands");
  EXPECT_EQ(command_endpoint_url("http://api:3000/api/v1/bacnet/commands"), "http://api:3000/api/v1/bacnet/commands");
}

class CommandWorker : public ::testing::Test {
 protected:
  // Runs the worker over `commands` with `config`; the outcomes in order.
  std::vector<CommandOutcome> run(CommandConfig config, std::vector<WritePropertyCommand> commands) {
    auto queue = std::make_shared<CommandQueue>(io_.executor(), kCommandQueueCapacity);
    std::vector<std::future<CommandOutcome>> answers;
    for (auto& command : commands) {
      auto promise = std::make_shared<std::promise<CommandOutcome>>();
      answers.push_back(promise->get_future());
      command.reply = [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); };
      EXPECT_TRUE(queue->try_push(std::move(command)));
    }
    queue->close();
    io_.run(run_command_worker(std::move(config), queue, CommandWorkerOptions{1s}));
    std::vector<CommandOutcome> outcomes;
    for (auto& answer : answers) outcomes.push_back(answer.get());
    return outcomes;
  }

  CommandConfig config(std::string_view suffix = kRoute, std::string key = "") const {
    CommandConfig c;
    c.endpoint_url = api_.url(suffix);
    c.api_key = std::move(key);
    c.timeout_secs = 1;
    return c;
  }

  fixtures::ScriptedApi api_;
  fixtures::IoThreads io_{2};
};

TEST_F(CommandWorker, PostsEachCommandWithTheKeyOnlyAsXApiKey) {
  api_.script(kRoute, {StubAnswer{201, R"({"success":true,"accepted":true,"queue_id":"42"})", {}, false}});
  fixtures::LogCapture logs;
  const auto outcomes = run(config("/api/v1/bacnet/commands//", "k-123"), {level_command(42.5F), binary_command(true)});
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_TRUE(outcomes[0].accepted);
  EXPECT_TRUE(outcomes[1].accepted);
  const auto requests = api_.requests(kRoute);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.get("x-api-key"), "k-123");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, command_request_body(level_command(42.5F), "lora"));
  const auto queued = logs.events("queued BACnet WriteProperty Kyz command");
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_EQ(queued[0]["target"], "vellmor_bacnet::commands");
  EXPECT_EQ(queued[0]["fields"]["device"], "ctrl-1");
  EXPECT_EQ(queued[0]["fields"]["instance"], 7);
}

TEST_F(CommandWorker, AnEmptyKeySendsNoKeyHeader) {
  run(config(), {level_command(3.0F)});
  const auto requests = api_.requests(kRoute);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_FALSE(requests[0].headers.contains("x-api-key"));
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
}

TEST_F(CommandWorker, RefusalsAreAnsweredWithTheirTextAndTheNextCommandStillGoes) {
  api_.script(kRoute, {StubAnswer{400, R"({"success":false,"errors":[]})", {}, false},
                       StubAnswer{200, R"({"success":true,"accepted":false,"reason":"CAPABILITY_MISMATCH"})", {}, false},
                       StubAnswer{302, "", {{"location", "/elsewhere"}}, false},
                       StubAnswer{204, "", {}, false}});
  fixtures::LogCapture logs;
  const auto outcomes =
      run(config(), {level_command(1.0F), level_command(2.0F), level_command(3.0F), level_command(4.0F)});
  ASSERT_EQ(outcomes.size(), 4U);
  EXPECT_FALSE(outcomes[0].accepted);
  EXPECT_EQ(outcomes[0].reason, R"(command endpoint returned 400 Bad Request: {"success":false,"errors":[]})");
  EXPECT_FALSE(outcomes[1].accepted);
  EXPECT_EQ(outcomes[1].reason, "command endpoint rejected command: CAPABILITY_MISMATCH");
  // A redirect is not followed: it is a refusal like any other status outside 2xx.
  EXPECT_FALSE(outcomes[2].accepted);
  EXPECT_EQ(outcomes[2].reason, "command endpoint returned 302 Found: ");
  EXPECT_TRUE(api_.requests("/elsewhere").empty());
  // A 2xx that does not say the command was accepted is no acceptance either.
  EXPECT_FALSE(outcomes[3].accepted);
  EXPECT_EQ(outcomes[3].reason, "command endpoint reply is not a JSON object");
  EXPECT_EQ(logs.events("queued BACnet WriteProperty Kyz command").size(), 0U);
  const auto rejected = logs.events("BACnet command endpoint rejected command");
  ASSERT_EQ(rejected.size(), 2U);
  EXPECT_EQ(rejected[0]["fields"]["status"], 400);
  EXPECT_EQ(rejected[0]["fields"]["body"], R"({"success":false,"errors":[]})");
  EXPECT_EQ(logs.events("BACnet command endpoint returned an application-level rejection").size(), 2U);
}

TEST_F(CommandWorker, AnEndpointThatDoesNotAnswerInTimeFailsTheCommand) {
  api_.script(kRoute, {StubAnswer{200, "", {}, true}});
  fixtures::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  const auto outcomes = run(config(), {binary_command(false)});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_EQ(outcomes.size(), 1U);
  EXPECT_FALSE(outcomes[0].accepted);
  EXPECT_FALSE(outcomes[0].reason.empty());
  const auto failed = logs.events("BACnet command endpoint request failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0]["fields"]["device"], "ctrl-\"2\"");
  EXPECT_EQ(failed[0]["fields"]["error"], outcomes[0].reason);
}

TEST_F(CommandWorker, TheLoggedUrlCarriesNoUserInfo) {
  fixtures::LogCapture logs;
  CommandConfig c = config();
  c.endpoint_url = "http://user:secret@127.0.0.1:1" + std::string(kRoute);
  const auto outcomes = run(c, {level_command(5.0F)});
  ASSERT_EQ(outcomes.size(), 1U);
  EXPECT_FALSE(outcomes[0].accepted);
  EXPECT_EQ(logs.count_containing("secret"), 0U);
  EXPECT_EQ(logs.events("BACnet WriteProperty commands enqueue to http://***@127.0.0.1:1/api/v1/bacnet/commands").size(), 1U);
}

}  // namespace
}  // namespace vellmor::bacnet
