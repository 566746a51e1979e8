#include "vellmor/redis/url.hpp"

#include <gtest/gtest.h>

namespace vellmor::redis {
namespace {

struct GoodUrl {
  const char* url;
  ConnectionInfo expected;
};

TEST(RedisUrl, ParsesTheAcceptedForms) {
  const GoodUrl cases[] = {
      {"redis://localhost", {"localhost", 6379, "", std::nullopt, 0}},
      {"redis://127.0.0.1:6380", {"127.0.0.1", 6380, "", std::nullopt, 0}},
      {"redis://127.0.0.1:6380/", {"127.0.0.1", 6380, "", std::nullopt, 0}},
      {"REDIS://Cache.Example.COM:7000/15", {"cache.example.com", 7000, "", std::nullopt, 15}},
      {"redis://:s3cret@host:1/2", {"host", 1, "", "s3cret", 2}},
      {"redis://app:pa%40ss%3Aw%2Fd@host:65535/0", {"host", 65535, "app", "pa@ss:w/d", 0}},
      {"redis://user@host", {"host", 6379, "user", std::nullopt, 0}},
      {"redis://user:@host", {"host", 6379, "user", std::nullopt, 0}},
      {"redis://:p@ss@host", {"host", 6379, "", "p@ss", 0}},
      {"redis://[::1]:6390/3", {"::1", 6390, "", std::nullopt, 3}},
      {"redis://[FE80::1]", {"fe80::1", 6379, "", std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(*parsed, c.expected);
  }
}

struct BadUrl {
  const char* url;
  const char* detail;
};

TEST(RedisUrl, RefusesGarbageWithoutEchoingIt) {
  const BadUrl cases[] = {
      {"", "missing redis:// scheme"},
      {"localhost:6379", "missing redis:// scheme"},
      {"http://host:6379", "unsupported scheme"},
      {"rediss://:topsecret@host:6379", "TLS (rediss://) is not supported"},
      {"unix:///tmp/redis.sock", "Unix socket URLs are not supported"},
      {"redis://", "missing host"},
      {"redis://:topsecret@", "missing host"},
      {"redis://:topsecret@:6379", "missing host"},
      {"redis://host:", "invalid port"},
      {"redis://host:0", "invalid port"},
      {"redis://host:65536", "invalid port"},
      {"redis://host:12ab", "invalid port"},
      {"redis://host:-1", "invalid port"},
      {"redis://host/x", "invalid database number"},
      {"redis://host/-1", "invalid database number"},
      {"redis://host/1/2", "invalid database number"},
      {"redis://host/99999999999", "invalid database number"},
      {"redis://host?db=1", "query parameters are not supported"},
      {"redis://host#top", "fragments are not supported"},
      {"redis://ho st", "contains white space or control characters"},
      {"redis://host\n", "contains white space or control characters"},
      {"redis://h%41st", "invalid host"},
      {"redis://[::1", "unterminated IPv6 address"},
      {"redis://[::g]", "invalid IPv6 address"},
      {"redis://[::1]x", "invalid host"},
      {"redis://:topsecret%zz@host", "malformed percent-encoding in user-info"},
      {"redis://:topsecret%4@host", "malformed percent-encoding in user-info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_url(c.url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidUrl);
    EXPECT_EQ(parsed.error().detail, c.detail);
    EXPECT_EQ(parsed.error().to_string().find("topsecret"), std::string::npos);
  }
}

TEST(RedisUrl, RedactedFormHidesUserInfo) {
  const struct {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"redis://app:topsecret@Host:6380/4", "redis://***@host:6380/4"},
      {"redis://:topsecret@[::1]", "redis://***@[::1]:6379/0"},
      {"redis://host", "redis://host:6379/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->redacted(), c.redacted);
  }
}

}  // namespace
}  // namespace vellmor::redis
