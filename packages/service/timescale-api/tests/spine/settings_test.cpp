#include "vellmor/timescale_api/spine/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vellmor::timescale_api {
namespace {

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

ApiSettings read(std::map<std::string, std::string> vars) {
  auto s = ApiSettings::from_env(env_of(std::move(vars)));
  EXPECT_TRUE(s.has_value()) << s.error();
  return s.value_or(ApiSettings{});
}

TEST(ApiSettings, Defaults) {
  const auto s = read({});
  EXPECT_EQ(s.port, 3000);
  EXPECT_EQ(s.database_url, "postgres://postgres:@pgbouncer:6432/vellmor");
  EXPECT_EQ(s.query_row_limit, 5000);
  EXPECT_EQ(s.cache_max_keys, 200u);
  EXPECT_EQ(s.pool_max, 20u);
  EXPECT_EQ(s.pool_min, 5u);
  EXPECT_EQ(s.pool_idle_timeout.count(), 10000);
  EXPECT_EQ(s.pool_acquire_timeout.count(), 30000);
  EXPECT_FALSE(s.trusted_proxy_hops.has_value());
  EXPECT_FALSE(s.controller_database_url.has_value());
  EXPECT_TRUE(s.scoped_keys.empty());
  EXPECT_EQ(s.scoped_key_names(), "");
}

struct IntCase {
  const char* variable;
  const char* value;
  std::int64_t expected;
};

TEST(ApiSettings, IntegerParsingAndClamps) {
  const IntCase cases[] = {
      {"PORT", "+8080", 8080},   {"PORT", "8080 ", 3000},   {"PORT", "-1", 3000},
      {"PORT", "70000", 3000},   {"PORT", "", 3000},        {"PORT", "+", 3000},
      {"PORT", "0", 0},          {"QUERY_ROW_LIMIT", "-5", 1}, {"QUERY_ROW_LIMIT", "250000", 100000},
      {"QUERY_ROW_LIMIT", "word", 5000}, {"QUERY_ROW_LIMIT", "-", 5000},
      {"CACHE_MAX_KEYS", "0", 1}, {"CACHE_MAX_KEYS", "-3", 200}, {"DB_POOL_MAX", "0", 1},
      {"DB_POOL_MAX", "500", 200}, {"DB_POOL_MIN", "500", 200}, {"DB_POOL_IDLE", "5", 5},
      {"DB_POOL_ACQUIRE", "1e3", 30000},
  };
  for (const auto& c : cases) {
    const auto s = read({{c.variable, c.value}});
    const std::string v = c.variable;
    const std::int64_t got = v == "PORT"              ? s.port
                             : v == "QUERY_ROW_LIMIT" ? s.query_row_limit
                             : v == "CACHE_MAX_KEYS"  ? static_cast<std::int64_t>(s.cache_max_keys)
                             : v == "DB_POOL_MAX"     ? s.pool_max
                             : v == "DB_POOL_MIN"     ? s.pool_min
                             : v == "DB_POOL_IDLE"    ? s.pool_idle_timeout.count()
                                                      : s.pool_acquire_timeout.count();
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value;
  }
}

// Pool durations are held to a day instead of wrapping to negative or overflowing deadlines.
TEST(ApiSettings, PoolDurationsAreClampedToADay) {
  struct Case {
    const char* value;
    std::int64_t millis;
  };
  constexpr std::int64_t kDay = 86400000;
  const Case cases[] = {
      {"0", 0},
      {"86400000", kDay},
      {"86400001", kDay},
      {"9223372036854775807", kDay},
      {"9223372036854775808", kDay},
      {"18446744073709551615", kDay},
      {"18446744073709551616", -1},  // beyond 64 bits: malformed, the default applies
  };
  for (const char* variable : {"DB_POOL_IDLE", "DB_POOL_ACQUIRE"}) {
    const std::int64_t fallback = std::string_view(variable) == "DB_POOL_IDLE" ? 10000 : 30000;
    for (const auto& c : cases) {
      const auto s = read({{variable, c.value}});
      const auto got = std::string_view(variable) == "DB_POOL_IDLE" ? s.pool_idle_timeout : s.pool_acquire_timeout;
      EXPECT_EQ(got.count(), c.millis < 0 ? fallback : c.millis) << variable << "=" << c.value;
    }
  }
}

TEST(ApiSettings, BindAddress) {
  EXPECT_EQ(read({}).bind_address, "0.0.0.0");
  EXPECT_EQ(read({{"BIND_ADDRESS", ""}}).bind_address, "0.0.0.0");
  for (const char* good : {"127.0.0.1", "::1", "::"}) EXPECT_EQ(read({{"BIND_ADDRESS", good}}).bind_address, good);
  for (const char* bad : {"localhost", "127.0.0.256", " 127.0.0.1", "1.2.3.4:80"}) {
    auto s = ApiSettings::from_env(env_of({{"BIND_ADDRESS", bad}}));
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error(), std::string("invalid BIND_ADDRESS: ") + bad);
  }
}

