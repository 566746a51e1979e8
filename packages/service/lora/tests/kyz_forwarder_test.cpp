/*
 * Exercises the forwarder that posts controller events to an HTTP function and decides from the
 * answer whether a message is settled, retried or dropped. The fixture joins a scripted loopback
 * server, a clock the tests move by hand and a temporary folder for the record of the currently
 * failing message. Most tests send one or more events through forward(), then compare the outcome
 * with the record in memory, its file and the log. The record file outlives a forwarder, so
 * building a second one on the same path stands for a restart.
 */
#include "vellmor/lora/kyz_forwarder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>

#include "functions_stub.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::lora {
namespace {

namespace fs = std::filesystem;
using testing::FunctionsStub;

constexpr std::string_view kToken = "tok-5ecret-123";
constexpr std::string_view kUpTopic =
    "application/9750b9a0-0000-4000-a000-000000000002/device/0102030405060708/event/up";
constexpr std::string_view kTxackTopic =
    "application/9750b9a0-0000-4000-a000-000000000002/device/0102030405060708/event/txack";
constexpr std::string_view kOtherDeviceTopic =
    "application/9750b9a0-0000-4000-a000-000000000002/device/a1a2a3a4a5a6a7a8/event/up";
// Both devices send this same payload, so their message keys differ by topic alone.
constexpr std::string_view kPayload = R"({"deviceInfo":{"devEui":"0102030405060708"},"fPort":10,"data":"AQI="})";
constexpr std::uint64_t kStart = 1'800'000'000;
// Stands for a message other than the ones sent, so a test can see whether a record was kept,
// cleared or replaced.
constexpr std::uint64_t kOtherKey = 77;

// Folds the kind of result and its text into one string, so a single comparison checks both. An
// error that is not permanent is shown as transient.
std::string describe(const IngestOutcome& outcome) {
  if (outcome) return "Ok";
  return std::string(outcome.error().is_permanent() ? "Permanent: " : "Transient: ") + outcome.error().text;
}

// A missing file also reads as an empty string, so tests that care about existence check it
// separately.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lstat does not follow a symbolic link, so the mode is that of the entry at the path itself. The
// mask keeps the set-id and sticky bits along with the nine permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each test gets its own folder, clock and server, so neither a record nor a request carries over
// from one test to the next.
class KyzForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kyz-forwarder-XXXXXX").string();
    // mkdtemp writes the generated name into the buffer it is given, so the pattern has to be a
    // mutable string and holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The state folder is only named here, not created. Tests that need it with a certain content
    // or mode make it themselves; the others leave that to the forwarder.
    record_file_ = dir_ / "state" / "kyz.poison";
  }
  void TearDown() override {
    std::error_code ignored;
    // Gives the owner full access again before the removal, since a test may have changed the
    // mode. Errors are ignored because the folder need not exist.
    fs::permissions(dir_ / "state", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  KyzForwarderSettings settings(std::string url, PoisonBudget budget = {}) {
    KyzForwarderSettings s;
    s.url = std::move(url);
    s.token = std::string(kToken);
    s.budget = budget;
    s.poison_file = record_file_;
    // The clock reads the fixture's counter through this, so a forwarder must not be used after
    // the fixture is gone. Moving the counter lets tests cover 900 seconds without sleeping.
    s.clock = [this] { return now_.load(); };
    return s;
  }
  KyzForwarder make(PoisonBudget budget = {}) { return make_for(functions_.url(), budget); }
  // Creation reads the record file, so a forwarder made while an earlier record is still on disk
  // starts with that record.
  KyzForwarder make_for(std::string url, PoisonBudget budget = {}) {
    auto forwarder = KyzForwarder::create(settings(std::move(url), budget));
    EXPECT_TRUE(forwarder) << forwarder.error().text;
    return std::move(*forwarder);
  }

  IngestOutcome forward(KyzForwarder& forwarder, std::string_view topic = kUpTopic,
                        std::string_view payload = kPayload) {
    return io_.run(forward_controller_event(forwarder, topic, payload));
  }

  // A record of another message, as a failure before this one left it.
  void seed_other_record(KyzForwarder& forwarder) {
    forwarder.note_poison_failure(kOtherKey);
    // The file holds the message key, the time of the first failure in seconds and the number of
    // attempts, separated by single spaces: at the start time this is "77 1800000000 1". An older
    // record of the same key would give 2 attempts and stop the test here.
    ASSERT_EQ(read_text(record_file_), std::to_string(kOtherKey) + " " + std::to_string(now_.load()) + " 1");
  }

  fs::path dir_;
  fs::path record_file_;
  // Atomic because the test moves it while forwarding work runs on other threads.
  std::atomic<std::uint64_t> now_{kStart};
  FunctionsStub functions_;
  // Declared last and so destroyed first, while the server and the clock that its work uses still
  // exist.
  fixtures::IoThreads io_{2};
};

// The vectors are compared in order, so uplinks must come first. The + is the MQTT wildcard for
// one topic level, which here covers every device of the one application.
TEST(KyzTopicFilters, UplinksThenTransmitAcknowledgements) {
  EXPECT_EQ(kyz_topic_filters(), (std::vector<std::string>{
                                     "application/9750b9a0-0000-4000-a000-000000000002/device/+/event/up",
                                     "application/9750b9a0-0000-4000-a000-000000000002/device/+/event/txack",
                                 }));
}

TEST(MessageKey, FnvOneAOverTopicZeroBytePayload) {
  // Even with both parts empty the separating zero byte is hashed, so the result is not the bare
  // FNV offset basis 14695981039346656037.
  EXPECT_EQ(message_key("", ""), 12638153115695167455ULL);
  EXPECT_EQ(message_key(kUpTopic, R"({"fPort":1})"), 18273231702368282395ULL);
  // The zero byte keeps the boundary: moving a byte across it changes the key.
  EXPECT_EQ(message_key("a", "bc"), 12340134017423684899ULL);
  EXPECT_EQ(message_key("ab", "c"), 18258086037221804135ULL);
  // The length is given explicitly, because a view built from the bare literal would end at the
  // zero byte and hash only "b".
  EXPECT_EQ(message_key("a", std::string_view("b\0c", 3)), 4588683120707478447ULL);
}

TEST(PoisonBudget, DebugTextNamesTypeAndFields) {
  EXPECT_EQ(PoisonBudget{}.debug_text(), "PoisonBudget { unknown_attempts: 3, failed_attempts: 5, failed_secs: 900 }");
  EXPECT_EQ((PoisonBudget{3, 1, 0}).debug_text(), "PoisonBudget { unknown_attempts: 3, failed_attempts: 1, failed_secs: 0 }");
}

// Sets or, given a null value, unsets a variable for one scope and puts back what was there
// before. This keeps the tests independent of the environment they are started in. The name is
// kept as a pointer, so it has to outlive the object; the callers pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the variable is changed, since setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps after someone else had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// All four variables are removed first, so a value set on the machine cannot hide a changed
// default.
TEST(KyzForwarderSettingsFromEnv, DefaultsWhenUnset) {
  ScopedEnv url("KYZ_INGEST_URL", nullptr);
  ScopedEnv secs("KYZ_INGEST_POISON_SECS", nullptr);
  ScopedEnv attempts("KYZ_INGEST_POISON_ATTEMPTS", nullptr);
  ScopedEnv file("KYZ_INGEST_POISON_FILE", nullptr);
  const KyzForwarderSettings s = kyz_forwarder_settings_from_env();
  EXPECT_EQ(s.url, "http://functions:9000/kyz-lorawan-ingest");
  EXPECT_EQ(s.budget, (PoisonBudget{3, 5, 900}));
  EXPECT_EQ(s.poison_file, fs::path("/tmp/vellmor-lora/kyz-ingest.poison"));
  EXPECT_EQ(s.token, "");
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.request_timeout, std::chrono::seconds(30));
}

