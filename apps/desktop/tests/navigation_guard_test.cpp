/*
 * Checks the rules that decide where the desktop window may navigate and which pages count as the
 * application's own. One group of tests feeds ready-made targets to the decision functions,
 * another parses raw addresses into targets, and the last few lines join the two so that parsing
 * and deciding are proved together. Nearly all of them share one set of invented settings, so
 * expected hosts and policy text can be traced back to it. Only the built settings are read from
 * the program itself, and they are checked by shape and by one host name.
 */
#include "vellmor/desktop/navigation_guard.hpp"

#include <gtest/gtest.h>

namespace vellmor::desktop {
namespace navigation_guard_test {

NavigationSettings settings() {
  NavigationSettings s;
  s.asset_origin = {"vellmor", "localhost", std::nullopt};
  s.asset_http_origin = WebOrigin{"http", "vellmor.localhost", std::nullopt};
  // The bare domain "pay.test" is deliberately not among these hosts: a listed host admits neither
  // its parent nor a longer name that starts with it.
  s.exact_hosts = {"js.pay.test", "checkout.pay.test", "billing.pay.test", "hooks.pay.test"};
  s.host_suffix = ".hosting-app.com";
  s.hosting_domain = "hosting-app.com";
  s.payment_domain = "pay.test";
  s.font_style_host = "fonts.example";
  s.font_file_host = "files.fonts.example";
  s.font_image_domains = {"fonts.example"};
  s.database_domain = "db.example";
  return s;
}

TEST(NavigationGuard, DecidesEachAddress) {
  struct Case {
    NavigationTarget target;
    NavigationDecision decision;
  };
  // Of the two flags at most one is set in each expected decision, and a refusal sets neither.
  const NavigationDecision allow{true, false}, open{false, true}, refuse{false, false};
  // Scheme, host and port count together. An absent port and 80 are equal for the http asset
  // origin, while 3000 is a different origin. A listed host is allowed over https but only opened
  // over http. Web and mail addresses that are not allowed fall back to open, even without a host,
  // whereas file, ftp and a wrong host or port under the asset scheme are refused outright.
  const Case cases[] = {
      {{"vellmor://localhost/index.html", "vellmor", "localhost", std::nullopt}, allow},
      {{"vellmor://localhost:8080/", "vellmor", "localhost", 8080}, refuse},
      {{"vellmor://evil/index.html", "vellmor", "evil", std::nullopt}, refuse},
      {{"http://vellmor.localhost/", "http", "vellmor.localhost", std::nullopt}, allow},
      {{"http://vellmor.localhost:80/", "http", "vellmor.localhost", 80}, allow},
      // Another service on the same host name but another port or scheme is not the asset origin.
      {{"http://vellmor.localhost:3000/", "http", "vellmor.localhost", 3000}, open},
      {{"https://vellmor.localhost/", "https", "vellmor.localhost", std::nullopt}, open},
      {{"https://checkout.pay.test/c/1", "https", "checkout.pay.test", std::nullopt}, allow},
      {{"http://checkout.pay.test/c/1", "http", "checkout.pay.test", std::nullopt}, open},
      {{"https://project.hosting-app.com/", "https", "project.hosting-app.com", std::nullopt}, allow},
      {{"https://hosting-app.com/", "https", "hosting-app.com", std::nullopt}, open},
      {{"https://nothosting-app.com/", "https", "nothosting-app.com", std::nullopt}, open},
      {{"https://docs.example.org/", "https", "docs.example.org", std::nullopt}, open},
      {{"http:///nohost", "http", std::nullopt, std::nullopt}, open},
      {{"mailto:help@vellmor.test", "mailto", std::nullopt, std::nullopt}, open},
      {{"file:///etc/passwd", "file", std::nullopt, std::nullopt}, refuse},
      {{"ftp://files.example/", "ftp", "files.example", std::nullopt}, refuse},
      {{"about:blank", "about", std::nullopt, std::nullopt}, allow},
      {{"data:text/plain,hi", "data", std::nullopt, std::nullopt}, allow},
      {{"blob:vellmor://localhost/1", "blob", std::nullopt, std::nullopt}, allow},
  };
  const auto s = settings();
  for (const auto& c : cases) EXPECT_EQ(allow_navigation(c.target, s), c.decision) << c.target.url;
}

// This check is narrower than navigation: checkout.pay.test may be visited over https, yet it does
// not pass as the asset origin. Plain http on "localhost" fails too, since that host belongs to
// the other scheme.
TEST(NavigationGuard, TheBridgeAnswersOnlyTheAssetOrigin) {
  const auto s = settings();
  EXPECT_TRUE(is_asset_origin({"vellmor://localhost/index.html", "vellmor", "localhost", std::nullopt}, s));
  EXPECT_TRUE(is_asset_origin({"http://vellmor.localhost/", "http", "vellmor.localhost", std::nullopt}, s));
  EXPECT_FALSE(is_asset_origin({"http://vellmor.localhost:8080/", "http", "vellmor.localhost", 8080}, s));
  EXPECT_FALSE(is_asset_origin({"http://localhost/", "http", "localhost", std::nullopt}, s));
  EXPECT_FALSE(is_asset_origin({"https://checkout.pay.test/", "https", "checkout.pay.test", std::nullopt}, s));
}

TEST(NavigationGuard, ExternalHostsMatchWholeOrByTheDottedSuffix) {
  const auto s = settings();
  EXPECT_TRUE(is_allowed_external_host("hooks.pay.test", s));
  EXPECT_FALSE(is_allowed_external_host("hooks.pay.test.evil", s));
  EXPECT_FALSE(is_allowed_external_host("pay.test", s));
  EXPECT_TRUE(is_allowed_external_host("a.hosting-app.com", s));
  // The shortest name that can match: with 16 bytes the tail is the whole string. The next two
  // inputs, of 15 and 0 bytes, are shorter than the suffix and must be rejected without reading
  // before their start.
  EXPECT_TRUE(is_allowed_external_host(".hosting-app.com", s)) << "exactly the suffix's 16 bytes";
  EXPECT_FALSE(is_allowed_external_host("hosting-app.com", s));
  EXPECT_FALSE(is_allowed_external_host("", s));
}

TEST(NavigationGuard, TheBuiltSettingsAndThePolicy) {
  // Only sizes and the leading dot are checked here, so a lost entry or a suffix without its dot
  // is noticed without repeating the host names.
  const auto& built = built_navigation_settings();
  EXPECT_EQ(built.exact_hosts.size(), 4u);
  EXPECT_EQ(built.host_suffix.size(), 16u);
  EXPECT_EQ(built.host_suffix.front(), '.');
  EXPECT_EQ(built.asset_origin.host, "localhost");
  const std::string csp = content_security_policy(false, settings());
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline' "
            "https://fonts.example; font-src 'self' https://files.fonts.example data:; img-src 'self' data: blob: "
            "https://*.fonts.example; connect-src 'self' blob: ipc: http://ipc.localhost https: wss: http://localhost:* "
            "http://127.0.0.1:* http://[::1]:* ws://localhost:* ws://127.0.0.1:* ws://[::1]:*; frame-src "
            "https://*.hosting-app.com https://*.pay.test; object-src 'none'; base-uri 'self'");
  // Passing true adds the database domain to the image sources. The semicolon in the searched text
  // proves that nothing follows it in that directive.
  const std::string dev = content_security_policy(true, settings());
  EXPECT_NE(dev.find("img-src 'self' data: blob: https://*.fonts.example https://*.db.example;"), std::string::npos);
}

TEST(NavigationGuard, ReadsTheAddressTheShellHandsOver) {
  struct Case {
    std::string url;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  // Scheme and host come back in lower case, and a written port is kept even when it is the
  // scheme's default, as with 443. An "@" after the path has begun is not user info. A port such
  // as 99999, beyond 16 bits, or "8x" discards the host as well, so a malformed authority cannot
  // match a host rule.
  const Case cases[] = {
      {"vellmor://localhost/index.html", "vellmor", "localhost", std::nullopt},
      {"vellmor://localhost:8080/", "vellmor", "localhost", 8080},
      {"HTTPS://User:pw@Checkout.Pay.Test:443/c?x=@y#z", "https", "checkout.pay.test", 443},
      // The user info ends at the last "@": the host is never taken from it.
      {"https://trusted.hosting-app.com@evil.test/", "https", "evil.test", std::nullopt},
      {"http://[::1]:3001/x", "http", "[::1]", 3001},
      {"http://example.test?q", "http", "example.test", std::nullopt},
      {"mailto:someone@example.test", "mailto", std::nullopt, std::nullopt},
      {"about:blank", "about", std::nullopt, std::nullopt},
      // No usable scheme or port: nothing the guard could allow.
      {"//example.test/", "", std::nullopt, std::nullopt},
      {"1http://example.test/", "", std::nullopt, std::nullopt},
      {"http://example.test:99999/", "http", std::nullopt, std::nullopt},
      {"http://example.test:8x/", "http", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = navigation_target(c.url);
    // The original text must survive unchanged, including its capitals, although the parts are
    // normalized.
    EXPECT_EQ(target.url, c.url);
    EXPECT_EQ(target.scheme, c.scheme) << c.url;
    EXPECT_EQ(target.host, c.host) << c.url;
    EXPECT_EQ(target.port, c.port) << c.url;
  }
  EXPECT_TRUE(is_asset_origin(navigation_target("vellmor://localhost/index.html"), settings()));
  EXPECT_FALSE(is_asset_origin(navigation_target("vellmor://localhost.evil.test/"), settings()));
  // The text before the "@" would pass the suffix rule on its own. The parsed host is evil.test,
  // so the result is open and not allow.
  EXPECT_EQ(allow_navigation(navigation_target("https://trusted.hosting-app.com@evil.test/"), settings()),
            (NavigationDecision{false, true}));
}

}  // namespace navigation_guard_test
}  // namespace vellmor::desktop
