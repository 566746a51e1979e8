#include "vellmor/pg/connect_options.hpp"

#include <gtest/gtest.h>

namespace vellmor::pg {
namespace {

struct ParsedCase {
  const char* text;
  const char* host;
  const char* port;
  const char* dbname;
  const char* user;
  const char* password;
};

TEST(ConnectOptionsTest, ParsesUrlsAndConninfoText) {
  const ParsedCase cases[] = {
      {"postgres://api:s3cret@db.local:6432/vellmor", "db.local", "6432", "vellmor", "api", "s3cret"},
      {"postgresql://api@127.0.0.1/readings?sslmode=require", "127.0.0.1", nullptr, "readings", "api", nullptr},
      // The composed form percent-encodes the password: @ and a space (form encoding gives +).
      {"postgres://postgres:p%40ss%20word@pgbouncer:6432/vellmor", "pgbouncer", "6432", "vellmor", "postgres",
       "p@ss word"},
      {"postgres://u:pw@h1:5432,h2:5433/db", "h1,h2", "5432,5433", "db", "u", "pw"},
      {"host=/run/postgresql dbname=vellmor user=svc", "/run/postgresql", nullptr, "vellmor", "svc", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ConnectOptions::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    auto expect_value = [&](std::string_view keyword, const char* wanted) {
      const auto value = parsed->get(keyword);
      if (wanted == nullptr) {
        EXPECT_FALSE(value) << keyword;
      } else {
        ASSERT_TRUE(value) << keyword;
        EXPECT_EQ(*value, wanted);
      }
    };
    expect_value("host", c.host);
    expect_value("port", c.port);
    expect_value("dbname", c.dbname);
    expect_value("user", c.user);
    expect_value("password", c.password);
  }
}

TEST(ConnectOptionsTest, RefusesUnparsableTextWithoutQuotingThePassword) {
  const char* cases[] = {
      "not a url",
      "mysql://u:Zq9secretPw@h/db",
      "postgres://u:Zq9secretPw%zz@h/db",
      "postgres://u:Zq9secretPw@h/db?foo=bar",
      "postgres://u:Zq9secretPw@h:99999/db",
      "postgres://u:Zq9secretPw@h:port/db",
      "postgres://u:Zq9secretPw@h/db?sslmode=sometimes",
      "postgres://u:Zq9secretPw@h/db?connect_timeout=soon",
      "postgres://u:Zq9secretPw@[::1/db",
      "host=h password=Zq9secretPw extra",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto parsed = ConnectOptions::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, ErrorKind::InvalidOptions);
    EXPECT_TRUE(parsed.error().message.starts_with("invalid database URL: ")) << parsed.error().message;
    EXPECT_EQ(parsed.error().message.find("Zq9secretPw"), std::string::npos) << parsed.error().message;
  }
}

TEST(ConnectOptionsTest, RequireTlsNeverWeakensTheUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://h/db", "require"},
      {"postgres://h/db?sslmode=disable", "require"},
      {"postgres://h/db?sslmode=allow", "require"},
      {"postgres://h/db?sslmode=prefer", "require"},
      {"postgres://h/db?sslmode=require", "require"},
      {"postgres://h/db?sslmode=verify-ca", "verify-ca"},
      {"postgres://h/db?sslmode=verify-full", "verify-full"},
  };
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    auto parsed = ConnectOptions::parse(text);
    ASSERT_TRUE(parsed);
    parsed->require_tls();
    EXPECT_EQ(parsed->get("sslmode").value_or(""), mode);
  }
}

TEST(ConnectOptionsTest, DescribeLeavesSecretsOut) {
  auto parsed = ConnectOptions::parse("postgres://api:Zq9secretPw@db:6432/vellmor?sslpassword=Kx7keyPass");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->describe(), "host=db port=6432 dbname=vellmor user=api");
  ConnectOptions copy = *parsed;
  copy.set("password", "other");
  EXPECT_EQ(copy.get("password").value_or(""), "other");
  EXPECT_EQ(parsed->get("password").value_or(""), "Zq9secretPw");
}

}  // namespace
}  // namespace vellmor::pg