TEST(KyzForwarderSettingsFromEnv, ReadsEachVariable) {
  ScopedEnv url("KYZ_INGEST_URL", "http://fn.local:9000/ingest//");
  ScopedEnv file("KYZ_INGEST_POISON_FILE", "/var/lib/lora/poison");
  const KyzForwarderSettings s = kyz_forwarder_settings_from_env();
  EXPECT_EQ(s.url, "http://fn.local:9000/ingest//");  // as set; the slashes go when the forwarder is built
  EXPECT_EQ(s.poison_file, fs::path("/var/lib/lora/poison"));

  struct Case {
    const char* secs;
    const char* attempts;
    PoisonBudget expected;
  };
  // The first number of the expected budget, 3, stays the same whatever is set. Attempts of 0 are
  // raised to 1, and a count beyond 32 bits is held at 4294967295. Seconds behave differently: 0
  // is taken as it is, and a value beyond 64 bits falls back to 900. Negative, empty and
  // non-numeric texts fall back in both.
  const Case cases[] = {
      {"60", "7", {3, 7, 60}},
      {" +60 ", "+7", {3, 7, 60}},
      {"0", "0", {3, 1, 0}},
      {"-5", "-3", {3, 5, 900}},
      {"soon", "many", {3, 5, 900}},
      {"", "", {3, 5, 900}},
      {"18446744073709551615", "4294967296", {3, 4294967295U, 18446744073709551615ULL}},
      {"18446744073709551616", "99999999999999", {3, 4294967295U, 900}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secs) + " / " + c.attempts);
    ScopedEnv secs("KYZ_INGEST_POISON_SECS", c.secs);
    ScopedEnv attempts("KYZ_INGEST_POISON_ATTEMPTS", c.attempts);
    EXPECT_EQ(poison_budget_from_env(), c.expected);
    EXPECT_EQ(kyz_forwarder_settings_from_env().budget, c.expected);
  }
}

