// Writes on a controller output from a BACnet client that is not ours (@bacnet-js/client),
// through the server, the command queue and the worker, to a command endpoint stand-in.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../bacnet-stack/tests/node_client.hpp"
#include "vellmor/bacnet/commands.hpp"
#include "vellmor/bacnet_stack/server.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"
#include "vellmor/fixtures/loopback_server.hpp"

namespace vellmor::bacnet {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWritesDeviceId = "3145729";
constexpr const char* kAccepted = R"({"success":true,"accepted":true,"queue_id":"1"})";

// The command route: keeps every body and answers with `reply`. With `hold_first`, the first
// command is answered only once the client has created `second-sent` in the folder (it learns
// from `first-posted` that the endpoint has that command).
class CommandEndpoint {
 public:
  CommandEndpoint(fs::path folder, bool hold_first, std::string reply)
      : folder_(std::move(folder)), hold_first_(hold_first), reply_(std::move(reply)) {}

  std::string url() const { return server_.url("/api/v1/bacnet/commands"); }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  asio::awaitable<http::Response> answer(http::Request request) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = bodies_.empty();
      bodies_.push_back(request.body);
    }
    if (first && hold_first_) {
      std::ofstream(folder_ / "first-posted") << "";
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int waited = 0; waited < 30000 && !fs::exists(folder_ / "second-sent"); waited += 5) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_return http::Response(200, "application/json", reply_);
  }

  const fs::path folder_;
  const bool hold_first_;
  const std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  fixtures::LoopbackServer server_{[this](http::Request request) { return answer(std::move(request)); }};
};

class OutputWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    node_dir_ = testing::node_scripts_dir();
    ASSERT_TRUE(testing::node_client_installed(node_dir_)) << "set VELLMOR_SOURCE_DIR and run scripts/install-deps";
    std::string pattern = (fs::temp_directory_path() / "bacnet-writes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (queue_) queue_->close();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // One writable binary output of controller ctrl-1, channel 0; the server's writes go to `queue`.
  void start_server(std::shared_ptr<CommandQueue> queue) {
    ObjectRegistry registry("GH", (folder_ / "state.json").string(), 3145729, {});
    BacnetExportSet set;
    set.id = "w";
    set.name = "writes";
    set.writable_policy = WritablePolicy::KyzOutputs;
    set.kyz_outputs = {KyzOutputConfig{"ctrl-1", 0, "BO", "relay", true, true, 0}};
    registry.apply_export_sets({set});
    ASSERT_EQ(registry.binary_outputs.size(), 1U);
    instance_ = registry.binary_outputs.begin()->first;
    registry_ = std::make_shared<SharedRegistry>(std::move(registry));
    queue_ = std::move(queue);
    BacnetServerSettings settings;
    settings.ip = "127.0.0.1";
    settings.port = 0;
    settings.device_id = 3145729;
    settings.vendor_id = 260;
    settings.device_name = "GH";
    settings.allowed_sources = {CidrEntry{IpAddress::v4(127, 0, 0, 0), 8}};
    settings.command_sink = std::make_shared<QueueCommandSink>(queue_);
    auto started = BacnetServer::start(io_.context(), settings, registry_);
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
  }

  // The server with the command worker posting to `endpoint`.
  void start_with_worker(const CommandEndpoint& endpoint) {
    auto queue = std::make_shared<CommandQueue>(io_.executor(), kCommandQueueCapacity);
    CommandConfig commands;
    commands.endpoint_url = endpoint.url();
    commands.timeout_secs = 60;  // the held command must not time out
    asio::co_spawn(io_.context(), run_command_worker(commands, queue), asio::detached);
    start_server(std::move(queue));
  }

  testing::NodeRun node(const std::string& arguments) const {
    const std::string script =
        std::string(std::getenv("VELLMOR_SOURCE_DIR")) + "/packages/service/bacnet/tests/node/bridge.js";
    return testing::run_node_script(node_dir_, fmt::format("NODE_PATH={}/node_modules timeout 60 node {} {} {} {}", node_dir_,
                                                           script, server_->local_port(), kWritesDeviceId, arguments));
  }
  std::string write_on(int value) const { return fmt::format("write 4 {} {} 8", instance_, value); }

  fixtures::LogCapture logs_;
  std::string node_dir_;
  fs::path folder_;
  std::uint32_t instance_ = 0;
  // Before what runs on it.
  fixtures::IoThreads io_{2};
  std::shared_ptr<SharedRegistry> registry_;
  std::shared_ptr<CommandQueue> queue_;
  std::shared_ptr<BacnetServer> server_;
};

