/*
 * Parses http, https, ws, wss and ftp URLs into normalized parts and writes them back as text;
 * other schemes keep their remainder as opaque text. The input is cleaned first, then cut into
 * scheme, authority and the rest; the authority yields credentials, host and port, the rest yields
 * path, query and fragment. Those text parts are percent-encoded while parsing, so serialize and
 * origin just join the stored fields.
 */
#include "vellmor/edge_trust/web_url.hpp"

#include "ascii.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "host_parser.hpp"

namespace vellmor::edge_trust {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The standard's percent-encode sets, as the extra ASCII bytes each encodes beyond C0 controls,
// DEL and everything above ASCII.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?`{}^";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

// No set contains '%', so an existing "%20" passes through unchanged instead of becoming "%2520".
// Bytes above ASCII are encoded singly: "é" in UTF-8 gives "%C3%A9".
void percent_encode_into(std::string& out, std::string_view text, std::string_view set) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || set.find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
}

std::string percent_encoded(std::string_view text, std::string_view set) {
  std::string out;
  percent_encode_into(out, text, set);
  return out;
}

// Without the cast, bytes above ASCII would be negative where char is signed and would count as
// spaces.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_single_dot(std::string_view s) { return s == "." || detail::iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || detail::iequals_ascii(s, ".%2e") || detail::iequals_ascii(s, "%2e.") || detail::iequals_ascii(s, "%2e%2e");
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The path of a special URL from the text after its authority, up to "?" or "#".
std::string parse_special_path(std::string_view text) {
  std::vector<std::string> segments;
  // One leading separator goes, or "/a" would start with an empty segment and come out as "//a".
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  for (;;) {
    const auto end = text.find_first_of("/\\");
    const std::string_view raw = text.substr(0, end);
    const bool last = end == std::string_view::npos;
    // A dot segment at the end leaves an empty segment, which keeps the trailing slash: "/a/b/.."
    // pops "b", adds "" and gives "/a/". At the root there is nothing to pop, so "/../a" gives
    // "/a".
    if (is_double_dot(raw)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(raw)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encoded(raw, kPathSet));
    }
    if (last) break;
    text.remove_prefix(end + 1);
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path.empty() ? std::string("/") : path;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<WebUrl> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and line break.
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  if (input.empty() || !is_alpha(input.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                   input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  // A host and port without a scheme pass this check: "localhost:80" becomes the scheme
  // "localhost" with the opaque text "80".
  if (colon == input.size() || input[colon] != ':') return std::nullopt;

  WebUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += detail::ascii_lower(input[i]);
  // A view into input, which must stay unchanged from here on; the fields of url hold their own
  // copies.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (!is_special_scheme(url.scheme)) {
    // Not parsed further: nothing but http and https may be an Edge endpoint.
    url.opaque = std::string(rest);
    return url;
  }
  url.special = true;

  // Without a base, any run of slashes or backslashes leads to the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = rest.substr(authority_end);

  // The last '@' ends the credentials, while the first ':' inside them starts the password.
  // "a@b:c:d@host" gives the user "a%40b", the password "c%3Ad" and the host "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto password_at = userinfo.find(':');
    url.username = percent_encoded(userinfo.substr(0, password_at), kUserinfoSet);
    if (password_at != std::string_view::npos) {
      url.password = percent_encoded(userinfo.substr(password_at + 1), kUserinfoSet);
    }
    authority.remove_prefix(at + 1);
  }

  // Colons within brackets belong to an IPv6 address: in "[::1]:8443" the port colon is the one at
  // index 5.
  bool in_brackets = false;
  std::size_t port_colon = std::string_view::npos;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return std::nullopt;
  if (port_colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      std::uint64_t port = 0;
      for (const char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long run of digits cannot overflow the number.
        if (port > 65535) return std::nullopt;
      }
      if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = detail::parse_special_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);

  const auto query_at = after.find('?');
  const auto fragment_at = after.find('#');
  // npos is the largest value, so min picks whichever delimiter comes first, or npos if both are
  // absent.
  const auto path_end = std::min(query_at, fragment_at);
  url.path = parse_special_path(after.substr(0, path_end == std::string_view::npos ? after.size() : path_end));
  // A '?' behind the '#' is part of the fragment: "#a?b" has no query. A bare '?' sets an empty
  // query, which serialize writes back as "?".
  if (query_at != std::string_view::npos && query_at < fragment_at) {
    const auto query_end = fragment_at == std::string_view::npos ? after.size() : fragment_at;
    url.query = percent_encoded(after.substr(query_at + 1, query_end - query_at - 1), kSpecialQuerySet);
  }
  if (fragment_at != std::string_view::npos) url.fragment = percent_encoded(after.substr(fragment_at + 1), kFragmentSet);
  return url;
}

std::string WebUrl::serialize() const {
  if (!special) return scheme + ":" + opaque;
  std::string out = scheme + "://";
  // A password without a user name still needs the separator, giving ":secret@".
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Leaves out credentials, path, query and fragment. Non-special schemes all yield the text "null",
// so two such origins comparing equal says nothing about their URLs.
std::string WebUrl::origin() const {
  if (!special) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

}  // namespace vellmor::edge_trust
