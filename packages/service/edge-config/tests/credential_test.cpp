/*
 * Checks how an edge credential file is loaded and how its device scope is tested. The cases start
 * from one valid document, and most faulty ones are derived from it by replacing or removing a
 * single member, so that one rule at a time is broken. Each load gets a fixed clock placed
 * relative to noon, which is also the document's expiry. Error messages are mostly compared in
 * full, so a change of wording in the loader shows up here.
 */
#include "vellmor/edge_config/credential.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <sys/stat.h>

#include "temp_dir.hpp"

namespace vellmor::edge {
namespace {

using namespace std::chrono;
using testing::TempDir;

// 2026-01-31 12:00:00 UTC
const system_clock::time_point noon = sys_days(year(2026) / January / 31) + hours(12);

// A clock that stands still. The instant is captured by value, as the returned function outlives
// the parameter.
SystemClock at(system_clock::time_point instant) {
  return [instant] { return instant; };
}

// The extra text goes in just before the closing brace and must bring its own leading comma.
// Nothing checks it, so a caller can also use it to add members the loader does not know.
std::string credential_json(const std::string& overrides_last = "") {
  std::string text = R"({"credential_id":"cred-1","installation_id":"inst-1","token":"Zq8-SECRET-4711",)"
                     R"("device_ids":["ctl-1","ctl-2"],"org_id":"org-1","site_id":null,)"
                     R"("expires_at":"2026-01-31T12:00:00Z","version":1)";
  return text + overrides_last + "}";
}

// The same document with one key replaced (its value given as JSON).
std::string with(const std::string& key, const std::string& value) {
  auto text = credential_json();
  const auto at = text.find("\"" + key + "\":");
  // A fatal ASSERT cannot be used in a function that returns a value, so a mistyped key is
  // recorded as a failure and the function goes on.
  EXPECT_NE(at, std::string::npos);
  // The 3 stands for two quotes and the colon: "version" has 7 letters, so its value starts 10
  // characters after the opening quote.
  const auto start = at + key.size() + 3;
  std::size_t end = start;
  // Counts open brackets inside the value, so that only a comma outside them ends it. For
  // device_ids the "[" raises the depth to 1, the comma between the two ids is passed over, the
  // "]" brings it back to 0, and the next comma ends the value.
  int depth = 0;
  bool in_string = false;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') ++end;
      else if (c == '"') in_string = false;
      // Brackets and commas inside a string are text and must not reach the tests below.
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 is the brace of the document itself, which is how the last
      // member, version, finds its end.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) break;
  }
  return text.substr(0, start) + value + text.substr(end);
}

// First sets the value to 0, so that the member has a known length whatever it held before.
std::string without(const std::string& key) {
  auto text = with(key, "0");
  const auto at = text.find("\"" + key + "\":0");
  // Two quotes, the colon and the 0 make 4 characters beside the name: for org_id that is 6 + 4 =
  // 10.
  const auto end = at + key.size() + 4;
  // drop the member and one comma beside it
  if (text[end] == ',') return text.substr(0, at) + text.substr(end + 1);
  // The last member has no comma after it, so the one before it goes instead; leaving it would
  // make the JSON invalid.
  return text.substr(0, at - 1) + text.substr(end);
}

TEST(EdgeCredential, AValidFileIsLoadedWithEveryField) {
  TempDir dir;
  // The appended member shows that unknown keys are tolerated, nested ones included.
  const auto path = dir.write("cred.json", credential_json(R"(,"unknown":{"x":[1]})"));
  auto loaded = load_edge_credential(path, at(noon - seconds(1)));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->credential_id, "cred-1");
  EXPECT_EQ(loaded->installation_id, "inst-1");
  EXPECT_EQ(loaded->token, "Zq8-SECRET-4711");
  EXPECT_EQ(loaded->device_ids, (std::vector<std::string>{"ctl-1", "ctl-2"}));
  EXPECT_EQ(loaded->org_id, "org-1");
  EXPECT_FALSE(loaded->site_id);
  EXPECT_EQ(loaded->expires_at, noon);
  EXPECT_EQ(loaded->version, 1);
}

TEST(EdgeCredential, SiteIdMayBeAbsentNullOrText) {
  TempDir dir;
  for (const auto& text : {without("site_id"), with("site_id", "null"), with("site_id", "\"site-9\"")}) {
    const auto path = dir.write("cred.json", text);
    auto loaded = load_edge_credential(path, at(noon - hours(1)));
    // The message is built only when the check fails, so error() is not called on a loaded
    // credential.
    EXPECT_TRUE(loaded) << text << ": " << loaded.error().to_string();
  }
}

