/*
 * Builds HTTP clients and raw TLS connections that judge an Edge Server by an EdgeCertVerifier.
 * The verifier configures the OpenSSL context and records the certificate presented in a
 * handshake, which lets a failure name a pin mismatch as its cause. pinned_tls_connect goes
 * through name look-up, TCP connect and handshake in that order, with one time limit for the first
 * two and another for the third. probe_edge_certificate runs the same path without a pin in order
 * to learn a fingerprint.
 */
#include "vellmor/edge_trust/pinned_client.hpp"

#include "ascii.hpp"
#include "name_lookup.hpp"
#include "tls_connection.hpp"

#include <arpa/inet.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::edge_trust {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The 16 bytes hold an IPv6 address, the larger of the two results. The host must come without
// brackets, which inet_pton does not accept.
bool is_ip_address(const std::string& host) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// A name a TLS client may send for server-name indication.
bool is_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked like the others. At a dot or the
  // end, `label` is the length of the label just finished: for "a-.b" at i = 2 it is 2, host[1] is
  // '-' and the name is refused. The test for an empty label comes first, which keeps host[i - 1]
  // from being read at i = 0.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

}  // namespace

// Shared by the pinned and the ordinary client, so both connect directly, without a proxy, and
// return a redirect as an answer instead of following it to another host.
http::ClientOptions edge_client_options(std::chrono::seconds request_timeout, std::size_t max_response_bytes) {
  http::ClientOptions options;
  options.connect_timeout = 3s;
  options.request_timeout = request_timeout;
  options.follow_redirects = false;
  options.use_proxy = false;
  options.max_response_bytes = max_response_bytes;
  // The status decides before the size: an error answer's long body is cut, not a failure.
  options.cut_long_error_bodies = true;
  return options;
}

// The verifier has to be fresh for each client, or at least not shared with unrelated connections,
// if presented() is to speak about this client's handshakes.
expected<std::shared_ptr<http::HttpClient>, std::string> http_client_with_tls_config(
    std::shared_ptr<const EdgeCertVerifier> verifier, std::chrono::seconds request_timeout,
    std::size_t max_response_bytes) {
  {
    // OpenSSL's answer to the configuration, once, before any connection needs it.
    std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> probe(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free);
    if (!probe || !verifier->configure(probe.get())) return make_unexpected(std::string("Cannot initialize Edge TLS"));
  }
  http::ClientOptions options = edge_client_options(request_timeout, max_response_bytes);
  // Both callbacks hold the verifier by shared_ptr, so it lives as long as the client that may
  // call them.
  options.tls_context_setup = [verifier](void* ctx) { return verifier->configure(ctx); };
  // The library can only say that the certificate was rejected, not that it missed the pin.
  options.tls_refusal_reason = [verifier] {
    // An empty text means that the refusal had some cause other than the pin.
    return verifier->presented()->mismatched() ? std::string("edge certificate does not match the pin") : std::string();
  };
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return make_unexpected(std::string("Cannot initialize the Edge client"));
  return std::make_shared<http::HttpClient>(std::move(*client));
}

expected<std::shared_ptr<http::HttpClient>, std::string> build_pinned_edge_client(const std::string& fingerprint,
                                                                                  std::chrono::seconds request_timeout,
                                                                                  std::size_t max_response_bytes) {
  return http_client_with_tls_config(new_pinning_verifier(fingerprint).verifier, request_timeout, max_response_bytes);
}

// Gives "404 Not Found" where a standard phrase exists and the bare number otherwise.
std::string status_with_reason(unsigned status) {
  const auto phrase = http::standard_reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}

// The special members are defined here, where Impl is a complete type, as the deleter of
// unique_ptr requires.
EdgeTlsConnection::EdgeTlsConnection() = default;
EdgeTlsConnection::EdgeTlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EdgeTlsConnection::EdgeTlsConnection(EdgeTlsConnection&&) noexcept = default;
EdgeTlsConnection& EdgeTlsConnection::operator=(EdgeTlsConnection&&) noexcept = default;
EdgeTlsConnection::~EdgeTlsConnection() = default;

// Null for a default-constructed or moved-from connection.
EdgeTlsConnection::Impl* EdgeTlsConnection::impl() { return impl_.get(); }