TEST(ParsePoisonRecord, ThreeNumbersOfTheirWidths) {
  struct Case {
    std::string_view text;
    std::optional<PoisonRecord> expected;
  };
  // The key and the time may fill 64 bits but the attempts only 32, so 4294967296 as the third
  // number is refused. Text after the third number is ignored when a space separates it, while
  // "3x" spoils the number itself. The literal with the Unicode spaces is split because a
  // hexadecimal escape would otherwise swallow the digit that follows it.
  const Case cases[] = {
      {"1 2 3", PoisonRecord{1, 2, 3}},
      {"  +1\n2\t3 and more", PoisonRecord{1, 2, 3}},
      {"18446744073709551615 18446744073709551615 4294967295",
       PoisonRecord{18446744073709551615ULL, 18446744073709551615ULL, 4294967295U}},
      {"1\xE2\x80\x83" "2\xC2\xA0" "3", PoisonRecord{1, 2, 3}},  // Unicode spaces separate too
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"1 x 3", std::nullopt},
      {"1 2 4294967296", std::nullopt},
      {"18446744073709551616 2 3", std::nullopt},
      {"-1 2 3", std::nullopt},
      {"1 2 3x", std::nullopt},
      {"++1 2 3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_poison_record(c.text), c.expected);
  }
}

// Both the topic and the payload matter here: the last topic level becomes the event parameter,
// and the body must arrive byte for byte. The first payload is 14 bytes long, its zero byte being
// the tenth, so a body cut there would lose "tail".
TEST_F(KyzForwarderTest, RequestCarriesTokenJsonTypeKindAndPayloadUnchanged) {
  // Raw payload bytes, not UTF-8 and with a zero byte, go out as they came.
  const std::string raw_payload("{\"a\":\"\xFF\"}\0tail", 14);
  KyzForwarder forwarder = make();
  ASSERT_EQ(describe(forward(forwarder, kUpTopic, raw_payload)), "Ok");
  ASSERT_EQ(describe(forward(forwarder, kTxackTopic, kPayload)), "Ok");

  const auto requests = functions_.requests();
  ASSERT_EQ(requests.size(), 2U);
  const struct {
    std::string_view target;
    std::string_view body;
  } expected[] = {{"/kyz-lorawan-ingest?event=up", raw_payload}, {"/kyz-lorawan-ingest?event=txack", kPayload}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, expected[i].target);
    EXPECT_EQ(requests[i].body, expected[i].body);
    EXPECT_EQ(requests[i].headers.get("Authorization"), "Bearer " + std::string(kToken));
    // get returns one value, so a header sent twice would pass the comparison above; the count
    // rules that out.
    EXPECT_EQ(requests[i].headers.get_all("Authorization").size(), 1U);
    EXPECT_EQ(requests[i].headers.get("Content-Type"), "application/json");
  }
}

