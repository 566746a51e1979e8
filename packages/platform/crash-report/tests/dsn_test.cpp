#include <gtest/gtest.h>

#include "vellmor/crash_report/dsn.hpp"

namespace vellmor::crash_report {
namespace {

struct ValidCase {
  const char* text;
  const char* scheme;
  const char* key;
  const char* secret;
  const char* host;
  int port;  // 0: none
  const char* path;
  const char* project;
  const char* envelope_url;
};

TEST(DsnTest, ValidAddressesGiveTheirPartsAndEnvelopeUrl) {
  const ValidCase cases[] = {
      {"https://abc123@o1.ingest.example.com/42", "https", "abc123", "", "o1.ingest.example.com", 0, "", "42",
       "https://o1.ingest.example.com/api/42/envelope/"},
      {"http://key:secret@127.0.0.1:9000/7", "http", "key", "secret", "127.0.0.1", 9000, "", "7",
       "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://k@host.example/sentry/relay/1234", "https", "k", "", "host.example", 0, "sentry/relay/", "1234",
       "https://host.example/sentry/relay/api/1234/envelope/"},
      {"HTTPS://k@Host.Example:443/5", "https", "k", "", "host.example", 443, "", "5",
       "https://host.example:443/api/5/envelope/"},
      {"http://k@[::1]:8080/3", "http", "k", "", "[::1]", 8080, "", "3", "http://[::1]:8080/api/3/envelope/"},
      {"http://k@[::1]/3", "http", "k", "", "[::1]", 0, "", "3", "http://[::1]/api/3/envelope/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto dsn = parse_dsn(c.text);
    ASSERT_TRUE(dsn) << to_string(dsn.error());
    EXPECT_EQ(dsn->scheme, c.scheme);
    EXPECT_EQ(dsn->public_key, c.key);
    EXPECT_EQ(dsn->secret_key, c.secret);
    EXPECT_EQ(dsn->host, c.host);
    EXPECT_EQ(dsn->port.value_or(0), c.port);
    EXPECT_EQ(dsn->path, c.path);
    EXPECT_EQ(dsn->project_id, c.project);
    EXPECT_EQ(dsn->envelope_url(), c.envelope_url);
  }
}

TEST(DsnTest, InvalidAddressesAreRefusedWithoutQuotingTheKey) {
  const std::pair<const char*, DsnError> cases[] = {
      {"", DsnError::InvalidScheme},
      {"ftp://sekrit@host/1", DsnError::InvalidScheme},
      {" https://sekrit@host/1", DsnError::InvalidScheme},  // read untrimmed
      {"https//sekrit@host/1", DsnError::InvalidScheme},
      {"https://host/1", DsnError::MissingPublicKey},
      {"https://@host/1", DsnError::MissingPublicKey},
      {"https://:sekrit@host/1", DsnError::MissingPublicKey},
      {"https://sekrit:@host/1", DsnError::InvalidKey},
      {"https://sek rit@host/1", DsnError::InvalidKey},
      {"https://sek,rit@host/1", DsnError::InvalidKey},
      {"https://sekrit@/1", DsnError::MissingHost},
      {"https://sekrit@:9000/1", DsnError::MissingHost},
      {"https://sekrit@[::1/1", DsnError::InvalidHost},
      {"https://sekrit@[]/1", DsnError::MissingHost},
      {"https://sekrit@host:/1", DsnError::InvalidPort},
      {"https://sekrit@host:0/1", DsnError::InvalidPort},
      {"https://sekrit@host:65536/1", DsnError::InvalidPort},
      {"https://sekrit@host:+80/1", DsnError::InvalidPort},
      {"https://sekrit@host:80x/1", DsnError::InvalidPort},
      {"https://sekrit@[::1]x/1", DsnError::InvalidPort},
      {"https://sekrit@host", DsnError::MissingProjectId},
      {"https://sekrit@host/", DsnError::MissingProjectId},
      {"https://sekrit@host/42/", DsnError::MissingProjectId},
      {"https://sekrit@host/abc", DsnError::InvalidProjectId},
      {"https://sekrit@host/4 2", DsnError::InvalidPath},
      {"https://sekrit@host/42?x=1", DsnError::InvalidPath},
      {"https://sekrit@host/42#top", DsnError::InvalidPath},
      {"https://sekrit@host//42", DsnError::InvalidPath},
      {"https://sekrit@host/a//42", DsnError::InvalidPath},
      {"https://sekrit@host/42\n", DsnError::InvalidPath},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto dsn = parse_dsn(text);
    ASSERT_FALSE(dsn);
    EXPECT_EQ(dsn.error(), expected) << to_string(dsn.error());
    EXPECT_EQ(std::string(to_string(dsn.error())).find("sekrit"), std::string::npos);
  }
}

}  // namespace
}  // namespace vellmor::crash_report
