/*
 * Decides which pages the web view may load and builds the content security policy for its own
 * pages. navigation_target splits a URL into scheme, host and port, and allow_navigation compares
 * those parts with the NavigationSettings. The parser reports no errors: it stops at the first
 * malformed part and leaves the host unset, and the origin and host checks need a host, so such a
 * target matches none of them. The settings are built once and feed both the decision and the
 * policy.
 */
#include "vellmor/desktop/navigation_guard.hpp"

#include <fmt/format.h>

namespace vellmor::desktop {
namespace {

#ifndef VELLMOR_DESKTOP_ASSET_SCHEME
#define VELLMOR_DESKTOP_ASSET_SCHEME "vellmor"
#endif
#ifndef VELLMOR_DESKTOP_PAYMENT_HOSTS
// A list of quoted names and not one string, as it is pasted between the braces of exact_hosts; a
// value set by the build needs the same form.
#define VELLMOR_DESKTOP_PAYMENT_HOSTS "js.stripe.com", "checkout.stripe.com", "billing.stripe.com", "hooks.stripe.com"
#endif
#ifndef VELLMOR_DESKTOP_PAYMENT_DOMAIN
#define VELLMOR_DESKTOP_PAYMENT_DOMAIN "stripe.com"
#endif
#ifndef VELLMOR_DESKTOP_HOSTING_DOMAIN
#define VELLMOR_DESKTOP_HOSTING_DOMAIN "firebaseapp.com"
#endif

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// Two ports are the same when both name the scheme's default or the same number.
bool same_port(std::string_view scheme, std::optional<std::uint16_t> a, std::optional<std::uint16_t> b) {
  // With https, no port and 443 are the same, while no port and 8443 are not. A scheme without a
  // default has an empty fallback, so there a missing port equals only a missing port.
  const auto fallback = default_port(scheme);
  return a.has_value() ? (b.has_value() ? *a == *b : a == fallback) : (!b.has_value() || b == fallback);
}

bool at_origin(const NavigationTarget& target, const WebOrigin& origin) {
  // The target's scheme and host are already in lower case and the origin's are compared as given,
  // so an origin must be written in lower case.
  return target.scheme == origin.scheme && target.host && *target.host == origin.host &&
         same_port(origin.scheme, target.port, origin.port);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Digits, "+", "-" and "." count only after the first character, which must be a letter.
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

NavigationTarget navigation_target(std::string_view url) {
  NavigationTarget target;
  target.url = std::string(url);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return target;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(url[i], i == 0)) return target;
  }
  target.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return target;
  // Ends at the first "/", "?" or "#". For "//host:8080/x" the slash is at 11, so 9 characters
  // from position 2 give "host:8080". When none is found the count is very large and substr takes
  // the rest.
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // What stands before the last "@" is user information and not the host: "name@host" is judged as
  // "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket. The host keeps its brackets.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return target;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return target;
      port = authority.substr(close + 2);
    }
  } else if (const auto sep = authority.find(':'); sep != std::string_view::npos) {
    host = authority.substr(0, sep);
    port = authority.substr(sep + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      // The limit is tested after each digit, so the value never gets past 655,359 and cannot
      // overflow however long the text is. 65535 passes, 65536 does not.
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) return target;
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  // Set last, so a bad port or an unclosed bracket leaves a target with a scheme but no host.
  target.host = lower(host);
  return target;
}

const NavigationSettings& built_navigation_settings() {
  // Built on the first call and then shared; the reference stays valid for the life of the
  // process.
  static const NavigationSettings settings = [] {
    NavigationSettings s;
    s.asset_origin = {VELLMOR_DESKTOP_ASSET_SCHEME, "localhost", std::nullopt};
    s.exact_hosts = {VELLMOR_DESKTOP_PAYMENT_HOSTS};
    s.hosting_domain = VELLMOR_DESKTOP_HOSTING_DOMAIN;
    s.host_suffix = "." + s.hosting_domain;
    s.payment_domain = VELLMOR_DESKTOP_PAYMENT_DOMAIN;
    s.font_style_host = "fonts.googleapis.com";
    s.font_file_host = "fonts.gstatic.com";
    s.font_image_domains = {"googleapis.com", "gstatic.com", "googleusercontent.com"};
    s.database_domain = "supabase.co";
    return s;
  }();
  return settings;
}

bool is_allowed_external_host(std::string_view host, const NavigationSettings& settings) {
  for (const auto& exact : settings.exact_hosts) {
    if (host == exact) return true;
  }
  const std::string_view suffix = settings.host_suffix;
  // The suffix starts with a dot, so it matches whole labels only: "a.firebaseapp.com" passes,
  // "xfirebaseapp.com" does not, nor does the bare domain, which is one character shorter than the
  // suffix. An empty suffix would match every host and is ruled out first.
  return !suffix.empty() && host.size() >= suffix.size() && host.substr(host.size() - suffix.size()) == suffix;
}

bool is_asset_origin(const NavigationTarget& target, const NavigationSettings& settings) {
  return at_origin(target, settings.asset_origin) ||
         (settings.asset_http_origin && at_origin(target, *settings.asset_http_origin));
}

NavigationDecision allow_navigation(const NavigationTarget& target, const NavigationSettings& settings) {
  const std::string& scheme = target.scheme;
  // These schemes name no remote host, so they are let through on the scheme alone.
  if (scheme == "blob" || scheme == "data" || scheme == "about") return {true, false};
  const bool web = scheme == "http" || scheme == "https";
  // The asset origin by scheme, host and port: any other page on localhost would get the commands.
  if (is_asset_origin(target, settings)) return {true, false};
  // External hosts are accepted over https only; the same host over http is refused below.
  if (scheme == "https" && target.host && is_allowed_external_host(*target.host, settings)) return {true, false};
  // The second flag tells refused web and mail links from all other refused schemes.
  return {false, web || scheme == "mailto"};
}

std::string content_security_policy(bool development, const NavigationSettings& s) {
  std::string images = "'self' data: blob:";
  for (const auto& domain : s.font_image_domains) images += fmt::format(" https://*.{}", domain);
  if (development) images += fmt::format(" https://*.{}", s.database_domain);
  // A "*." source covers subdomains but not the domain itself. The placeholders are filled by
  // position, so a changed directive must keep the order of the arguments: styles, fonts, images,
  // then the two frame domains.
  return fmt::format(
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline' https://{}; "
      "font-src 'self' https://{} data:; img-src {}; connect-src 'self' blob: ipc: http://ipc.localhost https: wss: "
      "http://localhost:* http://127.0.0.1:* http://[::1]:* ws://localhost:* ws://127.0.0.1:* ws://[::1]:*; "
      "frame-src https://*.{} https://*.{}; object-src 'none'; base-uri 'self'",
      s.font_style_host, s.font_file_host, images, s.hosting_domain, s.payment_domain);
}

}  // namespace vellmor::desktop