TEST_F(KyzForwarderTest, EventPairJoinsTheEndpointsQuery) {
  // Trailing slashes go before the query is added. An endpoint without a query gets "?event=up",
  // one with a query gets "&event=up", and one ending in a bare question mark gets the pair with
  // no further separator.
  const struct {
    std::string suffix;
    std::string endpoint_suffix;
    std::string target;
  } cases[] = {
      {"/kyz-lorawan-ingest//", "/kyz-lorawan-ingest", "/kyz-lorawan-ingest?event=up"},
      {"/fn?tenant=a", "/fn?tenant=a", "/fn?tenant=a&event=up"},
      {"/fn?", "/fn?", "/fn?event=up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    KyzForwarder forwarder = make_for(functions_.url(c.suffix));
    EXPECT_EQ(forwarder.endpoint(), functions_.url(c.endpoint_suffix));
    ASSERT_EQ(describe(forward(forwarder)), "Ok");
    EXPECT_EQ(functions_.requests().back().target, c.target);
  }
}

TEST_F(KyzForwarderTest, TopicOutsideTheControllerShapeIsDroppedUnsent) {
  // Each topic misses the expected shape in one way: a level too many, another event kind,
  // "devices" for "device", "app" for "application", no "event" level, or nothing at all. For the
  // empty topic the error text ends right after the space.
  const std::string_view topics[] = {
      "application/9750b9a0-0000-4000-a000-000000000002/device/0102030405060708/event/up/extra",
      "application/9750b9a0-0000-4000-a000-000000000002/device/0102030405060708/event/down",
      "application/9750b9a0-0000-4000-a000-000000000002/devices/0102030405060708/event/up",
      "app/9750b9a0-0000-4000-a000-000000000002/device/0102030405060708/event/up",
      "application/9750b9a0-0000-4000-a000-000000000002/device/0102030405060708/up",
      "",
  };
  KyzForwarder forwarder = make();
  for (const std::string_view topic : topics) {
    SCOPED_TRACE(std::string(topic));
    EXPECT_EQ(describe(forward(forwarder, topic)), "Permanent: unexpected topic " + std::string(topic));
  }
  EXPECT_TRUE(functions_.requests().empty());
}

TEST_F(KyzForwarderTest, EachAnswerSettlesRetriesOrCounts) {
  // What should become of a record that belongs to another message: removed from memory and disk,
  // left exactly as it was, or replaced by a first failure of the message just sent.
  enum class Record { Cleared, Untouched, Counted };
  struct Case {
    unsigned status;
    std::string body;
    std::string outcome;
    Record record;
  };
  const std::string refused = "Permanent: function refused the event ";
  // A 400 settles as Ok only when the JSON has a string member "error" that begins with one of the
  // known texts; the same words later in the text, under another key, inside an array or as plain
  // text are a refusal. Statuses such as 401, 429 and 503 are retried without counting, with the
  // answer in the error text. A 404 counts only if it names an unknown device, whereas both 409
  // rows count.
  const Case cases[] = {
      {200, R"({"ok":true})", "Ok", Record::Cleared},
      {204, "", "Ok", Record::Cleared},
      {202, "accepted", "Ok", Record::Cleared},
      {400, R"({"error":"Unsupported Kyz uplink fPort 12"})", "Ok", Record::Cleared},
      {400, R"({"error":"Missing or invalid fPort"})", "Ok", Record::Cleared},
      {400, R"({"error":"Kyz uplink requires base64 data, got none"})", "Ok", Record::Cleared},
      {400, R"({"error":"Bad frame: Unsupported Kyz uplink fPort"})", refused + "(400 Bad Request)", Record::Cleared},
      {400, R"({"message":"Unsupported Kyz uplink fPort 12"})", refused + "(400 Bad Request)", Record::Cleared},
      {400, R"({"error":["Unsupported Kyz uplink fPort 12"]})", refused + "(400 Bad Request)", Record::Cleared},
      {400, "Unsupported Kyz uplink fPort 12", refused + "(400 Bad Request)", Record::Cleared},
      {422, R"({"error":"Unknown device DevEUI 01"})", refused + "(422 Unprocessable Entity)", Record::Cleared},
      {401, R"({"error":"bad token"})", R"(Transient: function answered 401 Unauthorized: {"error":"bad token"})",
       Record::Untouched},
      {403, "no", "Transient: function answered 403 Forbidden: no", Record::Untouched},
      {408, "", "Transient: function answered 408 Request Timeout: ", Record::Untouched},
      {429, "slow", "Transient: function answered 429 Too Many Requests: slow", Record::Untouched},
      {502, "gw", "Transient: function answered 502 Bad Gateway: gw", Record::Untouched},
      {503, "down", "Transient: function answered 503 Service Unavailable: down", Record::Untouched},
      {504, "late", "Transient: function answered 504 Gateway Timeout: late", Record::Untouched},
      {404, R"({"error":"function not found"})",
       R"(Transient: function answered 404 Not Found: {"error":"function not found"})", Record::Untouched},
      {404, R"({"error":"Unknown device DevEUI 0102030405060708"})",
       "Transient: function answered 404 Not Found (attempt 1)", Record::Counted},
      {409, R"({"error":"ChirpStack identity mismatch for 0102030405060708"})",
       "Transient: function answered 409 Conflict (attempt 1)", Record::Counted},
      {409, R"({"error":"version conflict"})", "Transient: function answered 409 Conflict (attempt 1)",
       Record::Counted},
      {500, "boom", "Transient: function answered 500 Internal Server Error (attempt 1)", Record::Counted},
      {410, "", "Transient: function answered 410 Gone (attempt 1)", Record::Counted},
      {302, "", "Transient: function answered 302 Found (attempt 1)", Record::Counted},
      {599, "", "Transient: function answered 599 <unknown status code> (attempt 1)", Record::Counted},
  };
  const std::uint64_t key = message_key(kUpTopic, kPayload);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    std::error_code ignored;
    // A record left by the previous row would be loaded by the new forwarder. Seeding the same key
    // again would then make it 2 attempts instead of the 1 that the helper requires.
    fs::remove(record_file_, ignored);
    KyzForwarder forwarder = make();
    seed_other_record(forwarder);
    const std::string seeded = read_text(record_file_);
    // Separates the seeded failure from the one about to happen, so the time in the record shows
    // which of the two it describes.
    now_ += 10;
    functions_.answer_always(c.status, c.body);

    EXPECT_EQ(describe(forward(forwarder)), c.outcome);
    switch (c.record) {
      case Record::Cleared:
        EXPECT_EQ(forwarder.poison_record(), std::nullopt);
        // symlink_status looks at the entry itself, so even a dangling link left at the path would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(record_file_)));
        break;
      case Record::Untouched:
        EXPECT_EQ(forwarder.poison_record(), (PoisonRecord{kOtherKey, now_ - 10, 1}));
        EXPECT_EQ(read_text(record_file_), seeded);
        break;
      case Record::Counted:
        // Only one record is held: the new failure replaces the other message's instead of
        // standing beside it.
        EXPECT_EQ(forwarder.poison_record(), (PoisonRecord{key, now_, 1}));
        EXPECT_EQ(read_text(record_file_), std::to_string(key) + " " + std::to_string(now_.load()) + " 1");
        break;
    }
    now_ += 10;
  }
}

