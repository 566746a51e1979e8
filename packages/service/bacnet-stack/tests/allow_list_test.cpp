/*
 * Checks how allow-list entries are parsed, how sources are matched against them, when writes are
 * let through, and how server settings come out of the configuration. Tables of cases drive the
 * parser and the matcher, and the text of a failing case is printed with it. The matching and
 * write tests get their entries through the real parser, so a parsing error can make them fail
 * too.
 */
#include "vellmor/bacnet_stack/allow_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vellmor/bacnet_stack/server_settings.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace {

// Bad text is recorded as a failure, and a default address lets the test run on without reading an
// empty result.
IpAddress ip(const char* text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

std::vector<CidrEntry> list(std::vector<std::string> entries) {
  auto parsed = parse_cidr_list(entries);
  // gtest evaluates the streamed message only on failure, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(std::vector<CidrEntry>{});
}

// An entry without a prefix stands for one host, /32 for IPv4 and /128 for IPv6. White space
// around an entry is dropped, and a prefix may have a plus sign and leading zeros, so "/+024"
// means 24.
TEST(CidrParse, AcceptedEntries) {
  const struct {
    const char* text;
    CidrEntry want;
  } cases[] = {
      {"  10.0.0.0/8\t", {IpAddress::v4(10, 0, 0, 0), 8}},
      {"192.168.1.7", {IpAddress::v4(192, 168, 1, 7), 32}},
      {"192.168.1.0/+024", {IpAddress::v4(192, 168, 1, 0), 24}},
      {"0.0.0.0/0", {IpAddress::v4(0, 0, 0, 0), 0}},
      {"fd00::/8", {ip("fd00::"), 8}},
      {"::1", {ip("::1"), 128}},
      // U+3000 ideographic space is white space too.
      {"\xE3\x80\x80" "10.1.0.0/16", {IpAddress::v4(10, 1, 0, 0), 16}},
  };
  for (const auto& c : cases) {
    auto entry = parse_cidr(c.text);
    ASSERT_TRUE(entry) << c.text << ": " << entry.error();
    EXPECT_EQ(*entry, c.want) << c.text;
  }
}

// The message repeats the entry after trimming, which is why three spaces leave nothing behind
// "CIDR ". The prefix 256 must be refused as a number, since cut to eight bits it would become 0.
TEST(CidrParse, RefusedEntriesNameThemselves) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"   ", "invalid address in CIDR "},
      {"10.0.0/8", "invalid address in CIDR 10.0.0/8"},
      {"host.example/8", "invalid address in CIDR host.example/8"},
      {"10.0.0.0/33", "invalid prefix in CIDR 10.0.0.0/33"},
      {"10.0.0.0/-1", "invalid prefix in CIDR 10.0.0.0/-1"},
      {"10.0.0.0/", "invalid prefix in CIDR 10.0.0.0/"},
      {"10.0.0.0/256", "invalid prefix in CIDR 10.0.0.0/256"},
      {"fd00::/129", "invalid prefix in CIDR fd00::/129"},
      {"10.1.2.3/8", "host bits set beyond the prefix in CIDR 10.1.2.3/8"},
      {"fd00::1/64", "host bits set beyond the prefix in CIDR fd00::1/64"},
  };
  for (const auto& c : cases) {
    auto entry = parse_cidr(c.text);
    ASSERT_FALSE(entry) << c.text;
    EXPECT_EQ(entry.error(), c.error);
  }
  // The first bad entry decides the message, so "nonsense" goes unmentioned, and the name of the
  // setting is put in front.
  auto whole = parse_cidr_list({"10.0.0.0/8", " 172.16.0.0/33 ", "nonsense"});
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "bacnet.allowed_sources: invalid prefix in CIDR 172.16.0.0/33");
}

TEST(SourceAllowed, MatchesByPrefixAndFamily) {
  const auto entries = list({"192.168.1.7", "10.0.0.0/8", "fd00::/16"});
  const struct {
    const char* source;
    bool allowed;
  } cases[] = {
      {"192.168.1.7", true},     {"192.168.1.8", false},  {"10.255.3.4", true},   {"11.0.0.1", false},
      {"::ffff:10.1.2.3", true}, {"::ffff:11.1.2.3", false}, {"fd00:1::5", true}, {"fd01::5", false},
      {"::a01:203", false},  // IPv4-compatible, not mapped: an IPv6 source
  };
  for (const auto& c : cases) EXPECT_EQ(source_allowed(entries, ip(c.source)), c.allowed) << c.source;

  // A prefix of 0 matches any source of its own family and none of the other.
  const auto any_v4 = list({"0.0.0.0/0"});
  EXPECT_TRUE(source_allowed(any_v4, ip("203.0.113.9")));
  EXPECT_FALSE(source_allowed(any_v4, ip("2001:db8::1")));
  const auto any_v6 = list({"::/0"});
  EXPECT_TRUE(source_allowed(any_v6, ip("2001:db8::1")));
  EXPECT_FALSE(source_allowed(any_v6, ip("203.0.113.9")));
}

// An empty list lets writes pass only while no output is writable. A list with entries is applied
// in both cases, so a source outside it is denied even when nothing is writable.
TEST(WriteAllowed, AnEmptyListDeniesWritesOnceOutputsAreWritable) {
  const auto source = ip("192.168.1.20");
  EXPECT_TRUE(write_allowed({}, source, false));
  EXPECT_FALSE(write_allowed({}, source, true));
  EXPECT_TRUE(write_allowed(list({"192.168.1.0/24"}), source, true));
  EXPECT_FALSE(write_allowed(list({"192.168.2.0/24"}), source, false));

  fixtures::LogCapture capture;
  // Neither an empty list nor writable outputs alone may warn; both together must, exactly once.
  warn_if_writes_denied(list({"192.168.1.0/24"}), true);
  warn_if_writes_denied({}, false);
  EXPECT_TRUE(capture.lines().empty());
  warn_if_writes_denied({}, true);
  const auto events = capture.events();
  // ASSERT stops the test here, before events[0] could be read from an empty list.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["fields"]["setting"], "bacnet.allowed_sources");
}

}  // namespace
}  // namespace vellmor::bacnet

namespace vellmor::bacnet {
namespace {

// The spaces around the allowed source show that the entry went through the CIDR parser and was
// not just copied.
TEST(ServerSettings, BuiltFromTheBacnetSection) {
  BacnetConfig config;
  config.ip = "10.0.0.5";
  config.device_name = "GH";
  config.device_id = 77;
  config.vendor_id = 260;
  config.port = 47809;
  config.bbmd = BbmdConfig{true, 60, {"10.0.1.1:47808"}};
  config.allowed_sources = {" 10.0.0.0/8 "};
  auto settings = server_settings_from_config(config, nullptr);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->allowed_sources, (std::vector<CidrEntry>{{IpAddress::v4(10, 0, 0, 0), 8}}));
  EXPECT_EQ(settings->bdt_entries, config.bbmd.bdt_entries);
  EXPECT_TRUE(settings->bbmd_enabled);
  EXPECT_EQ(settings->device_id, 77U);
  EXPECT_EQ(settings->port, 47809);
  EXPECT_EQ(settings->vendor_id, 260);
  EXPECT_EQ(settings->ip, "10.0.0.5");
  EXPECT_FALSE(settings->command_sink);

  // One entry with host bits set is enough to refuse settings that were accepted a moment ago.
  config.allowed_sources = {"10.0.0.1/8"};
  auto refused = server_settings_from_config(config, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bacnet.allowed_sources: host bits set beyond the prefix in CIDR 10.0.0.1/8");
}

}  // namespace
}  // namespace vellmor::bacnet
