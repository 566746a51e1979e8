// The known Edge Servers file, the pinned origins, forgetting a certificate and the LAN addresses
// (those in a network, mount and host-name namespace of their own: unshare -n -m -u).

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "edge_peers.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/edge_servers.hpp"
#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/edge_trust/storage_target.hpp"
#include "vellmor/files/read_file.hpp"

namespace vellmor::edge_trust {
namespace edge_servers_test {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string fp_a(64, 'a');
const std::string fp_b(64, 'b');

EdgeServerRecord server(std::string id, std::string origin, std::string name = "Edge") {
  EdgeServerRecord record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.origin = std::move(origin);
  return record;
}

EdgeServersDoc doc_of(std::vector<EdgeServerRecord> servers, std::optional<std::string> active = std::nullopt) {
  EdgeServersDoc doc;
  doc.servers = std::move(servers);
  doc.active_id = std::move(active);
  return doc;
}

std::string file_text(const fs::path& path) { return files::read_file(path, 1 << 20).value_or("<none>"); }

class EdgeServers : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "app.vellmor.desktop"; }
  fs::path list_file() const { return dir() / "edge-servers.json"; }

  edge_peers::TempDir temp_;
  edge_peers::DataHome home_{temp_.path()};
};

TEST_F(EdgeServers, AWrittenListReadsBackCleanedWithThePinStoresFingerprints) {
  ASSERT_EQ(edge_servers_path().value(), list_file());
  EXPECT_EQ(read_edge_servers().value(), std::nullopt);

  auto first = server("edge-1", "https://192.168.1.20:8443", "  Greenhouse\u3000 ");
  first.fingerprint = fp_b;  // never stored
  first.username = "grower@example.com";
  first.last_used_at = "";
  auto second = server("edge_2", "https://vellmor-edge.local", "Grow room");
  second.fingerprint = fp_b;
  ASSERT_TRUE(write_edge_servers(doc_of({first, second}, "edge_2")));
  ASSERT_TRUE(save_edge_pin(edge_pin_store_path().value(), "https://192.168.1.20:8443", fp_a));

  struct stat status {};
  ASSERT_EQ(::stat(list_file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  EXPECT_EQ(file_text(list_file()).find("fingerprint"), std::string::npos) << file_text(list_file());
  EXPECT_EQ(file_text(list_file()), R"({
  "version": 1,
  "activeId": "edge_2",
  "servers": [
    {
      "id": "edge-1",
      "name": "Greenhouse",
      "origin": "https://192.168.1.20:8443",
      "username": "grower@example.com",
      "lastUsedAt": ""
    },
    {
      "id": "edge_2",
      "name": "Grow room",
      "origin": "https://vellmor-edge.local"
    }
  ]
})");

  const auto read = read_edge_servers().value();
  ASSERT_TRUE(read);
  first.name = "Greenhouse";
  first.fingerprint = fp_a;
  second.fingerprint.reset();
  EXPECT_EQ(*read, doc_of({first, second}, "edge_2"));
  EXPECT_EQ(json::parse(edge_servers_doc_to_json(*read))["activeId"], "edge_2");
  ASSERT_TRUE(write_edge_servers(doc_of({})));
  EXPECT_NE(file_text(list_file()).find("\"activeId\": null"), std::string::npos);
}

TEST_F(EdgeServers, EachFaultOfAListIsRefusedAndTheStoredListStays) {
  ASSERT_TRUE(write_edge_servers(doc_of({server("keep", "https://10.0.0.2:8443")})));
  const auto before = file_text(list_file());
  const std::string four_bytes = "\xf0\x9f\x8c\xb1";  // one character
  std::string eighty, eighty_one;
  for (int i = 0; i < 80; ++i) eighty += four_bytes;
  eighty_one = eighty + "x";

  std::vector<EdgeServerRecord> thirty_two, thirty_three;
  for (int i = 0; i < 33; ++i) {
    (i < 32 ? thirty_two : thirty_three).push_back(server(fmt::format("e{}", i), fmt::format("https://10.0.1.{}", i + 1)));
  }
  thirty_three.insert(thirty_three.begin(), thirty_two.begin(), thirty_two.end());
  auto with = [](auto change) {
    auto record = server("e", "https://10.0.0.9:8443");
    change(record);
    return doc_of({record});
  };
  auto version_2 = doc_of({});
  version_2.version = 2;
  const std::string canonical = "Edge address must be an origin such as https://vellmor-edge.local:8443";
  const std::vector<std::pair<EdgeServersDoc, std::string>> cases = {
      {version_2, "Unsupported Edge Server list version"},
      {doc_of(thirty_three), "Save at most 32 Edge Servers"},
      {with([](auto& r) { r.id = std::string(65, 'i'); }), "Edge Server id is not valid"},
      {with([](auto& r) { r.id = ""; }), "Edge Server id is not valid"},
      {with([](auto& r) { r.id = "a.b"; }), "Edge Server id is not valid"},
      {doc_of({server("x", "https://10.0.0.1"), server("x", "https://10.0.0.2")}), "Edge Server id is not valid"},
      {with([](auto& r) { r.name = " \t\u00a0"; }), "Edge Server name must have 1 to 80 characters"},
      {with([&](auto& r) { r.name = eighty_one; }), "Edge Server name must have 1 to 80 characters"},
      {with([](auto& r) { r.origin = "https://10.0.0.9:8443/"; }), canonical},
      {with([](auto& r) { r.origin = "https://10.0.0.9:443"; }), canonical},
      {with([](auto& r) { r.origin = "https://VELLMOR-EDGE.local:8443"; }), canonical},
      {with([](auto& r) { r.origin = "https://10.0.0.9:8443/api"; }), validate_edge_endpoint("https://10.0.0.9:8443/api").error()},
      {with([](auto& r) { r.origin = "http://10.0.0.9:8443"; }), "Remote Edge connections require HTTPS"},
      {doc_of({server("x", "https://10.0.0.1"), server("y", "https://10.0.0.1")}), "This Edge Server is already saved"},
      {with([](auto& r) { r.username = ""; }), "Edge username is not valid"},
      {with([](auto& r) { r.username = std::string(321, 'u'); }), "Edge username is not valid"},
      {with([](auto& r) { r.last_used_at = std::string(41, '1'); }), "Edge last-used time is not valid"},
      {doc_of({server("x", "https://10.0.0.1")}, "y"), "The active Edge Server is not in the list"},
  };
  for (const auto& [doc, error] : cases) {
    const auto written = write_edge_servers(doc);
    ASSERT_FALSE(written) << error;
    EXPECT_EQ(written.error(), error);
  }
  EXPECT_EQ(file_text(list_file()), before);

  const std::vector<EdgeServersDoc> accepted = {
      doc_of(thirty_two),
      with([](auto& r) { r.id = std::string(64, 'i'); }),
      with([&](auto& r) { r.name = eighty; }),
      with([](auto& r) { r.username = std::string(320, 'u'); }),
      with([](auto& r) { r.last_used_at = std::string(40, '1'); }),
      doc_of({server("x", "https://10.0.0.1")}, "x"),
  };
  for (const auto& doc : accepted) EXPECT_TRUE(write_edge_servers(doc)) << edge_servers_doc_to_json(doc).substr(0, 200);
}

TEST_F(EdgeServers, AFileThatIsNotAValidListReadsAsNoneAndIsLeftAlone) {
  const std::vector<std::string> bad = {
      R"({"version":2,"activeId":null,"servers":[]})",
      R"({"version":1,"version":1,"servers":[]})",
      R"({"version":1,"servers":[]} x)",
      R"({"version":1,"servers":[{"id":"a","name":"n","origin":"https://10.0.0.1/"}]})",
      R"({"version":1,"servers":{}})",
      R"({"version":1.0,"servers":[]})",
      "{\"version\":1,\"servers\":[]," + std::string(262'144, ' ') + "}",
  };
  fs::create_directories(dir());
  for (const auto& text : bad) {
    std::ofstream(list_file(), std::ios::trunc) << text;
    const auto read = read_edge_servers();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::nullopt) << text.substr(0, 80);
    EXPECT_EQ(file_text(list_file()), text);
  }
  std::ofstream(list_file(), std::ios::trunc) << R"({"version":1,"other":[1],"servers":[]})";
  EXPECT_EQ(read_edge_servers().value(), doc_of({}));
}

TEST_F(EdgeServers, PinnedOriginsComeSortedAndForgettingRemovesThePinAndTheApproval) {
  EXPECT_TRUE(pinned_edge_origins().empty());
  const auto pins = edge_pin_store_path().value();
  for (const char* origin : {"https://192.168.1.9", "https://10.0.0.5:8443", "https://vellmor-edge.local:8443"}) {
    ASSERT_TRUE(save_edge_pin(pins, origin, fp_a));
  }
  EXPECT_EQ(pinned_edge_origins(),
            (std::vector<std::string>{"https://10.0.0.5:8443", "https://192.168.1.9", "https://vellmor-edge.local:8443"}));
  const auto paths = trusted_target_paths().value();
  ASSERT_TRUE(write_trusted_targets(paths.primary, {{"https://10.0.0.5:8443", "k1"}, {"https://192.168.1.9", "k2"}}));
  ASSERT_TRUE(cached_pinned_edge_client("https://10.0.0.5:8443").value());

  ASSERT_TRUE(forget_edge_certificate("https://10.0.0.5:8443"));
  EXPECT_EQ(pinned_edge_origins(), (std::vector<std::string>{"https://192.168.1.9", "https://vellmor-edge.local:8443"}));
  EXPECT_EQ(read_trusted_targets(paths).value(), (std::vector<TrustedTarget>{{"https://192.168.1.9", "k2"}}));
  EXPECT_EQ(cached_pinned_edge_client("https://10.0.0.5:8443").value(), nullptr);
  EXPECT_FALSE(is_trusted_target(paths, "https://10.0.0.5:8443", "k1"));

  // Neither a pin nor an approval: nothing is written.
  const auto pins_before = file_text(pins);
  const auto approvals_before = file_text(paths.primary);
  struct stat before {};
  ASSERT_EQ(::stat(pins.c_str(), &before), 0);
  ASSERT_TRUE(forget_edge_certificate("https://10.0.0.77"));
  struct stat after {};
  ASSERT_EQ(::stat(pins.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(file_text(paths.primary), approvals_before);

  const auto refused = forget_edge_certificate("https://192.168.1.9/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Edge address must be an origin such as https://vellmor-edge.local:8443");
  EXPECT_EQ(forget_edge_certificate("http://192.168.1.9").error(), validate_edge_endpoint("http://192.168.1.9").error());
  EXPECT_EQ(file_text(pins), pins_before);
}

TEST(LanAddresses, OnlyUsableAddressesCount) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.20", true}, {"10.0.0.1", true},   {"100.64.1.1", true},   {"8.8.8.8", true},
      {"0.0.0.0", false},     {"255.255.255.255", false}, {"127.0.0.1", false}, {"127.0.1.1", false},
      {"169.254.3.3", false}, {"224.0.0.1", false}, {"239.255.255.250", false}, {"240.0.0.1", true},
      {"169.255.0.1", true},  {"::1", false},       {"1.2.3", false}};
  for (const auto& [address, usable] : cases) EXPECT_EQ(is_usable_lan_ipv4(address), usable) << address;
}

bool in_lan_namespace() { return std::getenv("VELLMOR_EDGE_LAN_NAMESPACE") != nullptr; }

TEST(LanAddresses, RunInANetworkMountAndHostNameNamespace) {
  if (in_lan_namespace()) GTEST_SKIP() << "the namespace's own run";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string out = edge_peers::run_command(fmt::format(
      "VELLMOR_EDGE_LAN_NAMESPACE=1 unshare -n -m -u '{}' --gtest_filter='LanAddressesInNamespace.*' 2>&1; echo \"exit=$?\"",
      self.string()));
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_NE(out.find("[  PASSED  ] 2 tests."), std::string::npos) << out;
}

// Inside: the host name "lanbox", our /etc/hosts for it, and at first no network but loopback.
class LanAddressesInNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!in_lan_namespace()) return;
    ASSERT_EQ(std::system("ip link set lo up && hostname lanbox"), 0);
    static edge_peers::TempDir hosts_dir;
    const fs::path hosts = hosts_dir.path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.1.1 lanbox\n169.254.3.3 lanbox\n224.1.1.1 lanbox\n"
                            "192.168.88.7 lanbox\n10.1.2.3 lanbox\n";
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const fs::path conf = hosts_dir.path() / "host.conf";
    std::ofstream(conf) << "multi on\n";
    ASSERT_EQ(::mount(conf.c_str(), "/etc/host.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  void SetUp() override {
    if (!in_lan_namespace()) GTEST_SKIP() << "runs inside the namespace only";
  }
};

TEST_F(LanAddressesInNamespace, WithoutARouteOnlyTheHostNamesUsableAddressesCount) {
  auto found = lan_ipv4_addresses();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"10.1.2.3", "192.168.88.7"}));
}

TEST_F(LanAddressesInNamespace, TheRoutesAddressComesFirstAndOnce) {
  ASSERT_EQ(std::system("ip addr add 192.168.88.7/32 dev lo && ip route add default dev lo src 192.168.88.7"), 0);
  const auto found = lan_ipv4_addresses();
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0], "192.168.88.7");
  EXPECT_EQ(found[1], "10.1.2.3");
}

}  // namespace edge_servers_test
}  // namespace vellmor::edge_trust
