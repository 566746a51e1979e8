#include "vellmor/edge_trust/local_identity.hpp"

#include "ascii.hpp"
#include "name_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_install/env_file.hpp"
#include "vellmor/edge_trust/fingerprint.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::edge_trust {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr std::size_t kIdentityLimit = 16384;
constexpr std::uint16_t kDefaultHttpsPort = 8443;
constexpr std::size_t kCertificateLimit = 1024 * 1024;

bool holds_compose_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "docker-compose.yml", ec);
}

// Every address the name resolves to, within the limit; none on failure or time-out.
asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_all(const std::string& host, std::uint16_t port,
                                                                          std::chrono::milliseconds limit) {
  // Both levels must hold a value; an empty one at either level gives none, while a lookup without
  // addresses gives an empty list.
  const auto found = co_await detail::look_up_within(host, port, limit);
  if (!found || !*found) co_return std::nullopt;
  std::vector<asio::ip::address> addresses;
  for (const auto& endpoint : **found) addresses.push_back(endpoint.address());
  co_return addresses;
}

}  // namespace

// The first candidate that holds a docker-compose.yml wins: the folder from the environment, then
// the fixed one, then the local compose folder. A configured folder without that file is passed
// over and the search goes on.
std::optional<fs::path> find_local_edge_dir() {
  std::vector<fs::path> candidates;
  if (const char* configured = std::getenv("VELLMOR_EDGE_DIR"); configured != nullptr && *configured != '\0') {
    candidates.emplace_back(configured);
  }
  candidates.emplace_back("/opt/vellmor-edge");
  if (auto compose = edge_install::local_compose_dir()) candidates.push_back(std::move(*compose));
  for (const auto& candidate : candidates) {
    if (holds_compose_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Reads HTTPS_PORT from the text of an env file and falls back to 8443 for a missing or unusable
// value. "+9443" gives 9443, while "0", "70000" and "84x" give the default.
std::uint16_t https_port_of_env(std::string_view env_text) {
  const auto env = edge_install::parse_env_file(env_text);
  const auto found = env.find("HTTPS_PORT");
  if (found == env.end()) return kDefaultHttpsPort;
  std::string_view digits = found->second;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Five digits at most also keep std::stoul from throwing on the next step.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return kDefaultHttpsPort;
  }
  const unsigned long port = std::stoul(std::string(digits));
  if (port == 0 || port > 65535) return kDefaultHttpsPort;
  return static_cast<std::uint16_t>(port);
}

// None means no install was found. An install whose .env cannot be read still gives the default
// port.
std::optional<std::uint16_t> read_local_edge_https_port() {
  const auto dir = find_local_edge_dir();
  if (!dir) return std::nullopt;
  auto text = files::read_file(*dir / ".env", 1024 * 1024, files::Links::Follow);
  if (!text) return kDefaultHttpsPort;
  return https_port_of_env(*text);
}

// Tells whether an address belongs to this computer by trying to bind a UDP socket to it. Nothing
// is sent, and port 0 lets the system pick a free port, so a running service is not in the way.
bool is_local_machine_address(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    // The unspecified address can be bound on any machine, so it has to be refused before the bind
    // is tried.
    if (v6.is_unspecified() || v6.is_multicast()) return false;
    if (v6.is_loopback()) return true;
  } else {
    const auto v4 = address.to_v4();
    if (v4.to_bytes()[0] == 127) return true;
    if (v4.is_unspecified() || v4.is_multicast()) return false;
  }
  // Only an address of this computer can be bound.
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code ec;
  socket.open(address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return false;
  socket.bind(asio::ip::udp::endpoint(address, 0), ec);
  return !ec;
}

expected<std::string, std::string> local_edge_certificate_fingerprint(const fs::path& edge_dir) {
  // Anyone else who could write it could have the desktop pin their certificate. Checked on the
  // descriptor that is read: a file put in its place after the check is never read.
  const auto owners_only = [](const struct stat& status) {
    // Owned by root or by the effective user, and not writable by group or others: mode 0644
    // passes, 0664 does not.
    return (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & 022) == 0;
  };
  auto text = files::read_file(edge_dir / local_edge_certificate_file, kCertificateLimit, files::Links::Refuse,
                               owners_only);
  if (!text) return make_unexpected(text.error().to_string());
  std::unique_ptr<BIO, decltype(&::BIO_free)> bio(::BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                 &::BIO_free);
  // Reads the first certificate in the file. A null here covers both a failed buffer and text that
  // is not PEM.
  std::unique_ptr<X509, decltype(&::X509_free)> cert(
      bio ? ::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &::X509_free);
  if (!cert) return make_unexpected(std::string("no PEM certificate"));
  // The first call only measures the encoding. The second one writes it and moves its pointer
  // forward, so it gets the copy in out and der keeps its start.
  const int length = ::i2d_X509(cert.get(), nullptr);
  if (length <= 0) return make_unexpected(std::string("no PEM certificate"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  ::i2d_X509(cert.get(), &out);
  return certificate_fingerprint(der);
}

asio::awaitable<expected<std::string, std::string>> fetch_local_edge_identity(std::uint16_t port,
                                                                               LocalIdentityTimeouts timeouts) {
  // No fingerprint is expected yet, so the verifier gets no pin and the comparison at the end has
  // to do that work.
  auto made = new_pinning_verifier(std::nullopt);
  auto client = http_client_with_tls_config(made.verifier, timeouts.request, kIdentityLimit);
  if (!client) co_return make_unexpected(std::move(client.error()));
  http::ClientRequest request;
  request.url = fmt::format("https://127.0.0.1:{}/cloud-link/v1/edge-identity", port);
  auto answer = co_await (*client)->request(std::move(request));
  if (!answer) {
    if (answer.error().kind == http::ClientError::Kind::TooLarge) {
      co_return make_unexpected(std::string("Local Edge identity is too large"));
    }
    co_return make_unexpected("Local Edge identity is unavailable: " + answer.error().text);
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return make_unexpected("Local Edge identity returned " + status_with_reason(answer->status));
  }
  auto parsed = json::parse_strict(answer->body);
  if (!parsed || !parsed->is_object() || !parsed->contains("fingerprint") || !(*parsed)["fingerprint"].is_string()) {
    co_return make_unexpected(std::string("Local Edge identity is not valid"));
  }
  const auto named = normalize_fingerprint((*parsed)["fingerprint"].get<std::string>());
  if (!named) co_return make_unexpected(std::string("Local Edge identity has no valid fingerprint"));
  // The presented certificate is known only after the request has connected, so it is read here
  // and not earlier.
  const auto presented = made.presented->fingerprint();
  if (!presented) co_return make_unexpected(std::string("Local Edge presented no certificate"));
  if (*presented != *named) co_return make_unexpected(std::string("Local Edge identity does not match its certificate"));
  co_return *named;
}

asio::awaitable<std::optional<std::string>> match_local_edge_identity(const WebUrl& endpoint,
                                                                     LocalIdentityTimeouts timeouts) {
  const auto edge_dir = find_local_edge_dir();
  if (!edge_dir) co_return std::nullopt;
  const auto port = read_local_edge_https_port();
  if (!port || endpoint.host.empty()) co_return std::nullopt;
  const std::string host = detail::unbracketed(endpoint.host);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    // A literal address of another machine ends the check before any connection is made.
    if (!is_local_machine_address(literal)) co_return std::nullopt;
  } else if (!detail::iequals_ascii(host, "localhost")) {
    // Without an explicit port the scheme's default is used, and 443 if the scheme has none.
    const std::uint16_t endpoint_port = endpoint.port ? *endpoint.port : default_port(endpoint.scheme).value_or(443);
    const auto addresses = co_await resolve_all(host, endpoint_port, timeouts.resolve);
    if (!addresses || addresses->empty()) co_return std::nullopt;
    for (const auto& address : *addresses) {
      // One address elsewhere is enough to refuse, because a later connection to the name could
      // end up there.
      if (!is_local_machine_address(address)) co_return std::nullopt;
    }
  }
  const auto identity = co_await fetch_local_edge_identity(*port, timeouts);
  if (!identity) co_return std::nullopt;
  const auto installed = local_edge_certificate_fingerprint(*edge_dir);
  if (!installed || *installed != *identity) co_return std::nullopt;
  // The endpoint is probed last, after the local answer and the installed file agree, so a failed
  // local check costs no connection to it.
  const auto presented = co_await probe_edge_certificate(endpoint, timeouts.probe);
  if (!presented || !is_fingerprint(*presented) || *presented != *identity) co_return std::nullopt;
  co_return *presented;
}

}  // namespace vellmor::edge_trust
