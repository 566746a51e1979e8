#pragma once

// Which addresses the main window's web view may load, and the web view's content-security
// policy. Pure functions: the shell calls allow_navigation for each navigation it is asked to
// decide, on the GUI thread, and opens the address in the system opener when told to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmor::desktop {

// An origin: scheme, host and port (none: the scheme's default, or a scheme without ports).
struct WebOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

// Settings of the build: the asset origins, the external hosts and the policy's hosts.
struct NavigationSettings {
  // The origin the shell serves the embedded page from (its custom scheme at host "localhost").
  WebOrigin asset_origin;
  // The same bundle as the shell serves it over http or https, when it does.
  std::optional<WebOrigin> asset_http_origin;
  std::vector<std::string> exact_hosts;  // compared first, in order
  std::string host_suffix;               // with its leading dot
  // For the content-security policy.
  std::string font_style_host;
  std::string font_file_host;
  std::vector<std::string> font_image_domains;
  std::string payment_domain;
  std::string hosting_domain;    // the suffix without its dot
  std::string database_domain;   // the development policy only
};

// The build's own settings.
const NavigationSettings& built_navigation_settings();

// A parsed address as the shell hands it over: scheme and the host of an http(s) address in
// lower case.
struct NavigationTarget {
  std::string url;  // the whole address text
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // as written; none for the scheme's default
};

// The address as the shell hands it over (WebKit's normalised form): scheme, and for an address
// with an authority its host (user info dropped, IPv6 brackets kept) and written port.
NavigationTarget navigation_target(std::string_view url);

struct NavigationDecision {
  bool allow = false;
  bool open_externally = false;  // hand `url` to the system opener (only when refused)
  friend bool operator==(const NavigationDecision&, const NavigationDecision&) = default;
};

NavigationDecision allow_navigation(const NavigationTarget& target,
                                    const NavigationSettings& settings = built_navigation_settings());
bool is_allowed_external_host(std::string_view host, const NavigationSettings& settings = built_navigation_settings());

// True only for an address at the asset origin, scheme, host and port compared: the command
// bridge answers the top frame only while it shows such an address.
bool is_asset_origin(const NavigationTarget& target, const NavigationSettings& settings = built_navigation_settings());

std::string content_security_policy(bool development = false,
                                    const NavigationSettings& settings = built_navigation_settings());

}  // namespace vellmor::desktop