// Walks single messages through repeated failures under two limits. Unknown devices and identity
// mismatches are given up by attempts alone; other counted failures need both enough attempts and
// enough time since the first one.
TEST_F(KyzForwarderTest, RetriesUntilTheBudgetIsSpent) {
  struct Step {
    std::uint64_t at;  // seconds after the first failure
    std::string outcome;
  };
  struct Case {
    const char* name;
    PoisonBudget budget;
    unsigned status;
    std::string body;
    std::vector<Step> steps;
  };
  const std::string unknown = R"({"error":"Unknown device DevEUI 0102030405060708"})";
  const std::string mismatch = R"({"error":"ChirpStack identity mismatch"})";
  // With the default budget of 5 attempts and 900 seconds, the fifth failure at 600 is still too
  // early, and so is the sixth at 899; the seventh at 900 meets both limits. In the next row 950,
  // 960 and 970 are late enough but are only attempts 2 to 4, so the drop waits for the fifth at
  // 1000. The mismatch row stops at its third attempt although its general budget allows 100.
  const Case cases[] = {
      {"unknown device: three attempts whatever the time",
       {},
       404,
       unknown,
       {{0, "Transient: function answered 404 Not Found (attempt 1)"},
        {0, "Transient: function answered 404 Not Found (attempt 2)"},
        {1, "Permanent: function answered 404 Not Found for 3 attempts over 1s"}}},
      {"identity mismatch ignores a generous general budget",
       {3, 100, 100000},
       409,
       mismatch,
       {{0, "Transient: function answered 409 Conflict (attempt 1)"},
        {5, "Transient: function answered 409 Conflict (attempt 2)"},
        {10, "Permanent: function answered 409 Conflict for 3 attempts over 10s"}}},
      {"fifth failure inside the time is retried, first after 900 s is dropped",
       {},
       500,
       "boom",
       {{0, "Transient: function answered 500 Internal Server Error (attempt 1)"},
        {100, "Transient: function answered 500 Internal Server Error (attempt 2)"},
        {200, "Transient: function answered 500 Internal Server Error (attempt 3)"},
        {300, "Transient: function answered 500 Internal Server Error (attempt 4)"},
        {600, "Transient: function answered 500 Internal Server Error (attempt 5)"},
        {899, "Transient: function answered 500 Internal Server Error (attempt 6)"},
        {900, "Permanent: function answered 500 Internal Server Error for 7 attempts over 900s"}}},
      {"fifth failure after the time is dropped",
       {},
       500,
       "boom",
       {{0, "Transient: function answered 500 Internal Server Error (attempt 1)"},
        {950, "Transient: function answered 500 Internal Server Error (attempt 2)"},
        {960, "Transient: function answered 500 Internal Server Error (attempt 3)"},
        {970, "Transient: function answered 500 Internal Server Error (attempt 4)"},
        {1000, "Permanent: function answered 500 Internal Server Error for 5 attempts over 1000s"}}},
      {"budget from the settings, 409 without the mismatch text",
       {3, 2, 10},
       409,
       R"({"error":"stale"})",
       {{0, "Transient: function answered 409 Conflict (attempt 1)"},
        {5, "Transient: function answered 409 Conflict (attempt 2)"},
        {10, "Permanent: function answered 409 Conflict for 3 attempts over 10s"}}},
      {"one attempt and no time: dropped at once",
       {3, 1, 0},
       500,
       "",
       {{0, "Permanent: function answered 500 Internal Server Error for 1 attempts over 0s"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row ends in a drop that removes the record file, so the next forwarder starts without a
    // history.
    KyzForwarder forwarder = make(c.budget);
    functions_.answer_always(c.status, c.body);
    const std::uint64_t first = now_;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      // Steps are set from the row's starting time, not added up, so each one states the age that
      // the outcome text should report.
      now_ = first + step.at;
      EXPECT_EQ(describe(forward(forwarder)), step.outcome);
    }
    // Giving up also clears the record, so the next failing message starts counting from one.
    EXPECT_EQ(forwarder.poison_record(), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(record_file_)));
    now_ += 10000;
  }
}

TEST_F(KyzForwarderTest, RedeliveryCountsOnTheSameRecordAnotherDeviceStartsANewOne) {
  KyzForwarder forwarder = make();
  functions_.answer_always(500, "");
  forward(forwarder);
  now_ += 30;
  EXPECT_EQ(describe(forward(forwarder)), "Transient: function answered 500 Internal Server Error (attempt 2)");
  // The second failure came 30 seconds later, yet the record keeps the time of the first, because
  // the age is measured from there.
  EXPECT_EQ(forwarder.poison_record(), (PoisonRecord{message_key(kUpTopic, kPayload), kStart, 2}));

  now_ += 30;
  EXPECT_EQ(describe(forward(forwarder, kOtherDeviceTopic)),
            "Transient: function answered 500 Internal Server Error (attempt 1)");
  // The payload is unchanged, so the new record is due to the other topic alone. It begins at the
  // current time, 60 seconds after the start, with one attempt.
  EXPECT_EQ(forwarder.poison_record(), (PoisonRecord{message_key(kOtherDeviceTopic, kPayload), kStart + 60, 1}));
}

TEST_F(KyzForwarderTest, RecordSurvivesARestart) {
  const std::uint64_t key = message_key(kUpTopic, kPayload);
  functions_.answer_always(500, "boom");
  {
    KyzForwarder before = make();
    // Failures fall at 0, 10 and 20 seconds, and the clock stands at 30 afterwards. The file must
    // still carry the starting time, together with 3 attempts.
    for (int i = 0; i < 3; ++i) {
      forward(before);
      now_ += 10;
    }
    EXPECT_EQ(read_text(record_file_), std::to_string(key) + " " + std::to_string(kStart) + " 3");
  }

  KyzForwarder after = make();
  // Nothing has been sent yet, so these values can only have come from the file.
  EXPECT_EQ(after.poison_record(), (PoisonRecord{key, kStart, 3}));
  fixtures::LogCapture logs;
  // At 950 seconds the age is past 900, but this is only attempt 4 of the 5 needed, so the message
  // is retried. Attempt 5 at 960 meets both limits, which holds only if the count and the first
  // time both survived.
  now_ = kStart + 950;
  EXPECT_EQ(describe(forward(after)), "Transient: function answered 500 Internal Server Error (attempt 4)");
  const auto retried = logs.events("the function did not accept a Controller event; it will be sent again");
  ASSERT_EQ(retried.size(), 1U);
  EXPECT_EQ(retried[0]["fields"]["attempts"], 4);
  EXPECT_EQ(retried[0]["fields"]["age_secs"], 950);

  now_ = kStart + 960;
  EXPECT_EQ(describe(forward(after)),
            "Permanent: function answered 500 Internal Server Error for 5 attempts over 960s");
}

TEST_F(KyzForwarderTest, UnreadableRecordFileIsIgnoredAndLeftAsItIs) {
  fs::create_directory(record_file_.parent_path());
  const std::string_view contents[] = {"1 2", "1 two 3", "", "1 2 -3"};
  for (const std::string_view content : contents) {
    SCOPED_TRACE(std::string(content));
    write_text(record_file_, content);
    KyzForwarder forwarder = make();
    EXPECT_EQ(forwarder.poison_record(), std::nullopt);
    // Settling without a record touches no file either.
    ASSERT_EQ(describe(forward(forwarder)), "Ok");
    // Success clears a record only when one is held, so a file that could not be read keeps its
    // content.
    EXPECT_EQ(read_text(record_file_), content);
  }
}

TEST_F(KyzForwarderTest, RecordBehindASymbolicLinkIsNotRestored) {
  fs::create_directory(record_file_.parent_path());
  const fs::path real = dir_ / "real.poison";
  write_text(real, "5 6 2");
  fs::create_symlink(real, record_file_);
  // The target itself can be read, so the empty result on the next line is due to the link and not
  // to the text.
  EXPECT_EQ(read_poison_record(real), (PoisonRecord{5, 6, 2}));
  EXPECT_EQ(read_poison_record(record_file_), std::nullopt);
  EXPECT_EQ(make().poison_record(), std::nullopt);
}

TEST_F(KyzForwarderTest, RecordFileIsPrivateInAPrivateFolderAndWrittenWhole) {
  KyzForwarder forwarder = make();
  functions_.answer_always(500, "");
  forward(forwarder);
  // The test did not create this folder, so its mode is the one the forwarder gave it.
  EXPECT_EQ(mode_of(record_file_.parent_path()), 0700U);
  EXPECT_EQ(mode_of(record_file_), 0600U);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record_file_)));
  // Written beside the target and renamed: no temporary file stays behind.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(record_file_.parent_path())) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{record_file_});
}