TEST(EdgeCredential, ModesThatLetGroupOrOthersInAreRefusedBeforeReading) {
  TempDir dir;
  // Bits of the owner do not matter, not even execute in 0700.
  for (const mode_t mode : {0600, 0400, 0700}) {
    const auto path = dir.write("cred.json", credential_json(), mode);
    EXPECT_TRUE(load_edge_credential(path, at(noon - hours(1)))) << std::oct << mode;
  }
  struct Case {
    mode_t mode;
    const char* shown;
  };
  // 0610 gives the group execute only, yet it is refused: any access for group or others counts,
  // not just reading.
  for (const auto& c : {Case{0644, "644"}, Case{0640, "640"}, Case{0604, "604"}, Case{0610, "610"}}) {
    // Not JSON at all: only the mode can be reported, as the content is not read.
    const auto path = dir.write("cred-" + std::string(c.shown) + ".json", "not json", c.mode);
    auto loaded = load_edge_credential(path, at(noon - hours(1)));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "edge credential file " + path.string() +
                                              " must not be accessible by group or other users (mode " + c.shown + ")");
  }
}

TEST(EdgeCredential, FilesThatCannotBeReadGiveTheAccessError) {
  TempDir dir;
  const auto missing = dir.path() / "missing.json";
  auto loaded = load_edge_credential(missing, at(noon));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "failed to access edge credential file " + missing.string() + ": No such file or directory");

  // White space before a JSON document is legal, so the size is the only fault here: 70 * 1024 is
  // 71680 bytes against a limit of 65536.
  const auto big = dir.write("big.json", std::string(70 * 1024, ' ') + credential_json());
  loaded = load_edge_credential(big, at(noon - hours(1)));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "failed to access edge credential file " + big.string() + ": file is larger than 65536 bytes");

  const auto binary = dir.write("binary.json", "{\"\xff\":1}");
  loaded = load_edge_credential(binary, at(noon - hours(1)));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "failed to access edge credential file " + binary.string() + ": stream did not contain valid UTF-8");

  // Mode 0700 takes the folder past the permission test, so the failure has to come from its not
  // being a file. Only the kind of error is compared, not its text.
  const auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  loaded = load_edge_credential(folder, at(noon - hours(1)));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, EdgeCredentialError::Kind::Access);

  // A FIFO with the right owner and mode must be refused, not wait for a writer.
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  loaded = load_edge_credential(fifo, at(noon - hours(1)));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "failed to access edge credential file " + fifo.string() + ": not a regular file");
}

// Whoever owns the file could rewrite it, whatever its mode.
TEST(EdgeCredential, AFileOwnedByAnotherUserIsRefused) {
  // Giving a file to another user takes root rights, so the test is skipped without them.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  const auto path = dir.write("cred.json", credential_json());
  // Root could read the file whoever owns it, so the refusal can only come from the comparison of
  // owners.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto loaded = load_edge_credential(path, at(noon - hours(1)));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "failed to access edge credential file " + path.string() +
                                            ": file is owned by uid 65534, not by this process's uid 0");
}