TEST(ApiSettings, TrustedProxyHops) {
  EXPECT_EQ(read({{"TRUSTED_PROXY_HOPS", "  2 "}}).trusted_proxy_hops, 2u);
  EXPECT_EQ(read({{"TRUSTED_PROXY_HOPS", "0"}}).trusted_proxy_hops, 0u);
  EXPECT_FALSE(read({{"TRUSTED_PROXY_HOPS", "   "}}).trusted_proxy_hops.has_value());
  for (const char* bad : {" -1", "two"}) {
    auto s = ApiSettings::from_env(env_of({{"TRUSTED_PROXY_HOPS", bad}}));
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_EQ(s.error(), std::string("invalid TRUSTED_PROXY_HOPS: ") + bad);
  }
}

TEST(ApiSettings, ComposedUrlEncodesUserAndPassword) {
  const auto s = read({{"POSTGRES_HOST", "db.local"},
                       {"POSTGRES_PORT", "5433"},
                       {"POSTGRES_USER", "grow er"},
                       {"POSTGRES_PASSWORD", "p@ss w+rd/*-._"},
                       {"POSTGRES_DB", "readings"}});
  EXPECT_EQ(s.database_url, "postgres://grow%20er:p%40ss%20w%2Brd%2F*-._@db.local:5433/readings");
  // An empty DATABASE_URL counts as unset; a set one is used unchanged.
  EXPECT_EQ(read({{"DATABASE_URL", ""}}).database_url, "postgres://postgres:@pgbouncer:6432/vellmor");
  EXPECT_EQ(read({{"DATABASE_URL", "postgres://x@y/z"}, {"POSTGRES_USER", "ignored"}}).database_url,
            "postgres://x@y/z");
}

TEST(ApiSettings, KeysListsAndFlags) {
  const auto s = read({{"API_KEY_INGEST", ""},
                       {"API_KEY_BACNET", "b"},
                       {"API_KEY_WEB", "w"},
                       {"ALLOWED_IPS", "a,,b,"},
                       {"ENFORCE_IP_ALLOWLIST", "true"},
                       {"DATABASE_SSL", "TRUE"},
                       {"CONTROLLER_DATABASE_URL", ""}});
  EXPECT_EQ(s.scoped_key_names(), "web,bacnet");
  EXPECT_EQ(s.allowed_ips, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.enforce_ip_allowlist);
  EXPECT_FALSE(s.database_ssl);
  EXPECT_FALSE(s.controller_database_url.has_value());
  EXPECT_TRUE(read({{"DATABASE_SSL", "true"}}).database_ssl);
  EXPECT_EQ(read({{"ALLOWED_IPS", "a, b"}}).allowed_ips, (std::vector<std::string>{"a", " b"}));
}

TEST(ApiSettings, EnforcedAllowListWithoutEntriesStopsStartUp) {
  auto s = ApiSettings::from_env(env_of({{"ENFORCE_IP_ALLOWLIST", "true"}, {"ALLOWED_IPS", ",,"}}));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().find("ENFORCE_IP_ALLOWLIST"), std::string::npos);
  EXPECT_NE(s.error().find("ALLOWED_IPS"), std::string::npos);
  EXPECT_TRUE(ApiSettings::from_env(env_of({{"ENFORCE_IP_ALLOWLIST", "yes"}})).has_value());
}

TEST(ApiSettings, HttpGuardsDefaultsAndClamps) {
  const auto defaults = read({});
  EXPECT_EQ(defaults.http_header_timeout.count(), 30000);
  EXPECT_EQ(defaults.http_body_timeout.count(), 60000);
  EXPECT_EQ(defaults.http_idle_timeout.count(), 60000);
  EXPECT_EQ(defaults.http_max_connections_per_ip, 256u);

  const auto set = read({{"HTTP_HEADER_TIMEOUT_MS", "1500"},
                         {"HTTP_BODY_TIMEOUT_MS", "0"},
                         {"HTTP_IDLE_TIMEOUT_MS", "99999999999"},
                         {"HTTP_MAX_CONNECTIONS_PER_IP", "0"}});
  EXPECT_EQ(set.http_header_timeout.count(), 1500);
  EXPECT_EQ(set.http_body_timeout.count(), 1);           // never "no time-out"
  EXPECT_EQ(set.http_idle_timeout.count(), 3600000);     // at most an hour
  EXPECT_EQ(set.http_max_connections_per_ip, 1u);        // never "no cap"
  EXPECT_EQ(read({{"HTTP_BODY_TIMEOUT_MS", "soon"}}).http_body_timeout.count(), 60000);
}

}  // namespace
}  // namespace vellmor::timescale_api
