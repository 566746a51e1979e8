#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellmor::edge_trust {

// An absolute URL parsed by the WHATWG URL Standard. The special schemes (http, https, ws, wss,
// ftp) are parsed whole; any other scheme is kept opaque (only its scheme is read), which is all
// the Edge policy needs to refuse it.
struct WebUrl {
  std::string scheme;    // lower case
  bool special = false;  // http, https, ws, wss or ftp
  std::string username;  // percent-encoded as the standard serializes it
  std::string password;
  std::string host;                    // serialized: ASCII domain, dotted IPv4, or "[v6]"; empty when opaque
  std::optional<std::uint16_t> port;   // none when absent or the scheme's default
  std::string path;                    // serialized, "/" at least for a special URL
  std::optional<std::string> query;    // without "?"; present even when empty
  std::optional<std::string> fragment; // without "#"
  std::string opaque;                  // everything after "scheme:" of a non-special URL

  // The href.
  std::string serialize() const;
  // "scheme://host[:port]" for a special scheme but file, else "null".
  std::string origin() const;

  friend bool operator==(const WebUrl&, const WebUrl&) = default;
};

// The scheme's default port: 80 (http, ws), 443 (https, wss), 21 (ftp); none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` as an absolute URL without a base; none on a parse failure.
std::optional<WebUrl> parse_web_url(std::string_view input);

}  // namespace vellmor::edge_trust
