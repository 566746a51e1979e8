#include "vellmor/redis/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include <fmt/format.h>

namespace vellmor::redis {
namespace {

expected<ConnectionInfo, Error> refuse(std::string detail) {
  return make_unexpected(Error{ErrorKind::InvalidUrl, std::move(detail)});
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string ConnectionInfo::redacted() const {
  const bool has_userinfo = password.has_value() || !username.empty();
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("redis://{}{}{}{}:{}/{}", has_userinfo ? "***@" : "", v6 ? "[" : "", host, v6 ? "]" : "", port,
                     db);
}

expected<ConnectionInfo, Error> parse_url(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return refuse("contains white space or control characters");
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return refuse("missing redis:// scheme");
  const std::string scheme = lower(url.substr(0, scheme_end));
  if (scheme == "rediss") return refuse("TLS (rediss://) is not supported");
  if (scheme == "unix" || scheme == "redis+unix") return refuse("Unix socket URLs are not supported");
  if (scheme != "redis") return refuse("unsupported scheme");

  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find('#') != std::string_view::npos) return refuse("fragments are not supported");
  if (rest.find('?') != std::string_view::npos) return refuse("query parameters are not supported");

  const auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);

  ConnectionInfo info;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return refuse("malformed percent-encoding in user-info");
    info.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto secret = percent_decode(userinfo.substr(colon + 1));
      if (!secret) return refuse("malformed percent-encoding in user-info");
      if (!secret->empty()) info.password = std::move(*secret);
    }
  }

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse("unterminated IPv6 address");
    const std::string address(authority.substr(1, close - 1));
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return refuse("invalid IPv6 address");
    info.host = lower(address);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse("invalid host");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = authority.rfind(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return refuse("missing host");
    for (const char c : host) {
      if (!is_host_char(c)) return refuse("invalid host");
    }
    info.host = lower(host);
  }
  if (has_port) {
    const auto port = parse_decimal<std::uint32_t>(port_text);
    if (!port || *port == 0 || *port > 65535) return refuse("invalid port");
    info.port = static_cast<std::uint16_t>(*port);
  }

  if (path.size() > 1) {
    const auto db = parse_decimal<std::uint32_t>(path.substr(1));
    if (!db || *db > 0x7fffffffU) return refuse("invalid database number");
    info.db = *db;
  }
  return info;
}

}  // namespace vellmor::redis
