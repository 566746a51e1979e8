#include "vellmor/log/redact.hpp"

#include <gtest/gtest.h>

namespace vellmor::log {
namespace {

TEST(RedactUrlUserinfo, ReplacesOnlyTheUserInfo) {
  struct Case {
    std::string_view url;
    std::string_view expected;
  };
  const Case cases[] = {
      {"mqtt://user:pass@host:1883/topic", "mqtt://***@host:1883/topic"},
      {"postgres://vellmor@db.local/vellmor", "postgres://***@db.local/vellmor"},
      {"redis://:s3cret@127.0.0.1:6379/0", "redis://***@127.0.0.1:6379/0"},
      {"https://u:p@ss@host/x", "https://***@host/x"},
      {"user:pass@host:5432", "***@host:5432"},
      {"http://host/users/a@b", "http://host/users/a@b"},
      {"http://host:80/?q=a@b", "http://host:80/?q=a@b"},
      {"http://host#a@b", "http://host#a@b"},
      {"http://host:8080", "http://host:8080"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_url_userinfo(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace vellmor::log
