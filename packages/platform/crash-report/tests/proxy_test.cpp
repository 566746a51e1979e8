#include <gtest/gtest.h>

#include "vellmor/crash_report/proxy.hpp"

namespace vellmor::crash_report {
namespace {

TEST(ProxyTest, TheUpperCaseNameFirstAndHttpsFallsBackToTheHttpChoice) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    const char* http;
    const char* https;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"HTTP_PROXY", "http://upper:3128"}, {"http_proxy", "http://lower:3128"}}, "http://upper:3128",
       "http://upper:3128"},
      {{{"http_proxy", "http://lower:3128"}}, "http://lower:3128", "http://lower:3128"},
      {{{"HTTPS_PROXY", "http://s-upper:3128"}, {"https_proxy", "http://s-lower:3128"}, {"HTTP_PROXY", "http://p:1"}},
       "http://p:1", "http://s-upper:3128"},
      {{{"https_proxy", "http://s-lower:3128"}, {"http_proxy", "http://p:1"}}, "http://p:1", "http://s-lower:3128"},
      // Empty or not UTF-8: as if unset.
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:3128"}}, "http://lower:3128", "http://lower:3128"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "\xff"}, {"http_proxy", "http://p:1"}}, "http://p:1", "http://p:1"},
      // Names curl itself would read, and the ones for other protocols, count for nothing.
      {{{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:1"}, {"FTP_PROXY", "http://ftp:1"}}, "", ""},
      {{{"Http_Proxy", "http://mixed:1"}}, "", ""},
  };
  for (const auto& c : cases) {
    const auto env = config::fixed_env(c.env);
    EXPECT_EQ(proxy_for("http", env), c.http);
    EXPECT_EQ(proxy_for("https", env), c.https);
  }
}

}  // namespace
}  // namespace vellmor::crash_report
