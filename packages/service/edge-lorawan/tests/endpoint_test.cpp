/*
 * Feeds tables of literal inputs to parse_endpoint and is_loopback_host and compares each result
 * with the exact value or error text in its row. The tests themselves start no server and share no
 * state, so rows and tests can be reordered freely. The input is streamed into the loop
 * assertions, so a failure shows which row broke.
 */
#include <gtest/gtest.h>

#include "vellmor/edge_lorawan/chirpstack_client.hpp"

namespace vellmor::edge {
namespace endpoint_test {

TEST(ParseEndpoint, AcceptsHttpAndHttpsEndpoints) {
  struct Case {
    const char* url;
    Endpoint endpoint;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", {false, "127.0.0.1", 8080}},
      {"http://chirpstack:8080/", {false, "chirpstack", 8080}},
      {"HTTPS://ns.example.org", {true, "ns.example.org", 443}},
      {"http://localhost", {false, "localhost", 80}},
      {"https://[::1]:8443", {true, "::1", 8443}},
      {"http://my_host.local:1", {false, "my_host.local", 1}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_endpoint(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.endpoint) << c.url;
  }
}

TEST(ParseEndpoint, RefusesWhatIsNotAnEndpoint) {
  struct Case {
    const char* url;
    const char* error;
  };
  // Port 1 is accepted in the table above, while 0 and 65536 are refused here.
  const Case cases[] = {
      {"chirpstack:8080", "expected an http:// or https:// URL"},
      {"grpc://chirpstack:8080", "unsupported scheme 'grpc' (expected http or https)"},
      {"http://chirp stack:8080", "the host holds a character not allowed in a host name"},
      {"http://:8080", "the URL has no host"},
      {"http://", "the URL has no host"},
      {"http://chirpstack:", "empty port"},
      {"http://chirpstack:0", "invalid port '0'"},
      {"http://chirpstack:65536", "invalid port '65536'"},
      {"http://chirpstack:80a", "invalid port '80a'"},
      {"http://chirpstack:8080/api", "a path, query or fragment is not supported"},
      {"http://chirpstack:8080?x=1", "a path, query or fragment is not supported"},
      {"http://user:pw@chirpstack:8080", "user-info is not supported"},
      {"http://[::1", "unclosed '[' in the host"},
      {"http://[zz]:80", "invalid IPv6 address in the host"},
      {"http://[::1]x", "unexpected text after the IPv6 address"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_endpoint(c.url);
    // ASSERT rather than EXPECT, because error() below needs a failed result.
    ASSERT_FALSE(parsed) << c.url;
    EXPECT_EQ(parsed.error(), c.error) << c.url;
  }
}

TEST(LoopbackHost, OnlyTheLoopbackNetworkAndNames) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // An address needs four decimal parts up to 255 with the first equal to 127, so "127.0.0" and
  // "0127.0.0.1" fail. Names must match whole, in any letter case.
  const Case cases[] = {
      {"localhost", true},     {"LocalHost", true},       {"127.0.0.1", true},   {"127.255.3.4", true},
      {"::1", true},           {"128.0.0.1", false},      {"127.0.0", false},    {"127.0.0.1.5", false},
      {"127.0.0.256", false},  {"127.1.example", false},  {"chirpstack", false}, {"localhost.evil", false},
      {"0127.0.0.1", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace endpoint_test
}  // namespace vellmor::edge