// The clock stands at noon, so a document with its usual expiry has already expired. A case that
// expects another error therefore also shows that this error is found before the expiry is tested.
TEST(EdgeCredential, EveryRuleOfTheFileHasItsOwnError) {
  struct Case {
    std::string text;
    std::string expected;  // "{path}" stands for the file's path
  };
  // A version that fits u8 but is not 1 is unsupported, while 256 does not fit and is already a
  // JSON fault. 13:00 at +01:00 is the same instant as 12:00 UTC, and a half second is shown as
  // ".500". In the version 3 case the position of "cred-1" comes from the unchanged document; it
  // still holds, because version stands after it.
  const Case cases[] = {
      {with("version", "2"), "unsupported edge credential file version 2"},
      {with("version", "0"), "unsupported edge credential file version 0"},
      {with("credential_id", "\" \""), "invalid edge credential: credential_id must not be empty"},
      {with("installation_id", "\"\""), "invalid edge credential: installation_id must not be empty"},
      {with("token", "\"  \\t \""), "invalid edge credential: token must not be empty"},
      {with("org_id", "\"\\n\""), "invalid edge credential: org_id must not be empty"},
      // Unicode white space (no-break space, em space) is blank too.
      {with("org_id", "\"\\u00a0\\u2003\""), "invalid edge credential: org_id must not be empty"},
      {with("device_ids", "[]"), "invalid edge credential: device_ids must not be empty"},
      {with("device_ids", "[\"ctl-1\",\" \"]"), "invalid edge credential: device_ids must not contain empty values"},
      {with("device_ids", "[\"ctl-1\",\"ctl-2\",\"ctl-1\"]"), "invalid edge credential: duplicate device id 'ctl-1'"},
      {with("expires_at", "\"2026-01-31T12:00:00Z\""), "edge credential expired at 2026-01-31 12:00:00 UTC"},
      {with("expires_at", "\"2026-01-31T13:00:00+01:00\""), "edge credential expired at 2026-01-31 12:00:00 UTC"},
      {with("expires_at", "\"2026-01-31T11:59:59.5Z\""), "edge credential expired at 2026-01-31 11:59:59.500 UTC"},
      // The first failing rule wins: version before fields, fields before expiry.
      {with("version", "3").replace(credential_json().find("cred-1"), 6, " "), "unsupported edge credential file version 3"},
      {with("version", "256"), "invalid edge credential JSON in {path}: invalid value: integer `256`, expected u8 at `version`"},
      {with("version", "\"1\""), "invalid edge credential JSON in {path}: invalid type: string \"1\", expected u8 at `version`"},
      {without("org_id"), "invalid edge credential JSON in {path}: missing field `org_id`"},
      {without("token"), "invalid edge credential JSON in {path}: missing field `token`"},
      {with("expires_at", "\"2026-01-31 12:00\""),
       "invalid edge credential JSON in {path}: expires_at: not an RFC 3339 date-time with an offset"},
      {with("expires_at", "\"2026-02-30T12:00:00Z\""),
       "invalid edge credential JSON in {path}: expires_at: not an RFC 3339 date-time with an offset"},
      {with("expires_at", "\"2026-01-31T12:00:00\""),
       "invalid edge credential JSON in {path}: expires_at: not an RFC 3339 date-time with an offset"},
      {"[1]", "invalid edge credential JSON in {path}: invalid type: sequence, expected struct EdgeCredentialFile"},
  };
  TempDir dir;
  // Written once only to learn the path; each case then overwrites the file.
  const auto path = dir.write("cred.json", "");
  for (const auto& c : cases) {
    dir.write("cred.json", c.text);
    auto loaded = load_edge_credential(path, at(noon));
    ASSERT_FALSE(loaded) << c.text;
    auto expected = c.expected;
    // The path is known only at run time, so it is put in here; 6 is the length of "{path}".
    if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
    EXPECT_EQ(loaded.error().to_string(), expected) << c.text;
  }
}

TEST(EdgeCredential, JsonFaultsNameTheFileAndNeverTheToken) {
  TempDir dir;
  // The faults are text after the document, a second token member, a token given as an array and a
  // token given as a number. The last three put the secret, or part of it, right where the parser
  // fails.
  const std::string bad[] = {
      credential_json() + "x",
      credential_json().substr(0, credential_json().size() - 1) + ",\"token\":\"Zq8-SECRET-4711\"}",
      with("token", "[\"Zq8-SECRET-4711\"]"),
      with("token", "4711"),
  };
  for (const auto& text : bad) {
    const auto path = dir.write("cred.json", text);
    auto loaded = load_edge_credential(path, at(noon - hours(1)));
    ASSERT_FALSE(loaded) << text;
    const auto message = loaded.error().to_string();
    // rfind from position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(message.rfind("invalid edge credential JSON in " + path.string() + ": ", 0), 0U) << message;
    EXPECT_EQ(message.find("Zq8"), std::string::npos) << message;
    // Looked for separately, as the case with a numeric token holds only this part of the secret.
    EXPECT_EQ(message.find("4711"), std::string::npos) << message;
  }
}

// The expiry instant itself no longer counts as valid: a nanosecond before it the file loads,
// exactly at it the file does not.
TEST(EdgeCredential, ExpiryIsStrictAndFollowsTheInjectedClock) {
  TempDir dir;
  const auto path = dir.write("cred.json", credential_json());
  EXPECT_TRUE(load_edge_credential(path, at(noon - nanoseconds(1))));
  EXPECT_FALSE(load_edge_credential(path, at(noon)));
  EXPECT_FALSE(load_edge_credential(path, at(noon + hours(24 * 365))));
}

TEST(EdgeCredential, ScopeIsAnExactMatchAndRechecksTheExpiry) {
  TempDir dir;
  const auto path = dir.write("cred.json", credential_json());
  auto loaded = load_edge_credential(path, at(noon - hours(1)));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(check_credential_scope(*loaded, "ctl-2", at(noon - hours(1))));
  // The ids differ from an authorized one by case, by a trailing space, by being only its
  // beginning, and by being empty.
  for (const std::string id : {"CTL-2", "ctl-2 ", "ctl", ""}) {
    auto scoped = check_credential_scope(*loaded, id, at(noon - hours(1)));
    ASSERT_FALSE(scoped) << id;
    EXPECT_EQ(scoped.error().to_string(), "edge credential is not authorized for device '" + id + "'");
  }
  // The credential was loaded an hour before its expiry and ctl-2 is in it, so only the new clock
  // can cause this refusal.
  auto expired = check_credential_scope(*loaded, "ctl-2", at(noon));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().to_string(), "edge credential expired at 2026-01-31 12:00:00 UTC");
}

}  // namespace
}  // namespace vellmor::edge
