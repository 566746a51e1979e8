// The Edge endpoint policy, and the URL parser under it checked against Node's WHATWG URL.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/edge_trust/web_url.hpp"

namespace vellmor::edge_trust {
namespace {

// These four texts are compared word for word with the policy's errors, so a change of wording
// there has to be made here too.
constexpr const char* kLength = "Edge endpoint has an invalid length or surrounding whitespace";
constexpr const char* kParse = "Edge endpoint must be a valid HTTP(S) origin";
constexpr const char* kOrigin = "Edge endpoint must be an origin without credentials, a path, or query";
constexpr const char* kHttps = "Remote Edge connections require HTTPS";

// Each line of `inputs` through tests/url_oracle.js.
std::vector<nlohmann::json> node_verdicts(const std::vector<std::string>& inputs) {
  // Every input becomes one JSON string on a line of its own. Tabs, control characters and the
  // empty string thus survive the trip, and the verdicts can be matched to the inputs by position.
  const std::string in_path = ::testing::TempDir() + "/url-oracle-in.jsonl";
  {
    // The inner block closes the file, so its content is written out before node starts to read
    // it.
    std::ofstream in(in_path);
    for (const auto& input : inputs) in << nlohmann::json(input).dump() << '\n';
  }
  const auto command = fmt::format("node '{}/url_oracle.js' < '{}'", VELLMOR_EDGE_TRUST_TESTS, in_path);
  std::vector<nlohmann::json> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty list is enough to report the failure: the caller compares the number of verdicts with
  // the number of inputs before it uses them.
  if (pipe == nullptr) return out;
  std::string text;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  ::pclose(pipe);
  // Cuts the output into lines and parses each. A last line without a line end is still taken,
  // because substr clamps the huge length that npos gives; a line end at the very end adds no
  // empty entry.
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(WebUrl, AgreesWithNodeOnValidityOriginAndHref) {
  const std::vector<std::string> inputs = {
      "https://EDGE.Local/", "https://edge.local", "http://0x7f.1", "http://0x7f.1:3001/", "https://192.168.1",
      "https://192.168.1:443", "https://3232235777", "https://0300.0250.01.01", "https://1.2.3.4.5",
      "https://1.2.3.256", "https://999999999999", "https://0x100000000", "https://08.1.1.1", "https://1.2.3.4.",
      "https://[::1]", "https://[0:0:0:0:0:0:0:1]:8443", "https://[FD00::5]/", "https://[fe80::1%25eth0]",
      "https://[1:2:3:4:5:6:7:8:9]", "https://[::ffff:192.168.1.1]", "https://[1::2::3]", "https://[::1",
      "http://[0:0:1:0:0:0:0:0]", "https://[1:0:0:2:0:0:0:3]", "https://b\xc3\xbc" "cher.example",
      "https://\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", "https://xn--bcher-kva.example",
      "https://xn--a.example", "https://\xef\xbc\xa5\xef\xbc\xa4\xef\xbc\xa7\xef\xbc\xa5.local",
      "https://%65dge.local", "https://ed%00ge.local", "https://ed ge.local", "https://edge.local?",
      "https://edge.local#", "https://edge.local/?#", "https://edge.local/api", "https://edge.local/.",
      "https://edge.local/./../", "https://edge.local/%2e", "https://edge.local\\", "https:edge.local",
      "https:///edge.local", "https://user@edge.local", "https://:pw@edge.local", "https://@edge.local",
      "https://edge.local@", "https://a@b@edge.local", "https://edge.local:0", "https://edge.local:00443",
      "https://edge.local:65536", "https://edge.local:", "https://edge.local:8a", "HTTPS://edge.local",
      "ftp://edge.local", "ws://edge.local:80", "edge.local", "192.168.1.20", "//edge.local", "", "https://",
      "https://?", "https://#", "\x01https://edge.local\x02", "https://ed\tge.local", "https://edge.local/a b",
      "https://edge.local/a?b c#d e", "https://edge.local/%zz", "https://edge.local./", "https://.", "https://..",
      "http://1.0x.0", "http://0x", "https://a.0x1", "https://a.b.c.0x", "https://ｅdge.local"};
  const auto verdicts = node_verdicts(inputs);
  // Has to hold before the loop, which indexes the verdicts by the position of the input.
  ASSERT_EQ(verdicts.size(), inputs.size()) << "node did not answer every input";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const auto ours = parse_web_url(inputs[i]);
    // Both sides must agree on validity before anything else is compared; where both refuse the
    // input there is no URL to look at.
    ASSERT_EQ(ours.has_value(), verdicts[i]["valid"].get<bool>());
    if (!ours) continue;
    EXPECT_EQ(ours->origin(), verdicts[i]["origin"].get<std::string>());
    // The origin is compared for each valid input, the full text only for URLs whose scheme the
    // parser marks as special.
    if (ours->special) {
      EXPECT_EQ(ours->serialize(), verdicts[i]["href"].get<std::string>());
    }
  }
}

struct EndpointCase {
  std::string input;
  std::string error;   // empty: valid
  std::string origin;  // when valid
};

TEST(EdgeEndpoint, ValidatesAsThePolicySays) {
  // Eight bytes of scheme and six of .local leave 2034 for the letters, so the whole is exactly
  // 2048 bytes, the longest input accepted. The same host with a slash behind it has 2049 and is
  // refused for its length.
  const std::string long_host = "https://" + std::string(2048 - 8 - 6, 'a') + ".local";
  // The checks have an order that the errors show: length and surrounding whitespace first, then
  // whether it parses, then whether it is a bare origin, and last http to a host that is not
  // loopback. Whitespace includes Unicode's, here the em space. An IPv4 loopback address written
  // as mapped IPv6 does not count as loopback, so http to it is refused.
  const std::vector<EndpointCase> cases = {
      {"https://EDGE.Local", "", "https://edge.local"},
      {"https://Edge.LOCAL/", "", "https://edge.local"},
      {"https://192.168.1.20:8443", "", "https://192.168.1.20:8443"},
      {"https://192.168.1.20:443/", "", "https://192.168.1.20"},
      {"http://192.168.1.20", kHttps, ""},
      {"http://127.0.0.1:3001", "", "http://127.0.0.1:3001"},
      {"http://0x7f.1", "", "http://127.0.0.1"},
      {"http://LOCALHOST", "", "http://localhost"},
      {"http://[::1]:9000", "", "http://[::1]:9000"},
      {"http://[::ffff:127.0.0.1]", kHttps, ""},
      {" https://edge.local", kLength, ""},
      {"https://edge.local\xe2\x80\x83", kLength, ""},
      {"", kLength, ""},
      {long_host, "", "https://" + std::string(2048 - 8 - 6, 'a') + ".local"},
      {long_host + "/", kLength, ""},
      {"edge.local", kParse, ""},
      {"https://", kParse, ""},
      {"https://user@edge.local", kOrigin, ""},
      {"https://:secret@edge.local", kOrigin, ""},
      {"https://edge.local/api", kOrigin, ""},
      {"https://edge.local?", kOrigin, ""},
      {"https://edge.local#", kOrigin, ""},
      {"https://edge.local:0", kOrigin, ""},
      {"ftp://edge.local", kOrigin, ""},
      {"mailto:edge@local", kOrigin, ""},
      {"https://b\xc3\xbc" "cher.local", "", "https://xn--bcher-kva.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    const auto url = validate_edge_endpoint(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(url) << url.error();
      // The path is a slash whether or not the input ended in one.
      EXPECT_EQ(url->path, "/");
      EXPECT_EQ(edge_origin_string(*url), c.origin);
      EXPECT_EQ(edge_endpoint_base(*url), c.origin);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(), c.error);
    }
  }
}

TEST(EdgeEndpoint, AllowsOnlyLocalAndPrivateHosts) {
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"localhost", true},       {"EDGE.LOCAL", true},      {"x.local", true},          {"100.64.0.1", true},
      {"100.127.255.254", true}, {"172.31.0.1", true},      {"172.16.0.1", true},       {"169.254.1.1", true},
      {"10.1.2.3", true},        {"127.8.8.8", true},       {"192.168.0.1", true},      {"[fd00::5]", true},
      {"[fe80::1]", true},       {"[::1]", true},           {"[fc00::1]", true},        {"100.128.0.1", false},
      {"100.63.255.255", false}, {"172.32.0.1", false},     {"172.15.0.1", false},      {"8.8.8.8", false},
      {"[2a00::1]", false},      {"[fec0::1]", false},      {"example.com", false},     {"local", false},
      {"edge.locals", false},    {"[::ffff:10.0.0.1]", false}};
  for (const auto& [host, allowed] : hosts) {
    SCOPED_TRACE(host);
    const auto url = validate_edge_endpoint("https://" + host);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(is_allowed_edge_host(*url), allowed);
  }
}

