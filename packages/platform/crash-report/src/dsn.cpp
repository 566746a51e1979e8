/*
 * Turns DSN text into a Dsn and a Dsn back into the address that envelopes are posted to.
 * parse_dsn cuts the text from left to right into scheme, user info, host, port and path, and
 * returns at the first part that fails, so a text with several errors reports the earliest check.
 * The character tests keep out what would break a URL or a header, which lets envelope_url join
 * the parts without escaping.
 */
#include "vellmor/crash_report/dsn.hpp"

#include <algorithm>
#include <charconv>

namespace vellmor::crash_report {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII without space: what may stand in a URL and in a header value.
bool is_visible(char c) { return c > ' ' && c < 0x7F; }

bool all_of(std::string_view text, bool (*test)(char)) { return std::all_of(text.begin(), text.end(), test); }

// Also not what separates the auth header's pairs.
bool is_key_char(char c) { return is_visible(c) && c != ',' && c != '/' && c != '@' && c != ':'; }

bool is_host_char(char c) { return is_visible(c) && c != '/' && c != '@' && c != '?' && c != '#'; }

bool is_path_char(char c) { return is_visible(c) && c != '?' && c != '#'; }

// Changes ASCII letters only and ignores the locale, so the comparison with "http" and the stored
// host come out the same everywhere.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

std::string_view to_string(DsnError error) {
  switch (error) {
    case DsnError::InvalidScheme:
      return "the DSN's scheme is not http or https";
    case DsnError::MissingPublicKey:
      return "the DSN has no public key";
    case DsnError::InvalidKey:
      return "the DSN's key holds characters a header cannot carry";
    case DsnError::MissingHost:
      return "the DSN has no host";
    case DsnError::InvalidHost:
      return "the DSN's host holds characters a URL cannot carry";
    case DsnError::InvalidPort:
      return "the DSN's port is not a number from 1 to 65535";
    case DsnError::InvalidPath:
      return "the DSN's path holds a query, a fragment or characters a URL cannot carry";
    case DsnError::MissingProjectId:
      return "the DSN has no project id";
    case DsnError::InvalidProjectId:
      return "the DSN's project id is not a number";
  }
  // Reached only for a value that matches no case above.
  return "invalid DSN";
}

expected<Dsn, DsnError> parse_dsn(std::string_view text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return make_unexpected(DsnError::InvalidScheme);
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return make_unexpected(DsnError::InvalidScheme);
  std::string_view rest = text.substr(scheme_end + 3);

  // Without a slash find gives npos, so the minimum takes the whole rest as the authority and
  // leaves the path empty, which is later refused as a missing project id.
  const auto authority_end = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);

  // The last '@' separates the keys from the host. An earlier one stays in the user info, where
  // is_key_char refuses it.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return make_unexpected(DsnError::MissingPublicKey);
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  std::string_view secret;
  if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
    secret = userinfo.substr(colon + 1);
    userinfo = userinfo.substr(0, colon);
    // "key:@host" is refused: a colon promises a secret, while "key@host" simply has none.
    if (secret.empty()) return make_unexpected(DsnError::InvalidKey);
  }
  if (userinfo.empty()) return make_unexpected(DsnError::MissingPublicKey);
  if (!all_of(userinfo, is_key_char) || !all_of(secret, is_key_char)) return make_unexpected(DsnError::InvalidKey);

  // "[::1]:9000": the port follows the bracket; "host:9000": the last colon.
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return make_unexpected(DsnError::InvalidHost);
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_unexpected(DsnError::InvalidPort);
      port = after.substr(1);
      if (port.empty()) return make_unexpected(DsnError::InvalidPort);
    }
    // "[]" has brackets but no address between them.
    if (host.size() <= 2) return make_unexpected(DsnError::MissingHost);
  } else if (const auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (port.empty()) return make_unexpected(DsnError::InvalidPort);
  }
  if (host.empty()) return make_unexpected(DsnError::MissingHost);
  if (!all_of(host, is_host_char)) return make_unexpected(DsnError::InvalidHost);
  if (!port.empty()) {
    unsigned value = 0;
    // from_chars stops at the first character that is no digit, so "80x" leaves end short of the
    // text's end. A number too large for unsigned sets ec, and 70000 fails the upper bound.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || !all_of(port, is_digit) || value == 0 ||
        value > 65535) {
      return make_unexpected(DsnError::InvalidPort);
    }
    dsn.port = static_cast<std::uint16_t>(value);
  }
  dsn.host = lower(host);

  if (path.empty() || path == "/") return make_unexpected(DsnError::MissingProjectId);
  path.remove_prefix(1);
  if (!all_of(path, is_path_char)) return make_unexpected(DsnError::InvalidPath);
  // The last segment is the project id and what precedes it is the prefix: "sub/42" has its last
  // slash at 3, giving project "42" and path "sub/". For "42" alone the path stays empty, and
  // "42/" has no project id.
  const auto last_slash = path.rfind('/');
  std::string_view project = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  if (project.empty()) return make_unexpected(DsnError::MissingProjectId);
  if (!all_of(project, is_digit)) return make_unexpected(DsnError::InvalidProjectId);
  dsn.path = last_slash == std::string_view::npos ? std::string() : std::string(path.substr(0, last_slash + 1));
  // Empty segments are refused: "/a//1" leaves "a//" here and "//1" leaves "/".
  if (dsn.path.find("//") != std::string::npos || dsn.path.starts_with('/')) {
    return make_unexpected(DsnError::InvalidPath);
  }
  dsn.project_id = std::string(project);
  dsn.public_key = std::string(userinfo);
  dsn.secret_key = std::string(secret);
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  url += "/" + path + "api/" + project_id + "/envelope/";
  return url;
}

}  // namespace vellmor::crash_report
