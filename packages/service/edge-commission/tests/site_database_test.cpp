/*
 * Checks the helpers that turn stored settings into gateway addresses and shorten reply bodies.
 * They are called directly, without a gateway. Names in a path are checked and refused when unfit,
 * while query values are accepted and percent-encoded.
 */
#include "vellmor/edge_commission/site_database.hpp"

#include <gtest/gtest.h>

namespace vellmor::edge {
namespace {

TEST(SiteDatabaseTest, SettingsNeedBothValues) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::optional<std::string> want_url;
  };
  // Both values are trimmed, and the URL loses its trailing slashes, before the test for
  // emptiness. A URL of slashes alone therefore counts as absent, like a key of blanks.
  const Case cases[] = {
      {"https://db.example.org", "k", "https://db.example.org"},
      {"  https://db.example.org//  ", " k ", "https://db.example.org"},
      {"https://db.example.org", std::nullopt, std::nullopt},
      {std::nullopt, "k", std::nullopt},
      {"https://db.example.org", " \t", std::nullopt},
      {"  ", "k", std::nullopt},
      {"///", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    StorageConfig storage;
    storage.supabase_url = c.url;
    storage.supabase_service_role_key = c.key;
    const auto settings = site_database_settings(storage);
    ASSERT_EQ(settings.has_value(), c.want_url.has_value()) << c.url.value_or("<none>");
    if (settings) {
      EXPECT_EQ(settings->url, *c.want_url);
      EXPECT_EQ(settings->service_role_key, "k");
      EXPECT_EQ(settings->request_timeout, std::chrono::seconds(10));
    }
  }
}

TEST(SiteDatabaseTest, PathsCarryOnlyCheckedNamesAndEncodedValues) {
  // Left unencoded, the &x=1 inside the second value would become a parameter of its own. Encoding
  // works on UTF-8 bytes, so é gives %C3%A9, and the parameters keep their order.
  auto url = rest_table_url("http://h", "kyz_devices",
                            {{"select", "device_id,serial"}, {"or", "(device_id.eq.F1 00&x=1)"}, {"device_id", "eq.é/?#"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "http://h/rest/v1/kyz_devices?select=device_id%2Cserial&or=%28device_id.eq.F1%2000%26x%3D1%29"
            "&device_id=eq.%C3%A9%2F%3F%23");
  EXPECT_EQ(*rest_table_url("http://h", "kyz_telemetry"), "http://h/rest/v1/kyz_telemetry");
  EXPECT_EQ(*rest_rpc_url("http://h", "kyz_claim_wired_command"), "http://h/rest/v1/rpc/kyz_claim_wired_command");
  EXPECT_EQ(auth_user_url("http://h"), "http://h/auth/v1/user");
  // The last name has 64 characters, one over PostgreSQL's limit of 63 for an identifier.
  for (const char* bad : {"", "kyz devices", "../auth", "t?x=1", "t/x", "1table", "t%2F", "é",
                          "a_name_that_is_far_too_long_to_be_a_postgres_identifier_at_all_x"}) {
    EXPECT_FALSE(rest_table_url("http://h", bad)) << bad;
    EXPECT_FALSE(rest_rpc_url("http://h", bad)) << bad;
  }
  EXPECT_EQ(rest_table_url("http://h", "t/x").error(), "invalid table name 't/x'");
}

// Lengths of 5, 512 and 600 bytes cover below, at and above the limit.
TEST(SiteDatabaseTest, ExcerptsStopAt512BytesOnACharacterBoundary) {
  EXPECT_EQ(body_excerpt("short"), "short");
  EXPECT_EQ(body_excerpt(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(body_excerpt(std::string(600, 'a')), std::string(512, 'a'));
  // 511 ASCII bytes and a two-byte letter: the letter would end at byte 513.
  const std::string split = std::string(511, 'a') + "\u00E9" + "tail";
  // A cut at 512 would leave half of the letter, so the excerpt falls back to 511 bytes.
  EXPECT_EQ(body_excerpt(split), std::string(511, 'a'));
}

}  // namespace
}  // namespace vellmor::edge