TEST_F(KyzForwarderTest, SymbolicLinkAtTheRecordPathIsReplacedNotFollowed) {
  fs::create_directory(record_file_.parent_path(), dir_);
  // Open to the owner alone, so that the folder is no reason to refuse the write and the link at
  // the file's path is what gets tested.
  fs::permissions(record_file_.parent_path(), fs::perms::owner_all);
  const fs::path victim = dir_ / "victim";
  write_text(victim, "keep me");
  fs::create_symlink(victim, record_file_);

  KyzForwarder forwarder = make();
  functions_.answer_always(500, "");
  forward(forwarder);
  // Renaming over a link replaces the link itself. Writing through it would have overwritten this
  // file.
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record_file_)));
  EXPECT_EQ(read_text(record_file_),
            std::to_string(message_key(kUpTopic, kPayload)) + " " + std::to_string(kStart) + " 1");
}

TEST_F(KyzForwarderTest, RecordIsNotWrittenIntoAWorldWritableFolderButCountingGoesOn) {
  fs::create_directory(record_file_.parent_path());
  // The mode is set in a separate step because folder creation is subject to the umask, which
  // could remove the write bit for others that the test depends on.
  fs::permissions(record_file_.parent_path(), fs::perms::all);
  ASSERT_EQ(mode_of(record_file_.parent_path()), 0777U);
  fixtures::LogCapture logs;
  KyzForwarder forwarder = make();
  functions_.answer_always(500, "");
  forward(forwarder);
  // Attempt 2 shows that the count is kept in memory even though the first failure could not be
  // stored.
  EXPECT_EQ(describe(forward(forwarder)), "Transient: function answered 500 Internal Server Error (attempt 2)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(record_file_)));

  const auto warnings = logs.events("cannot write the failing-message record");
  // Each of the two failures tries to write the record anew, so each leaves its own warning.
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["target"], "vellmor_lora::kyz_ingest");
  EXPECT_EQ(warnings[0]["fields"]["path"], record_file_.string());
  EXPECT_NE(warnings[0]["fields"]["error"].get<std::string>().find("world-writable"), std::string::npos)
      << warnings[0].dump();
}

