#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_trust/verifier.hpp"
#include "vellmor/edge_trust/web_url.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::edge_trust {

// The options of every client towards an Edge Server: connect time-out 3 s, the given
// whole-request time-out and answer limit, no redirects and no proxy (which would see the keys
// and tokens the requests carry). A 2xx answer past the limit fails the request with the TooLarge
// kind; an error answer's body is cut at it, so that its status is what the caller sees.
http::ClientOptions edge_client_options(std::chrono::seconds request_timeout, std::size_t max_response_bytes);

// An HTTP client on the verifier's TLS configuration and the options above. "Cannot initialize
// Edge TLS" when OpenSSL refuses the configuration, "Cannot initialize the Edge client" when the
// client cannot be made.
expected<std::shared_ptr<http::HttpClient>, std::string> http_client_with_tls_config(
    std::shared_ptr<const EdgeCertVerifier> verifier, std::chrono::seconds request_timeout,
    std::size_t max_response_bytes = 64 * 1024 * 1024);

// A client that accepts only the certificate with this fingerprint.
expected<std::shared_ptr<http::HttpClient>, std::string> build_pinned_edge_client(
    const std::string& fingerprint, std::chrono::seconds request_timeout,
    std::size_t max_response_bytes = 64 * 1024 * 1024);

// "404 Not Found": the code and its standard phrase (the code alone when it has none), whatever
// phrase the server's status line carried.
std::string status_with_reason(unsigned status);

// An open TLS connection to an Edge Server.
class EdgeTlsConnection {
 public:
  struct Impl;
  EdgeTlsConnection();
  explicit EdgeTlsConnection(std::unique_ptr<Impl> impl);
  EdgeTlsConnection(EdgeTlsConnection&&) noexcept;
  EdgeTlsConnection& operator=(EdgeTlsConnection&&) noexcept;
  ~EdgeTlsConnection();

  // Closes the socket without sending application data.
  void close();
  // The stream and its TLS context, for a protocol of this package on top (null once moved).
  Impl* impl();

 private:
  std::unique_ptr<Impl> impl_;
};

// Deadlines of a bare TLS connection.
struct TlsConnectTimeouts {
  std::chrono::milliseconds connect{3000};  // resolution and TCP connect together
  std::chrono::milliseconds handshake{5000};
};

// TCP to the URL's host and port (the scheme's default, else 443), then the TLS handshake with
// the verifier. Errors: "Edge URL has no host", "Cannot reach the Edge: {}", "Edge connection
// timed out", "Edge host name is not valid", "Edge TLS handshake failed: {}", "Edge TLS handshake
// timed out".
boost::asio::awaitable<expected<EdgeTlsConnection, std::string>> pinned_tls_connect(
    const WebUrl& url, std::shared_ptr<const EdgeCertVerifier> verifier, TlsConnectTimeouts timeouts = {});

// The fingerprint of the certificate the server presents; the connection is closed at once.
// "The Edge presented no certificate" besides the texts of pinned_tls_connect.
boost::asio::awaitable<expected<std::string, std::string>> probe_edge_certificate(const WebUrl& url,
                                                                                   TlsConnectTimeouts timeouts = {});

}  // namespace vellmor::edge_trust
