// The remote install end to end against a real sshd in a namespace of its own: the release site
// over HTTPS with a CA of the test's, the host's own curl, tar and sha256sum, a docker stand-in,
// the stack's services listening on the host (the network server the gRPC stand-in, started by
// compose up), and a capture on the veth between the two.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "vellmor/config/env.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_install/secrets.hpp"
#include "vellmor/edge_remote/remote_install.hpp"
#include "vellmor/edge_remote/ssh_access.hpp"
#include "remote_install_scene.hpp"
#include "ssh_host.hpp"

namespace vellmor::edge_remote {
namespace {

using testing::await_now;
using testing::mode_of;
using testing::read_text;
using testing::shell;
using testing::shell_output;
using testing::write_text;
namespace fs = std::filesystem;

using testing::env_values;
using testing::release;

class RemoteInstallHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::SshHost::missing().empty()) return;
    host_ = std::make_unique<testing::SshHost>();
    // The release site runs beside this process, across the veth from the host.
    std::unique_ptr<fixtures::ServiceProcess> site;
    testing::start_release_site(*host_, site, site_port_);
    site_ = site.release();
    if (HasFatalFailure()) return;
    host_->run_on_host("/usr/bin/python3",
                       {std::string(VELLMOR_EDGE_REMOTE_TESTS) + "/host_services.py", "0.0.0.0", services_log().string(),
                        "8000", "3001"},
                       "services ready");
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    host_.reset();
  }

  static fs::path services_log() { return host_->folder() / "services.log"; }

  void SetUp() override {
    if (!host_) GTEST_SKIP() << testing::SshHost::missing();
    ASSERT_TRUE(site_);
    ASSERT_TRUE(fs::exists(fs::path(VELLMOR_EDGE_LORAWAN_NODE_DIR) / "node_modules" / "@grpc" / "grpc-js"))
        << "the network server stand-in's npm packages are missing; run scripts/install-deps";
    ASSERT_NO_FATAL_FAILURE(testing::prepare_remote_install(*host_, remote_path_, remote_env_));
    testing::answer_compose_up(*host_, true);

    const auto resources = host_->folder() / "resources";
    ::setenv("VELLMOR_EDGE_RESOURCES", resources.c_str(), 1);
    ::unsetenv("VELLMOR_EDGE_RELEASE_VERSION");
    ::unsetenv("VELLMOR_ENABLE_DEV_TEST_USER");
    // The release site is on the test's own veth: no proxy of this machine can reach it.
    ::setenv("no_proxy", "*", 1);
    fs::remove_all(work_tmp());
    fs::create_directories(work_tmp());
    ::setenv("TMPDIR", work_tmp().c_str(), 1);

    auto target = validate_remote_target(host_->target());
    ASSERT_TRUE(target) << target.error();
    auto offered = await_now(scan_host_key(*target));
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(remember_host_key(known_hosts(), *offered));

    config_ = host_->folder() / "config.toml";
    write_text(config_, std::string(edge_install::daemon_config_template()), fs::perms(0600));
    testing::quick_settings(settings_, fmt::format("https://{}:{}", testing::SshHost::client_address, site_port_),
                            host_->folder());
    settings_.known_hosts = known_hosts();
    settings_.on_step = [this](int step, std::string_view label) { steps_.push_back(fmt::format("{} {}", step, label)); };
  }

  void TearDown() override {
    if (host_) testing::stop_stack(*host_);
    ::unsetenv("VELLMOR_EDGE_RESOURCES");
    ::unsetenv("TMPDIR");
  }

  static fs::path docker_calls() { return testing::docker_calls(*host_); }

  static nlohmann::json network_server(const std::string& what) { return testing::network_server(*host_, what); }

  // The install's own temporary folder, so that what it leaves there is seen.
  fs::path work_tmp() const { return host_->folder() / "tmp"; }

  fs::path known_hosts() const { return host_->folder() / "known_hosts"; }
  fs::path remote_compose() const { return host_->home() / ".local" / "share" / "vellmor-edge" / "compose"; }
  fs::path bundle_path() const { return testing::bundle_path(*host_); }

  expected<void, std::string> install() {
    steps_.clear();
    boost::asio::thread_pool blocking(1);
    auto done = await_now(run_remote_edge_install(host_->target(), config_, blocking.get_executor(), settings_));
    blocking.join();
    return done;
  }

  // ssh forwards this process still has running.
  static std::string forwards_left() {
    return shell_output(fmt::format("pgrep -P {} -f [E]xitOnForwardFailure=yes | wc -l", ::getpid()));
  }

  bool compose_up_ran() const {
    return read_text(docker_calls() / "calls.jsonl").find(R"("up", "-d")") != std::string::npos;
  }

  static std::unique_ptr<testing::SshHost> host_;
  static fixtures::ServiceProcess* site_;
  static inline std::string site_port_;
  std::vector<fs::path> remote_path_;
  std::map<std::string, std::string> remote_env_;
  fs::path config_;
  RemoteInstallSettings settings_;
  std::vector<std::string> steps_;
};