TEST_F(OutputWrites, AWriteOnAnOutputWithACommandPendingWaitsForItAndIsJudgedAfterIt) {
  CommandEndpoint endpoint(folder_, true, kAccepted);
  start_with_worker(endpoint);
  auto run = node(fmt::format("race {} {}", instance_, folder_.string()));
  ASSERT_EQ(run.seen.count("error"), 0U) << run.seen["error"];
  // The second write was in the server before the first command was answered, and stayed
  // unanswered until then.
  EXPECT_EQ(run.seen["acknowledgedBeforeRelease"], nlohmann::json::array());
  EXPECT_EQ(run.seen["acknowledged"], nlohmann::json::parse(R"(["first", "second"])"));
  // Judged after the first, the second write changes the output: a command of its own.
  const auto bodies = endpoint.bodies();
  ASSERT_EQ(bodies.size(), 2U);
  EXPECT_EQ(nlohmann::json::parse(bodies[0])["command"]["type"], "output_on");
  EXPECT_EQ(nlohmann::json::parse(bodies[1])["command"]["type"], "output_off");
  // The last acknowledged write is the one in force.
  EXPECT_EQ(run.seen["presentValue"], 0);
  nlohmann::json slots = nlohmann::json::array();
  for (int i = 1; i <= 16; ++i) slots.push_back(i == 8 ? nlohmann::json(0) : nlohmann::json());
  EXPECT_EQ(run.seen["priorityArray"], slots);
  std::lock_guard lock(registry_->mutex);
  const auto& output = registry_->registry.binary_outputs.at(instance_);
  EXPECT_FALSE(output.present_value);
  EXPECT_EQ(output.priority_array[7], 0.0F);
}

TEST_F(OutputWrites, ACommandTheEndpointRefusesIsLoggedOnce) {
  CommandEndpoint endpoint(folder_, false, R"({"success":true,"accepted":false,"reason":"BUSY"})");
  start_with_worker(endpoint);
  auto run = node(write_on(1));
  EXPECT_EQ(run.seen.count("written"), 0U);
  EXPECT_EQ(run.seen.count("error"), 1U);
  EXPECT_EQ(logs_.events("BACnet WriteProperty command enqueue rejected").size(), 1U);
  EXPECT_EQ(logs_.events("BACnet WriteProperty command queue failed").size(), 0U);
}

// A full queue and a command dropped unanswered each have their own one line, and no other.
TEST_F(OutputWrites, AFullQueueAndALostReplyAreEachLoggedOnceAsWhatTheyAre) {
  auto queue = std::make_shared<CommandQueue>(io_.executor(), 1);
  ASSERT_TRUE(queue->try_push(WritePropertyCommand{}));  // nothing takes it: the queue stays full
  start_server(queue);
  auto refused = node(write_on(1));
  EXPECT_EQ(refused.seen.count("written"), 0U);
  EXPECT_EQ(refused.seen.count("error"), 1U);
  EXPECT_EQ(logs_.events("BACnet WriteProperty command queue failed").size(), 1U);
  EXPECT_EQ(logs_.events("BACnet WriteProperty command enqueue rejected").size(), 0U);

  // Room again; the next command is taken off the queue and dropped without an answer.
  ASSERT_TRUE(io_.run(queue->pop()).has_value());
  testing::NodeRun lost;
  std::thread client([&] { lost = node(write_on(1)); });
  auto command = io_.run(queue->pop());
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->kind, OutputCommandKind::On);
  command.reset();
  client.join();
  EXPECT_EQ(lost.seen.count("written"), 0U);
  EXPECT_EQ(lost.seen.count("error"), 1U);
  EXPECT_EQ(logs_.events("BACnet WriteProperty command enqueue response dropped").size(), 1U);
  EXPECT_EQ(logs_.events("BACnet WriteProperty command queue failed").size(), 1U);
  EXPECT_EQ(logs_.events("BACnet WriteProperty command enqueue rejected").size(), 0U);
  std::lock_guard lock(registry_->mutex);
  EXPECT_FALSE(registry_->registry.binary_outputs.at(instance_).present_value);
}

}  // namespace
}  // namespace vellmor::bacnet
