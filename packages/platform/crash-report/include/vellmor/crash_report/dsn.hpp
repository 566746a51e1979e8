#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"

namespace vellmor::crash_report {

// A crash-report project address: {scheme}://{public_key}[:{secret}]@{host}[:{port}]/{path/}{project_id}.
// The keys are credentials: they go into the request's auth header and nowhere else (no log line,
// no error text).
struct Dsn {
  std::string scheme;  // "http" or "https", lower case
  std::string public_key;
  std::string secret_key;  // empty when the address has none
  std::string host;        // as written, brackets of an IPv6 literal included
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "a/b/": the segments before the project id, each followed by '/'
  std::string project_id;

  // {scheme}://{host}[:{port}]/{path}api/{project_id}/envelope/
  std::string envelope_url() const;
};

enum class DsnError : std::uint8_t {
  InvalidScheme,     // not http:// or https://
  MissingPublicKey,  // no user-info, or an empty key
  InvalidKey,        // a key with characters a header cannot carry
  MissingHost,
  InvalidHost,  // white space, control characters or an unclosed IPv6 bracket
  InvalidPort,
  InvalidPath,  // query, fragment, white space or control characters
  MissingProjectId,
  InvalidProjectId,  // not decimal digits
};

// The display text; never quotes the address.
std::string_view to_string(DsnError error);

expected<Dsn, DsnError> parse_dsn(std::string_view text);

}  // namespace vellmor::crash_report