std::unique_ptr<testing::SshHost> RemoteInstallHost::host_;
fixtures::ServiceProcess* RemoteInstallHost::site_ = nullptr;

TEST_F(RemoteInstallHost, AnInstallDeploysPrivatelyPointsTheDaemonThereAndASecondKeepsTheSecrets) {
  const std::string veth = fmt::format("vc{}", ::getpid());
  const auto capture = host_->folder() / "veth.pcap";
  auto dumpcap = fixtures::ServiceProcess::start({"/usr/bin/dumpcap", {"-i", veth, "-w", capture.string()}, {}});
  ASSERT_TRUE(dumpcap) << dumpcap.error();
  ASSERT_TRUE((*dumpcap)->wait_for_output("Capturing on", std::chrono::seconds(20))) << (*dumpcap)->err();
  // The services keep their log open: only what this test adds to it counts.
  const std::size_t logged_before = read_text(services_log()).size();

  auto first = install();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(steps_, (std::vector<std::string>{
                        "1 Inspecting remote Linux host...", "2 Verifying remote release bundle...",
                        "3 Preserving remote security keys...", "4 Uploading remote configuration...",
                        "5 Installing remote Docker runtime...", "6 Checking remote service access...",
                        "7 Saving remote Edge connection...", "8 Remote Edge Server is ready."}));
  EXPECT_EQ(mode_of(remote_compose()), 0700u);
  EXPECT_EQ(mode_of(remote_compose() / ".env"), 0600u);
  const auto secrets = env_values(read_text(remote_compose() / ".env"));
  EXPECT_EQ(secrets.at("EDGE_BIND"), "0.0.0.0");
  ASSERT_EQ(secrets.at("SERVICE_ROLE_KEY").empty(), false);
  EXPECT_EQ(forwards_left(), "0\n");
  // No local work folder is left behind.
  EXPECT_TRUE(fs::is_empty(work_tmp())) << shell_output(fmt::format("ls -a '{}'", work_tmp().string()));

  (*dumpcap)->signal(SIGINT);
  ASSERT_TRUE((*dumpcap)->wait_exit(std::chrono::seconds(20)));
  // The network server's gRPC call came through the forward (from the host's loopback); across
  // the veth it saw only the health checks, and no secret crossed it readably.
  const std::string requests = read_text(services_log()).substr(logged_before) + read_text(docker_calls() / "service-1.log");
  EXPECT_NE(requests.find("8080 127.0.0.1 PRI * HTTP/2.0"), std::string::npos) << requests;
  EXPECT_EQ(requests.find(fmt::format("8080 {} PRI", testing::SshHost::client_address)), std::string::npos) << requests;
  std::istringstream lines(requests);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(testing::SshHost::client_address) != std::string::npos) {
      EXPECT_TRUE(line.ends_with(" GET / HTTP/1.1") || line.ends_with(" GET /health HTTP/1.1") ||
                  line.ends_with(" GET /rest/v1/ HTTP/1.1"))
          << line;
    }
  }
  const std::string packets = read_text(capture);
  EXPECT_GT(packets.size(), 1000u);
  for (const char* key : {"CHIRPSTACK_ADMIN_PASSWORD", "SERVICE_ROLE_KEY", "JWT_SECRET", "DB_PASSWORD"}) {
    EXPECT_EQ(packets.find(secrets.at(key)), std::string::npos) << key;
  }
  // Every connection opened across the veth: ssh and the health checks from here, the bundle's
  // download from the host.
  const std::string ports = shell_output(fmt::format(
      "tshark -r '{}' -T fields -e tcp.dstport -Y 'tcp.flags.syn == 1 && tcp.flags.ack == 0' | sort -n -u",
      capture.string()));
  EXPECT_EQ(ports, fmt::format("22\n3001\n8000\n8080\n{}\n", site_port_)) << ports;

  const auto config = read_text(config_);
  const std::string remote = fmt::format("http://{}", testing::SshHost::server_address);
  for (const auto& line : {fmt::format("supabase_url = '{}:8000'", remote), fmt::format("timescale_api_url = '{}:3001'", remote),
                           fmt::format("api_url = '{}:8080'", remote),
                           fmt::format("compose_host = '{}'", testing::SshHost::server_address),
                           fmt::format("remote_host = '{}'", testing::SshHost::server_address),
                           std::string("deployment_mode = 'remote'"), std::string("compose_dir = ''"),
                           fmt::format("supabase_service_role_key = '{}'", secrets.at("SERVICE_ROLE_KEY")),
                           fmt::format("timescale_api_key = '{}'", secrets.at("REPORTING_API_KEY"))}) {
    EXPECT_NE(config.find(line), std::string::npos) << line << "\n" << config;
  }
  EXPECT_EQ(shell(fmt::format("'{}' --check-config --config '{}'", VELLMOR_EDGE_DAEMON_BIN, config_.string())), 0);

  // The network server signed its administrator in with the password of the remote .env (it
  // accepts no other) and made one administrator key; the daemon got exactly that key.
  const auto calls = network_server("calls");
  ASSERT_TRUE(calls.is_array()) << calls;
  std::vector<std::string> methods;
  for (const auto& call : calls) methods.push_back(call.value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"/api.InternalService/Login", "/api.InternalService/CreateApiKey"}));
  EXPECT_EQ(calls.at(0)["request"]["email"], "admin");
  EXPECT_EQ(calls.at(0)["request"]["password"], secrets.at("CHIRPSTACK_ADMIN_PASSWORD"));
  const auto first_keys = network_server("state")["api_keys"];
  ASSERT_EQ(first_keys.size(), 1u) << first_keys;
  EXPECT_EQ(first_keys[0]["name"], "vellmor-edge");
  EXPECT_EQ(first_keys[0]["isAdmin"], true);
  const std::string first_token = first_keys[0].value("token", "");
  ASSERT_FALSE(first_token.empty());
  EXPECT_NE(config.find(fmt::format("api_token = '{}'", first_token)), std::string::npos) << config;
  EXPECT_EQ(packets.find(first_token), std::string::npos);

  // The stack keeps running: compose up leaves it, and the network server keeps its
  // administrator and the key made before. The second install signs in with the kept password
  // and makes a new key, which replaces the old one in the daemon's table.
  testing::answer_compose_up(*host_, false);
  auto second = install();
  ASSERT_TRUE(second) << second.error();
  const auto kept = env_values(read_text(remote_compose() / ".env"));
  for (const auto& [key, value] : edge_install::EdgeSecrets{}.fields()) EXPECT_EQ(kept.at(std::string(key)), secrets.at(std::string(key))) << key;
  EXPECT_TRUE(fs::exists(remote_compose() / ".env.previous"));
  const auto signed_in = network_server("calls");
  ASSERT_EQ(signed_in.size(), 4u) << signed_in;
  EXPECT_EQ(signed_in.at(2)["method"], "/api.InternalService/Login");
  EXPECT_EQ(signed_in.at(2)["request"]["password"], secrets.at("CHIRPSTACK_ADMIN_PASSWORD"));
  // Again only through the forward: one gRPC connection for each install (more only if one
  // was retried), none from this computer's site address.
  const std::string front = read_text(docker_calls() / "service-1.log");
  std::size_t through_forward = 0;
  for (auto at = front.find("8080 127.0.0.1 PRI * HTTP/2.0"); at != std::string::npos;
       at = front.find("8080 127.0.0.1 PRI * HTTP/2.0", at + 1)) {
    ++through_forward;
  }
  EXPECT_GE(through_forward, 2u) << front;
  EXPECT_EQ(front.find(fmt::format("8080 {} PRI", testing::SshHost::client_address)), std::string::npos) << front;
  const auto keys = network_server("state")["api_keys"];
  ASSERT_EQ(keys.size(), 2u) << keys;
  const std::string second_token = keys[1].value("token", "");
  EXPECT_NE(second_token, first_token);
  const auto rewritten = read_text(config_);
  EXPECT_NE(rewritten.find(fmt::format("api_token = '{}'", second_token)), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find(first_token), std::string::npos);

  // A host reinstalled (or a machine in the middle) since: ssh's own refusal, nothing written.
  host_->change_host_key();
  const auto before = read_text(config_);
  auto third = install();
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().find("Could not inspect the remote host: "), std::string::npos) << third.error();
  EXPECT_NE(third.error().find("Host key verification failed."), std::string::npos) << third.error();
  EXPECT_EQ(read_text(config_), before);
}