TEST(EdgeEndpoint, LoopbackIsLocalhostThe127NetworkAndV6One) {
  for (const auto& [text, loopback] : std::vector<std::pair<std::string, bool>>{
           {"http://localhost", true}, {"http://127.1.2.3", true}, {"http://[::1]", true},
           {"https://[::2]", false}, {"https://128.0.0.1", false}, {"https://localhost.local", false}}) {
    SCOPED_TRACE(text);
    const auto url = parse_web_url(text);
    ASSERT_TRUE(url);
    EXPECT_EQ(is_loopback_host(*url), loopback);
  }
}

TEST(EdgeEndpoint, AnonKeysAreUnreservedCharactersUpTo4096Bytes) {
  // 4096 bytes is the last accepted length; the first refused input below is one byte longer.
  EXPECT_TRUE(validate_anon_key(std::string(4096, 'a')));
  EXPECT_TRUE(validate_anon_key("eyJhbGciOi.J-_~9"));
  // Plus, slash and the padding sign belong to ordinary base64 and are refused, while the accepted
  // key above uses the dot, hyphen, underscore and tilde. An empty key is refused as well.
  for (const std::string& bad : {std::string(4097, 'a'), std::string(), std::string("a+b"), std::string("a/b"),
                                std::string("ab="), std::string("a b")}) {
    const auto checked = validate_anon_key(bad);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Edge returned an invalid public authentication key");
  }
}

TEST(EdgeEndpoint, TheHostRefusalNamesTheEdgeServersLocalName) {
  // Compared in full, as this is the sentence a user gets to see for a host that is not allowed.
  EXPECT_EQ(edge_host_refusal(), "Edge must use vellmor-edge.local or a private LAN/Tailscale IP address");
}

}  // namespace
}  // namespace vellmor::edge_trust
