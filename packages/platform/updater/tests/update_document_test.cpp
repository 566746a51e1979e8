#include "vellmor/updater/update_document.hpp"

#include <gtest/gtest.h>

namespace vellmor::updater {
namespace update_document_test {

TEST(UpdateDocument, ReadsTheReleaseDescription) {
  auto document = parse_update_document(R"({
    "version": "5.6.0-rc.2", "notes": "Faster sync.\nNew tray.", "pub_date": "2026-12-01T10:00:00.25+01:00",
    "platforms": {
      "linux-x86_64": {"signature": "c2ln", "url": "https://releases.example/vellmor-desktop-5.6.0"},
      "darwin-aarch64": {"signature": "b3RoZXI=", "url": "https://releases.example/Vellmor.app.tar.gz", "size": 5}
    },
    "channel": "beta"
  })");
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->version_text, "5.6.0-rc.2");
  EXPECT_EQ(document->version, *parse_version("5.6.0-rc.2"));
  EXPECT_EQ(document->notes, "Faster sync.\nNew tray.");
  EXPECT_EQ(document->pub_date, "2026-12-01T10:00:00.25+01:00");
  ASSERT_NE(document->package_for("linux-x86_64"), nullptr);
  EXPECT_EQ(document->package_for("linux-x86_64")->url, "https://releases.example/vellmor-desktop-5.6.0");
  EXPECT_EQ(document->package_for("linux-x86_64")->signature, "c2ln");
  EXPECT_EQ(document->package_for("linux-aarch64"), nullptr);

  auto minimal = parse_update_document(R"({"version":"5.6.0","platforms":{}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->notes, "");
  EXPECT_EQ(minimal->pub_date, "");
}

TEST(UpdateDocument, MalformedDocumentsAreRefusedWithTheReason) {
  const std::string platforms = R"("platforms":{"linux-x86_64":{"signature":"c2ln","url":"https://r.example/p"}})";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "not JSON: "},
      {R"({"version":"5.6.0",)" + platforms + "} x", "not JSON: "},
      {R"({"version":"5.6.0","version":"5.7.0",)" + platforms + "}", "not JSON: duplicate key 'version'"},
      {R"(["5.6.0"])", "not a JSON object"},
      {"{" + platforms + "}", "\"version\" is missing"},
      {R"({"version":5.6,)" + platforms + "}", "\"version\" is not text"},
      {R"({"version":"5.6",)" + platforms + "}", "version \"5.6\" is not a semantic version"},
      {R"({"version":"5.6.0","notes":null,)" + platforms + "}", "\"notes\" is not text"},
      {R"({"version":"5.6.0","pub_date":1765000000,)" + platforms + "}", "\"pub_date\" is not text"},
      {R"({"version":"5.6.0"})", "\"platforms\" is missing"},
      {R"({"version":"5.6.0","platforms":[]})", "\"platforms\" is not an object"},
      {R"({"version":"5.6.0","platforms":{"linux-x86_64":"https://r.example/p"}})",
       "\"platforms\".\"linux-x86_64\" is not an object"},
      {R"({"version":"5.6.0","platforms":{"linux-x86_64":{"url":"https://r.example/p"}}})",
       "\"platforms\".\"linux-x86_64\": \"signature\" is missing"},
      {R"({"version":"5.6.0","platforms":{"linux-x86_64":{"signature":"c2ln","url":1}}})",
       "\"platforms\".\"linux-x86_64\": \"url\" is not text"},
      {R"({"version":"5.6.0","platforms":{"linux-x86_64":{"signature":"a","signature":"b","url":"u"}}})",
       "not JSON: duplicate key 'signature'"},
  };
  for (const Case& c : cases) {
    auto document = parse_update_document(c.text);
    ASSERT_FALSE(document) << c.text;
    EXPECT_EQ(document.error().substr(0, c.error.size()), c.error) << c.text << " gave " << document.error();
  }
}

}  // namespace update_document_test
}  // namespace vellmor::updater