TEST_F(RemoteInstallHost, AFailureThroughTheForwardClosesItAndLeavesTheDaemonConfigurationAsItWas) {
  // The host's gateway answers only GET: creating the development user fails.
  ::setenv("VELLMOR_ENABLE_DEV_TEST_USER", "1", 1);
  ::setenv("VELLMOR_DEV_TEST_USER_EMAIL", "dev@vellmor-edge.local", 1);
  ::setenv("VELLMOR_DEV_TEST_USER_PASSWORD", "a-long-dev-password-0123", 1);
  const std::size_t logged_before = read_text(services_log()).size();
  const auto before = read_text(config_);
  auto refused = install();
  ::unsetenv("VELLMOR_ENABLE_DEV_TEST_USER");
  ASSERT_FALSE(refused);
  EXPECT_EQ(steps_.back(), "6 Checking remote service access...");
  EXPECT_EQ(read_text(config_), before);
  EXPECT_EQ(forwards_left(), "0\n");
  EXPECT_TRUE(fs::is_empty(work_tmp()));
  // The service key went to the gateway through the forward only.
  const std::string requests = read_text(services_log()).substr(logged_before);
  EXPECT_NE(requests.find("8000 127.0.0.1 POST /auth/v1/admin/users "), std::string::npos) << requests;
  EXPECT_EQ(requests.find(fmt::format("8000 {} POST", testing::SshHost::client_address)), std::string::npos) << requests;
}