TEST_F(KyzForwarderTest, SettlingWithTheFileAlreadyGoneIsQuiet) {
  KyzForwarder forwarder = make();
  seed_other_record(forwarder);
  // The forwarder still holds the record in memory, so settling will try to remove a file that is
  // no longer there.
  fs::remove(record_file_);
  fixtures::LogCapture logs;
  EXPECT_EQ(describe(forward(forwarder)), "Ok");
  EXPECT_EQ(forwarder.poison_record(), std::nullopt);
  EXPECT_TRUE(logs.events("cannot write the failing-message record").empty());
}

// Without an answer there is no status to judge, so the failure is retried and neither starts a
// record nor touches the one of another message.
TEST_F(KyzForwarderTest, NoAnswerIsPassingTroubleAndLeavesTheRecord) {
  unsigned short closed_port = 0;
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 lets the system choose a free port. The acceptor is closed at the end of the block,
    // so the number remains but nobody listens there and a connection is refused.
    closed_port = acceptor.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds request_timeout;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/kyz-lorawan-ingest", std::chrono::seconds(30)},
      {"time-out", functions_.url(), std::chrono::milliseconds(300)},
      {"not a URL", "not a url at all", std::chrono::seconds(30)},
  };
  // The answer comes after 1000 ms while the time-out row waits only 300, so that request ends
  // first. The other two rows do not reach this server.
  functions_.answer_always(FunctionsStub::Answer{200, "{}", std::chrono::milliseconds(1000)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KyzForwarderSettings s = settings(c.url);
    s.request_timeout = c.request_timeout;
    auto forwarder = KyzForwarder::create(s);
    // Creation succeeds even for a text that is no URL; the trouble shows only when an event is
    // sent.
    ASSERT_TRUE(forwarder);
    seed_other_record(*forwarder);
    const std::string seeded = read_text(record_file_);

    const IngestOutcome outcome = forward(*forwarder);
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(outcome.error().is_permanent());
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // beginning of the text and leaves the rest open.
    EXPECT_EQ(outcome.error().text.rfind("request failed: ", 0), 0U) << outcome.error().text;
    EXPECT_EQ(forwarder->poison_record(), (PoisonRecord{kOtherKey, now_, 1}));
    EXPECT_EQ(read_text(record_file_), seeded);
    // Otherwise the next row's forwarder would load this record and the seeding would count a
    // second attempt.
    fs::remove(record_file_);
  }
}

