#pragma once

// The Edge stack installed on a remote Linux host over SSH in eight announced steps: the host
// inspected, the release bundle's digest read from the release site, the host's secrets kept, the
// rendered compose folder uploaded and deployed by the host's own shell, the services awaited from
// this computer, and the daemon configuration pointed at the remote stack. The two calls that carry
// secrets from this computer go through an SSH forward, never in clear across the site network.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_install/admin_account.hpp"
#include "vellmor/edge_install/chirpstack_bootstrap.hpp"
#include "vellmor/edge_install/child_process.hpp"
#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/edge_remote/remote_target.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_remote {

inline constexpr int remote_install_steps = 8;
inline constexpr std::size_t max_remote_env_bytes = 131072;

// Three dot-separated runs of digits, then optionally "-" or "+" and more; at most 80 bytes of
// ASCII letters, digits, ".", "-" and "+".
bool valid_release_version(std::string_view version);

// VELLMOR_EDGE_RELEASE_VERSION (trimmed) when set, else release-version.txt of the resources.
expected<std::string, std::string> remote_release_version(const std::optional<std::filesystem::path>& program);

// From the inspection's output: "amd64" or "arm64", or the sentence that refuses the host.
expected<std::string, std::string> remote_architecture(std::string_view inspection_output);

std::string bundle_file_name(std::string_view version, std::string_view arch);

// The lower-cased digest of the one manifest line naming `file_name`; none when there is not
// exactly one such line or its digest is not 64 hex digits.
std::optional<std::string> manifest_digest(std::string_view manifest, std::string_view file_name);

// The release site this build fetches from; trees configured for tests take
// VELLMOR_TEST_EDGE_RELEASE_SITE from the environment instead.
std::string release_site_base_url();

// Local ports on 127.0.0.1 carried by `ssh -N -L` to ports on the remote host's loopback, for as
// long as the object lives.
class SshForward {
 public:
  // `base_args` as ssh_base_args makes them (the target last). Answers once every local port
  // accepts connections, or ssh's own reason when it ended first.
  static boost::asio::awaitable<expected<SshForward, std::string>> open(
      std::vector<std::string> base_args, const std::vector<std::uint16_t>& remote_ports,
      std::chrono::milliseconds ready_timeout = std::chrono::seconds(30));

  // "http://127.0.0.1:<local port>" for a remote port given to open.
  std::string origin(std::uint16_t remote_port) const;

 private:
  SshForward(edge_install::HeldChild child, std::vector<std::pair<std::uint16_t, std::uint16_t>> ports)
      : child_(std::move(child)), ports_(std::move(ports)) {}
  edge_install::HeldChild child_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports_;  // remote, local
};

struct RemoteInstallSettings {
  std::string release_base_url = release_site_base_url();
  // Trust anchors for the release site instead of the system's; empty: the system's.
  std::string release_ca_file;
  std::chrono::milliseconds manifest_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds wait_budget = std::chrono::seconds(180);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds retry_pause = std::chrono::seconds(3);
  // Empty: default_known_hosts().
  std::filesystem::path known_hosts;
  std::optional<std::filesystem::path> program = edge_install::running_program();
  edge_install::AdminAccountSettings admin;
  edge_install::ChirpStackBootstrapSettings chirpstack;
  // Told each step as it is announced on standard error.
  std::function<void(int step, std::string_view label)> on_step;
};

// What can be found out without changing anything, here or on the host: the target, the OpenSSH
// client, the host's system and architecture, the release version, the bundle's digest and the
// templates. Run before anything that cannot be taken back.
boost::asio::awaitable<expected<void, std::string>> check_remote_install(const RemoteEdgeTarget& target,
                                                                        const RemoteInstallSettings& settings = {});

// The eight steps, ending with the daemon configuration at `config_path` pointing at the remote
// stack. The keyring and gRPC calls run on `blocking`.
boost::asio::awaitable<expected<void, std::string>> run_remote_edge_install(const RemoteEdgeTarget& target,
                                                                           const std::filesystem::path& config_path,
                                                                           boost::asio::any_io_executor blocking,
                                                                           const RemoteInstallSettings& settings = {});

}  // namespace vellmor::edge_remote
