/*
 * Checks a user-supplied SSH target and formats the accepted one for ssh, scp and URLs.
 * validate_remote_target builds the ValidatedTarget that the formatting functions take, and they
 * rely on its host being free of brackets. Addresses are judged by the edge_trust host rule, after
 * being rewritten in canonical form.
 */
#include "vellmor/edge_remote/remote_target.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vellmor/edge_trust/endpoint.hpp"

#include "trim.hpp"

namespace vellmor::edge_remote {
namespace {

using detail::trimmed;


bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A leading '-' is refused because ssh tools would read the word as an option.
bool word_of(std::string_view text, std::size_t max, std::string_view extra) {
  if (text.empty() || text.size() > max || text.front() == '-') return false;
  for (const char c : text) {
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An IP literal as ssh would read it (getaddrinfo takes inet_aton's forms, such as "10.1" or
// "0x0a000001"), written back canonically so the range check sees the address ssh connects to.
std::optional<std::string> ip_literal(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> text{};
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) == 1) {
    return std::string(::inet_ntop(AF_INET, &v4, text.data(), text.size()));
  }
  if (::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) {
    return "[" + std::string(::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size())) + "]";
  }
  return std::nullopt;
}

// A host name gives false without being looked up; only literals are judged here.
bool public_ip_literal(const std::string& host) {
  const auto literal = ip_literal(host);
  if (!literal) return false;
  edge_trust::WebUrl url;
  url.host = *literal;
  return !edge_trust::is_allowed_edge_host(url);
}

}  // namespace

// Checks run in order and the first failure is returned. Host and user are trimmed, but the key
// path is taken as given. "[fd00::1]" is stored as "fd00::1".
expected<ValidatedTarget, std::string> validate_remote_target(const RemoteEdgeTarget& target) {
  std::string_view host = trimmed(target.host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (!word_of(host, 253, ".-:_")) return make_unexpected(std::string(invalid_host_error));
  ValidatedTarget valid{std::string(host), std::string(trimmed(target.user)), target.private_key};
  if (public_ip_literal(valid.host)) return make_unexpected(std::string(public_address_error));
  if (!word_of(valid.user, 64, ".-_")) return make_unexpected(std::string(invalid_user_error));
  struct stat info {};
  // stat follows symbolic links, so a link to a regular key file is accepted.
  if (::stat(valid.private_key.c_str(), &info) != 0) {
    return make_unexpected(
        fmt::format("Could not open SSH private key {}: {}", valid.private_key.string(), std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return make_unexpected(fmt::format("SSH private key is not a file: {}", valid.private_key.string()));
  }
  return valid;
}

std::string ssh_target(const ValidatedTarget& target) { return target.user + "@" + target.host; }

std::string url_host(const ValidatedTarget& target) {
  return target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
}

// scp splits host from path at a colon, so IPv6 needs brackets: "edge@[fd00::1]:up/".
std::string scp_destination(const ValidatedTarget& target, std::string_view remote_dir) {
  return fmt::format("{}@{}:{}/", target.user, url_host(target), remote_dir);
}

}  // namespace vellmor::edge_remote
