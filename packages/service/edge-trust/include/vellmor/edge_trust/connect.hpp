#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_trust/command_shell.hpp"
#include "vellmor/edge_trust/local_identity.hpp"
#include "vellmor/edge_trust/web_url.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::edge_trust {

// The answer of connect_to_edge.
struct EdgeConnectionInfo {
  std::string supabase_url;
  std::string anon_key;
  std::string timescale_api_url;

  // {"supabaseUrl": …, "anonKey": …, "timescaleApiUrl": …}
  std::string to_json() const;
  friend bool operator==(const EdgeConnectionInfo&, const EdgeConnectionInfo&) = default;
};

// A failure of discovery: a certificate failure carries the client's error text, any other the
// sentence for the person.
struct DiscoveryFailure {
  bool certificate = false;
  std::string text;
};

// "Cannot reach edge server at {}. Is it running?", after sending "edge connect failed: {}: {}"
// to the crash reports.
std::string edge_connect_failure(CommandShell& shell, const std::string& base, const std::string& error);

// The anon key of the endpoint's edge-info.json, read through `client`.
boost::asio::awaitable<expected<std::string, DiscoveryFailure>> discover_edge_endpoints(CommandShell& shell,
                                                                                       http::HttpClient& client,
                                                                                       const WebUrl& endpoint,
                                                                                       const std::string& base);

// Deadlines of the command's network waits.
struct ConnectTimeouts {
  std::chrono::seconds discovery{5};
  TlsConnectTimeouts probe{};
  LocalIdentityTimeouts local{};
};

// connect_to_edge: the endpoint checked, its anon key given or discovered, and its certificate
// trusted by its pin or, for the Edge Server on this computer, pinned without asking; else
// "edge-trust:needs-trust:<presented>" or "edge-trust:changed:<pinned>:<presented>".
boost::asio::awaitable<expected<EdgeConnectionInfo, std::string>> connect_to_edge(
    CommandShell& shell, std::string endpoint, std::optional<std::string> anon_key, ConnectTimeouts timeouts = {});

// trust_edge_certificate: pins the certificate the person confirmed, once the server presents
// exactly that one again. Success is the command's null.
boost::asio::awaitable<expected<void, std::string>> trust_edge_certificate(std::string endpoint, std::string fingerprint,
                                                                           TlsConnectTimeouts timeouts = {});

}  // namespace vellmor::edge_trust
