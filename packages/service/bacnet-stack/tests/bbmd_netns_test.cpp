// The BBMD across two subnets: the server in one network namespace, a foreign device
// (@bacnet-js/client) in another, joined by a veth pair with a route each way and no shared
// broadcast domain. Needs root (CAP_NET_ADMIN), as CI has; without it the test fails.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "vellmor/bacnet_stack/server.hpp"
#include "node_client.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::bacnet {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces named after this process, deleted (with their veth pair) on destruction.
class TwoSubnets {
 public:
  TwoSubnets()
      : bridge_("vmbb-a-" + std::to_string(::getpid())), foreign_("vmbb-b-" + std::to_string(::getpid())) {
    const std::string a = "vma" + std::to_string(::getpid() % 100000);
    const std::string b = "vmb" + std::to_string(::getpid() % 100000);
    made_ = sh("ip netns add " + bridge_) && sh("ip netns add " + foreign_) &&
            sh("ip link add " + a + " netns " + bridge_ + " type veth peer name " + b + " netns " + foreign_) &&
            sh(in(bridge_, "ip addr add 198.18.1.1/24 dev " + a)) && sh(in(bridge_, "ip link set " + a + " up")) &&
            sh(in(bridge_, "ip route add 198.18.2.0/24 dev " + a)) &&
            sh(in(foreign_, "ip addr add 198.18.2.2/24 broadcast 198.18.2.255 dev " + b)) &&
            sh(in(foreign_, "ip link set " + b + " up")) && sh(in(foreign_, "ip link set lo up")) &&
            sh(in(foreign_, "ip route add 198.18.1.0/24 dev " + b));
  }
  ~TwoSubnets() {
    sh("ip netns del " + bridge_);
    sh("ip netns del " + foreign_);
  }
  TwoSubnets(const TwoSubnets&) = delete;
  TwoSubnets& operator=(const TwoSubnets&) = delete;

  bool made() const { return made_; }
  const std::string& bridge() const { return bridge_; }
  const std::string& foreign() const { return foreign_; }
  static std::string in(const std::string& ns, const std::string& command) {
    return "ip netns exec " + ns + " " + command;
  }

 private:
  std::string bridge_;
  std::string foreign_;
  bool made_ = false;
};

TEST(BbmdAcrossSubnets, AForeignDeviceRegistersAndDiscoversTheBridge) {
  const std::string dir = testing::node_scripts_dir();
  ASSERT_TRUE(testing::node_client_installed(dir)) << "set VELLMOR_SOURCE_DIR and run scripts/install-deps";
  TwoSubnets subnets;
  ASSERT_TRUE(subnets.made()) << "creating network namespaces needs root (CAP_NET_ADMIN)";

  ObjectRegistry registry("GH", ::testing::TempDir() + "bacnet-netns-state.json", 3145729, {});
  auto shared = std::make_shared<SharedRegistry>(std::move(registry));
  BacnetServerSettings settings;
  settings.ip = "198.18.1.1";
  settings.port = 0;
  settings.device_id = 3145729;
  settings.vendor_id = 260;
  settings.device_name = "GH";
  settings.allowed_sources = {CidrEntry{IpAddress::v4(198, 18, 2, 0), 24}};
  settings.bbmd_enabled = true;

  fixtures::IoThreads io(2);
  // The socket belongs to the namespace of the thread that opens it; only this thread moves.
  expected<std::shared_ptr<BacnetServer>, std::string> started = make_unexpected(std::string("not started"));
  std::thread([&] {
    const int ns = ::open(("/var/run/netns/" + subnets.bridge()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      started = make_unexpected(std::string("cannot enter the namespace"));
    } else {
      started = BacnetServer::start(io.context(), settings, shared);
    }
    if (ns >= 0) ::close(ns);
  }).join();
  ASSERT_TRUE(started) << started.error();
  auto server = *started;

  auto run = testing::run_node_script(
      dir, TwoSubnets::in(subnets.foreign(), "timeout 60 node foreign.js 198.18.1.1:" +
                                                 std::to_string(server->local_port()) + " 198.18.2.2 198.18.2.255"));
  EXPECT_EQ(run.status, 0);
  auto& seen = run.seen;
  server->stop();
  ASSERT_EQ(seen.count("error"), 0U) << seen["error"];
  EXPECT_EQ(seen["localBroadcast"], 0);  // the subnets share no broadcast domain
  EXPECT_EQ(seen["registered"], true);
  ASSERT_TRUE(seen["iAm"].is_array());
  ASSERT_EQ(seen["iAm"].size(), 1U) << seen["iAm"];
  EXPECT_EQ(seen["iAm"][0]["deviceId"], 3145729);
  EXPECT_EQ(seen["objectName"], "GH");
}

}  // namespace
}  // namespace vellmor::bacnet
