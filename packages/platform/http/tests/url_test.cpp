#include "vellmor/http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellmor::http {
namespace {

TEST(ServiceUrl, HttpsAnywhereAndHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://sb.example", nullptr},
      {"HTTPS://sb.example:8443/rest/v1/", nullptr},
      {"http://localhost:8000", nullptr},
      {"http://LOCALHOST/", nullptr},
      {"http://127.0.0.1:3001", nullptr},
      {"http://127.200.3.4/", nullptr},
      {"http://[::1]:9000/", nullptr},
      {"http://128.0.0.1/", "must use https (plain http is allowed only for a loopback host)"},
      {"http://localhost.example.com/", "must use https (plain http is allowed only for a loopback host)"},
      {"http://127.0.0.1.example.com/", "must use https (plain http is allowed only for a loopback host)"},
      {"http://[::2]/", "must use https (plain http is allowed only for a loopback host)"},
      {"ftp://files.example/", "must be an http or https URL"},
      {"sb.example/rest", "is not an absolute URL"},
      {"", "is not an absolute URL"},
      {"https://", "is not an absolute URL"},
  };
  for (const auto& c : cases) {
    const auto checked = check_service_url(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), c.error) << c.url;
    }
  }
}

TEST(ServiceUrl, ErrorsNeverRepeatTheUrl) {
  const auto checked = check_service_url("http://user:Zq8-pass@db.example/");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().find("Zq8"), std::string::npos);
}

TEST(ServiceUrl, UserInfo) {
  EXPECT_TRUE(has_user_info("https://user@sb.example/"));
  EXPECT_TRUE(has_user_info("https://user:secret@sb.example/"));
  EXPECT_TRUE(has_user_info("https://:secret@sb.example/"));
  EXPECT_FALSE(has_user_info("https://sb.example/path@x?a=b@c"));
  EXPECT_FALSE(has_user_info("not a url"));
}

}  // namespace
}  // namespace vellmor::http