TEST_F(KyzForwarderTest, LogEventsCarryTheirFieldsAndNeverTheToken) {
  fixtures::LogCapture logs;
  // The general budget would drop a failure at once, but an unknown device has its own limit of
  // three attempts. The three 404 answers below therefore give two retries and one drop.
  KyzForwarder forwarder = make({3, 1, 0});
  const std::string payload = "{\"x\":\"\xFF\"}";

  functions_.answer_always(400, R"({"error":"Missing or invalid fPort"})");
  forward(forwarder, kTxackTopic, payload);
  functions_.answer_always(422, R"({"error":"bad"})");
  forward(forwarder, kTxackTopic, payload);
  functions_.answer_always(404, R"({"error":"Unknown device DevEUI"})");
  forward(forwarder, kUpTopic, payload);
  now_ += 7;
  forward(forwarder, kUpTopic, payload);
  forward(forwarder, kUpTopic, payload);

  const auto skipped = logs.events("not a Controller frame; skipped");
  ASSERT_EQ(skipped.size(), 1U);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_EQ(skipped[0]["fields"]["dev_eui"], "0102030405060708");
  EXPECT_EQ(skipped[0]["fields"]["answer"], R"({"error":"Missing or invalid fPort"})");

  const auto refused = logs.events("CONTROLLER EVENT DROPPED: the function refused it");
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0]["level"], "ERROR");
  EXPECT_EQ(refused[0]["target"], "vellmor_lora::kyz_ingest");
  EXPECT_EQ(refused[0]["fields"]["dev_eui"], "0102030405060708");
  EXPECT_EQ(refused[0]["fields"]["event"], "txack");
  EXPECT_EQ(refused[0]["fields"]["status"], 422);
  EXPECT_EQ(refused[0]["fields"]["answer"], R"({"error":"bad"})");
  // The payload holds the byte FF, which is not valid UTF-8. The log shows the replacement
  // character U+FFFD in its place, encoded as EF BF BD.
  EXPECT_EQ(refused[0]["fields"]["payload"], "{\"x\":\"\xEF\xBF\xBD\"}");

  const auto retried = logs.events("the function did not accept a Controller event; it will be sent again");
  ASSERT_EQ(retried.size(), 2U);
  EXPECT_EQ(retried[1]["level"], "WARN");
  EXPECT_EQ(retried[1]["fields"]["event"], "up");
  EXPECT_EQ(retried[1]["fields"]["status"], 404);
  EXPECT_EQ(retried[1]["fields"]["attempts"], 2);
  EXPECT_EQ(retried[1]["fields"]["age_secs"], 7);
  // A retry does not log the payload, whereas both kinds of drop do, the message being removed
  // then.
  EXPECT_FALSE(retried[1]["fields"].contains("payload"));

  const auto given_up = logs.events(
      "CONTROLLER EVENT DROPPED: it failed until its retry limit, and was removed so later events can pass");
  ASSERT_EQ(given_up.size(), 1U);
  EXPECT_EQ(given_up[0]["level"], "ERROR");
  EXPECT_EQ(given_up[0]["fields"]["attempts"], 3);
  // The clock moved 7 seconds after the first 404 and not again, so the second and the third
  // attempt report the same age.
  EXPECT_EQ(given_up[0]["fields"]["age_secs"], 7);
  EXPECT_EQ(given_up[0]["fields"]["answer"], R"({"error":"Unknown device DevEUI"})");
  EXPECT_EQ(given_up[0]["fields"]["payload"], "{\"x\":\"\xEF\xBF\xBD\"}");

  EXPECT_EQ(logs.count_containing(kToken), 0U);
}

TEST_F(KyzForwarderTest, LongAnswersAreClippedInTexts) {
  KyzForwarder forwarder = make();
  functions_.answer_always(503, std::string(5000, 'x'));
  const IngestOutcome outcome = forward(forwarder);
  ASSERT_FALSE(outcome);
  // Of the 5000 characters the first 2048 are kept, and three dots mark the cut.
  EXPECT_EQ(outcome.error().text, "function answered 503 Service Unavailable: " + std::string(2048, 'x') + "...");
}

}  // namespace
}  // namespace vellmor::lora