// Closes the socket at once, without a TLS shutdown exchange. An empty or moved-from connection is
// left alone, and an error from closing is dropped.
void EdgeTlsConnection::close() {
  if (!impl_ || !impl_->stream) return;
  boost::system::error_code ignored;
  impl_->stream->lowest_layer().close(ignored);
}

asio::awaitable<expected<EdgeTlsConnection, std::string>> pinned_tls_connect(
    const WebUrl& url, std::shared_ptr<const EdgeCertVerifier> verifier, TlsConnectTimeouts timeouts) {
  if (url.host.empty()) co_return make_unexpected(std::string("Edge URL has no host"));
  const std::string host = detail::unbracketed(url.host);
  // An explicit port wins, then the default of the scheme, then 443.
  const std::uint16_t port = url.port ? *url.port : default_port(url.scheme).value_or(443);

  const auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_unique<EdgeTlsConnection::Impl>(verifier);
  // Must come before the stream is made: an SSL object takes its settings from the context at
  // creation, so later changes would not reach it.
  if (!verifier->configure(impl->context.native_handle())) {
    co_return make_unexpected(std::string("Cannot initialize Edge TLS"));
  }
  impl->stream.emplace(executor, impl->context);

  // The name look-up and the connect share one deadline; the last connect error is the one reported.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.connect;
  // The look-up may use the whole limit, but the connect gets only what is left: with a limit of 3
  // s, a look-up of 1 s leaves 2 s.
  const auto found = co_await detail::look_up_within(host, port, timeouts.connect);
  if (!found) co_return make_unexpected(std::string("Edge connection timed out"));
  if (!*found) co_return make_unexpected("Cannot reach the Edge: " + found->error());
  if ((*found)->empty()) co_return make_unexpected(std::string("Cannot reach the Edge: could not resolve to any address"));
  auto& socket = impl->stream->next_layer();
  // The last error's text, empty once connected.
  auto reach = [&]() -> asio::awaitable<std::string> {
    boost::system::error_code ec;
    // Tries the resolved endpoints in order until one connects.
    co_await asio::async_connect(socket, **found, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? ec.message() : std::string();
  };
  const auto reached = co_await runtime::with_deadline(reach(), deadline);
  if (!reached) co_return make_unexpected(std::string("Edge connection timed out"));
  if (!reached->empty()) co_return make_unexpected("Cannot reach the Edge: " + *reached);

  // Server-name indication carries host names, not address literals, so an IP host skips both the
  // name check and the extension. It has to be set before the handshake, whose first message
  // carries it.
  if (!is_ip_address(host)) {
    if (!is_dns_name(host)) co_return make_unexpected(std::string("Edge host name is not valid"));
    ::SSL_set_tlsext_host_name(impl->stream->native_handle(), host.c_str());
  }
  auto handshake = [&]() -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code ec;
    co_await impl->stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  const auto shaken = co_await runtime::with_timeout(handshake(), timeouts.handshake);
  if (!shaken) co_return make_unexpected(std::string("Edge TLS handshake timed out"));
  if (*shaken) {
    std::string cause = shaken->message();
    // OpenSSL's own text stays in brackets, since by itself it does not mention the pin.
    if (verifier->presented()->mismatched()) cause = "edge certificate does not match the pin (" + cause + ")";
    co_return make_unexpected("Edge TLS handshake failed: " + cause);
  }
  co_return EdgeTlsConnection(std::move(impl));
}

asio::awaitable<expected<std::string, std::string>> probe_edge_certificate(const WebUrl& url,
                                                                            TlsConnectTimeouts timeouts) {
  // With no pin there is nothing to compare, and the verifier only serves to record what was
  // presented.
  auto made = new_pinning_verifier(std::nullopt);
  auto connection = co_await pinned_tls_connect(url, made.verifier, timeouts);
  if (!connection) co_return make_unexpected(std::move(connection.error()));
  connection->close();
  auto fingerprint = made.presented->fingerprint();
  // A completed handshake does not by itself yield a fingerprint, so its absence is an error of
  // its own.
  if (!fingerprint) co_return make_unexpected(std::string("The Edge presented no certificate"));
  co_return std::move(*fingerprint);
}

}  // namespace vellmor::edge_trust
