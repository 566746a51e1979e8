#pragma once

// The OpenSSH client as the remote installer runs it: by name from PATH, with an argument vector
// (never a shell line), no prompt of any kind, and host keys checked against the application's
// own known_hosts, into which a key goes only once the person has confirmed its fingerprint.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_remote/remote_target.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_remote {

// <data folder>/ssh/known_hosts.
expected<std::filesystem::path, std::string> default_known_hosts();

// `ssh -V` starts and succeeds, and scp is on PATH or at /usr/bin/scp.
boost::asio::awaitable<expected<void, std::string>> check_openssh_client();

// The options of every ssh and scp call, the SSH target last.
std::vector<std::string> ssh_base_args(const ValidatedTarget& target, const std::filesystem::path& known_hosts);

// The text run by the remote login shell; its standard output, or "Could not {action}: {stderr}".
boost::asio::awaitable<expected<std::string, std::string>> run_ssh_script(
    std::vector<std::string> args, std::string_view script, std::string_view action,
    std::chrono::milliseconds timeout = std::chrono::minutes(60));

// Copies `local_dir` into `remote_dir` (relative to the remote home) under its own name.
boost::asio::awaitable<expected<void, std::string>> upload_with_scp(std::vector<std::string> args,
                                                                    const std::filesystem::path& local_dir,
                                                                    const ValidatedTarget& target,
                                                                    std::string_view remote_dir);

// The host's key as first contact offers it, before anyone trusts it.
struct OfferedHostKey {
  std::string line;         // a known_hosts line: host, key type, key
  std::string fingerprint;  // "SHA256:…"
};

// Whether known_hosts already holds a key for the host (a missing file holds none).
boost::asio::awaitable<expected<bool, std::string>> host_key_known(const ValidatedTarget& target,
                                                                   const std::filesystem::path& known_hosts);

// Of ssh-keyscan's answer ("host type key" lines, comments), the line of the most preferred key
// type (Ed25519, then ECDSA, then RSA) as "host type key"; none when it offers none.
std::optional<std::string> preferred_key_line(std::string_view scanned);

// Asks the host for its key with ssh-keyscan (15 s), preferring Ed25519, then ECDSA, then RSA,
// and reads its fingerprint with ssh-keygen. Nothing is written.
boost::asio::awaitable<expected<OfferedHostKey, std::string>> scan_host_key(const ValidatedTarget& target);

// The confirmation's line for a key seen for the first time.
std::string host_key_line(const OfferedHostKey& key);

// Adds the confirmed key to known_hosts (0600 in a 0700 folder, replaced atomically).
expected<void, std::string> remember_host_key(const std::filesystem::path& known_hosts, const OfferedHostKey& key);

}  // namespace vellmor::edge_remote