TEST_F(RemoteInstallHost, ABundleChangedByOneByteIsRefusedAndNothingIsDeployed) {
  std::string bundle = read_text(bundle_path());
  bundle[bundle.size() / 2] ^= 1;
  write_text(bundle_path(), bundle, fs::perms(0644));
  const auto before = read_text(config_);
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not deploy the remote Edge Server stack: ")) << refused.error();
  EXPECT_NE(refused.error().find("remote-bundle.tar.gz: FAILED"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("sha256sum: WARNING: 1 computed checksum did NOT match"), std::string::npos);
  EXPECT_FALSE(fs::exists(remote_compose()));
  EXPECT_FALSE(compose_up_ran());
  EXPECT_EQ(read_text(config_), before);
  EXPECT_EQ(steps_.back(), "5 Installing remote Docker runtime...");
  EXPECT_TRUE(fs::is_empty(work_tmp()));
}

TEST_F(RemoteInstallHost, AHostThatIsNotLinuxIsRefusedAfterTheFirstLook) {
  auto path = remote_path_;
  path.insert(path.begin(),
              host_->remote_bin("uname-bin", {{"uname", "#!/bin/sh\ncase \"$1\" in -s) echo FreeBSD ;; -m) echo amd64 ;; esac\n"}}));
  host_->set_remote_path(path, remote_env_);
  const auto before = read_text(config_);
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Remote full-stack deployment currently requires Linux.");
  EXPECT_EQ(steps_, std::vector<std::string>{"1 Inspecting remote Linux host..."});
  EXPECT_FALSE(fs::exists(host_->home() / ".local"));
  EXPECT_EQ(read_text(config_), before);
}

TEST_F(RemoteInstallHost, TheManifestMustNameTheBundleOnceAndTheChecksChangeNothing) {
  const auto manifest = bundle_path().parent_path() / "SHA256SUMS";
  const std::string listed = read_text(manifest);
  const std::string refused_text =
      fmt::format("Release checksum manifest has no unique valid entry for {}.", bundle_path().filename().string());
  write_text(manifest, listed + listed, fs::perms(0644));
  EXPECT_EQ(await_now(check_remote_install(host_->target(), settings_)).error(), refused_text);
  fs::remove(manifest);
  EXPECT_EQ(await_now(check_remote_install(host_->target(), settings_)).error(),
            fmt::format("Could not download the release checksum manifest (404 Not Found) from {}/v{}/SHA256SUMS.",
                        settings_.release_base_url, release));
  write_text(manifest, listed, fs::perms(0644));
  // The system's trust anchors do not know the test's CA.
  auto system_trust = settings_;
  system_trust.release_ca_file.clear();
  auto untrusted = await_now(check_remote_install(host_->target(), system_trust));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with(fmt::format("Could not download {}/v{}/SHA256SUMS: ", settings_.release_base_url, release)))
      << untrusted.error();

  auto checked = await_now(check_remote_install(host_->target(), settings_));
  EXPECT_TRUE(checked) << checked.error();
  EXPECT_FALSE(fs::exists(host_->home() / ".local"));
  EXPECT_FALSE(fs::exists(docker_calls() / "calls.jsonl"));
}

}  // namespace
}  // namespace vellmor::edge_remote
