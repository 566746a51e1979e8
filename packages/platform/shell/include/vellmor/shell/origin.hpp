#pragma once

#include <string_view>

namespace vellmor::shell {

// The application's own scheme and origin, under which the front end is served.
inline constexpr std::string_view asset_scheme = "vellmor";
inline constexpr std::string_view asset_origin = "vellmor://localhost";

// True when the address is a page of the asset origin: "vellmor://localhost/" followed by any
// path. WebKit hands addresses over normalised (lower-case scheme and host), so anything else,
// another host, a port, user info or another letter case, is foreign.
bool is_asset_uri(std::string_view uri);

enum class Navigation { Allow, Refuse, OpenExternally };

// The shell's rule when the application sets no navigation hook: the asset origin and the
// page's own about:, data: and blob: content load; everything else is refused.
Navigation default_navigation(std::string_view uri);

// Schemes the system opener takes: http, https, mailto, tel.
bool openable_externally(std::string_view uri);

// The event name rule of App::emit() and App::listen(): letters, digits, "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// The lower-case scheme of an address ("https", "mailto"), empty when it has none.
std::string_view uri_scheme(std::string_view uri);

}  // namespace vellmor::shell
