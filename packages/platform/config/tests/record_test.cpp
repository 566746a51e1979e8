#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/config/json.hpp"
#include "vellmor/config/record.hpp"
#include "vellmor/config/toml.hpp"

namespace sample {

enum class Target { EdgeIp, NativeMstp };

inline std::span<const vellmor::config::Variant<Target>> config_variants(Target*) {
  static constexpr std::array<vellmor::config::Variant<Target>, 2> variants{{
      {"edge_ip", Target::EdgeIp},
      {"native_mstp", Target::NativeMstp},
  }};
  return variants;
}

struct Zone {
  std::string name;
  std::string abbreviation;
  std::vector<std::string> devices;
  bool operator==(const Zone&) const = default;
};

struct Sample {
  std::uint8_t small = 7;
  std::uint32_t mid = 9;
  std::uint64_t big = 11;
  bool flag = false;
  Target target = Target::EdgeIp;
  std::vector<Zone> zones;
  std::optional<std::string> note;
  std::string token;
  bool operator==(const Sample&) const = default;
};

inline const vellmor::config::Record<Zone>& config_record(Zone*) {
  static const auto record = vellmor::config::Record<Zone>("Zone")
                                 .required("name", &Zone::name)
                                 .required("abbreviation", &Zone::abbreviation)
                                 .field("devices", &Zone::devices);
  return record;
}

inline const vellmor::config::Record<Sample>& config_record(Sample*) {
  static const auto record = vellmor::config::Record<Sample>("Sample")
                                 .field("small", &Sample::small)
                                 .field("mid", &Sample::mid)
                                 .field("big", &Sample::big)
                                 .field("flag", &Sample::flag)
                                 .field("target", &Sample::target)
                                 .field("zones", &Sample::zones)
                                 .field("note", &Sample::note)
                                 .secret("token", &Sample::token);
  return record;
}

}  // namespace sample

namespace vellmor::config {
namespace {

using sample::Sample;
using sample::Target;
using sample::Zone;

struct GoodCase {
  const char* name;
  const char* document;
  Sample expected;
};

Sample with(auto change) {
  Sample s;
  change(s);
  return s;
}

TEST(TomlRecordTest, ReadsDocumentsIntoRecords) {
  const std::vector<GoodCase> cases = {
      {"empty document takes every default", "", Sample{}},
      {"some keys keep the other defaults", "mid = 4294967295\n", with([](Sample& s) { s.mid = 4294967295U; })},
      {"widths at their limits", "small = 255\nbig = 9223372036854775807\n", with([](Sample& s) {
         s.small = 255;
         s.big = 9223372036854775807ULL;
       })},
      {"undeclared keys and sections are skipped whatever they hold",
       "other = 1.5\nflag = true\n[extra]\nx = [1, \"a\"]\n[[zones]]\nname = \"n\"\nabbreviation = \"N\"\nspare = {}\n",
       with([](Sample& s) {
         s.flag = true;
         s.zones = {Zone{"n", "N", {}}};
       })},
      {"array of tables and inline tables",
       "zones = [{name = \"a\", abbreviation = \"A\", devices = [\"d1\", \"d2\"]}, {abbreviation = \"B\", name = \"b\"}]\n",
       with([](Sample& s) { s.zones = {Zone{"a", "A", {"d1", "d2"}}, Zone{"b", "B", {}}}; })},
      {"record as an array by position, trailing values defaulted", "zones = [[\"a\", \"A\"], [\"b\", \"B\", [\"x\"]]]\n",
       with([](Sample& s) { s.zones = {Zone{"a", "A", {}}, Zone{"b", "B", {"x"}}}; })},
      {"variant as a string", "target = \"native_mstp\"\n", with([](Sample& s) { s.target = Target::NativeMstp; })},
      {"variant as a table with an empty table", "target = { native_mstp = {} }\n",
       with([](Sample& s) { s.target = Target::NativeMstp; })},
      {"variant as a table with an empty array", "target = { native_mstp = [] }\n",
       with([](Sample& s) { s.target = Target::NativeMstp; })},
      {"optional text", "note = \"hi\"\n", with([](Sample& s) { s.note = "hi"; })},
      {"secret text", "token = \"t0k\"\n", with([](Sample& s) { s.token = "t0k"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_toml<Sample>(c.document);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, c.expected);
  }
}

struct BadCase {
  const char* document;
  const char* text;  // the whole error text
};

TEST(TomlRecordTest, RefusesValuesWithTheirPositionAndText) {
  const std::vector<BadCase> cases = {
      {"small = 256", "TOML parse error at line 1, column 9\ninvalid value: integer `256`, expected u8"},
      {"big = -1", "TOML parse error at line 1, column 7\ninvalid value: integer `-1`, expected u64"},
      {"\nmid = 4294967296", "TOML parse error at line 2, column 7\ninvalid value: integer `4294967296`, expected u32"},
      {"mid = \"5\"", "TOML parse error at line 1, column 7\ninvalid type: string \"5\", expected u32"},
      {"mid = 1.5", "TOML parse error at line 1, column 7\ninvalid type: floating point `1.5`, expected u32"},
      {"mid = 2.0", "TOML parse error at line 1, column 7\ninvalid type: floating point `2.0`, expected u32"},
      {"mid = {}", "TOML parse error at line 1, column 7\ninvalid type: map, expected u32"},
      {"flag = 1", "TOML parse error at line 1, column 8\ninvalid type: integer `1`, expected a boolean"},
      {"note = false", "TOML parse error at line 1, column 8\ninvalid type: boolean `false`, expected a string"},
      {"note = 1979-05-27", "TOML parse error at line 1, column 8\ninvalid type: datetime `1979-05-27`, expected a string"},
      {"zones = \"x\"", "TOML parse error at line 1, column 9\ninvalid type: string \"x\", expected a sequence"},
      {"zones = [5]", "TOML parse error at line 1, column 10\ninvalid type: integer `5`, expected struct Zone"},
      {"zones = [{name = \"a\"}]", "TOML parse error at line 1, column 10\nmissing field `abbreviation`"},
      {"zones = [[\"a\"]]", "TOML parse error at line 1, column 10\ninvalid length 1, expected struct Zone with 3 elements"},
      {"zones = [[\"a\", \"A\", [], 4]]",
       "TOML parse error at line 1, column 10\ninvalid length 4, expected struct Zone with 3 elements"},
      {"zones = [[1, \"A\"]]", "TOML parse error at line 1, column 11\ninvalid type: integer `1`, expected a string"},
      {"target = \"EDGE_IP\"",
       "TOML parse error at line 1, column 10\nunknown variant `EDGE_IP`, expected `edge_ip` or `native_mstp`"},
      {"target = 5", "TOML parse error at line 1, column 10\nwanted string or table"},
      {"target = {}", "TOML parse error at line 1, column 10\nwanted exactly 1 element, found 0 elements"},
      {"[target]", "TOML parse error at line 1, column 1\nexpected table with exactly 1 entry, found empty table"},
      {"target = { edge_ip = {}, native_mstp = {} }",
       "TOML parse error at line 1, column 10\nwanted exactly 1 element, more than 1 element"},
      {"target = { edge_ip = { a = 1 } }", "TOML parse error at line 1, column 22\nexpected empty table"},
      {"target = { edge_ip = [1] }", "TOML parse error at line 1, column 22\nexpected empty array"},
      {"target = { edge_ip = 1 }", "TOML parse error at line 1, column 22\nexpected table, found integer"},
      {"target = { other = {} }",
       "TOML parse error at line 1, column 20\nunknown variant `other`, expected `edge_ip` or `native_mstp`"},
      // Secret values are named by their kind only.
      {"token = 271828", "TOML parse error at line 1, column 9\ninvalid type: an integer, expected a string"},
      {"token = [\"x\"]", "TOML parse error at line 1, column 9\ninvalid type: sequence, expected a string"},
      // The first fault in the document is the one reported, not the first in key order.
      {"small = \"x\"\nbig = -1", "TOML parse error at line 1, column 9\ninvalid type: string \"x\", expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto read = read_toml<Sample>(c.document);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.text);
  }
}

TEST(TomlRecordTest, HeaderTablesReportTheirOwnPosition) {
  auto read = read_toml<Sample>("flag = true\n\n[[zones]]\nname = \"n\"\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "missing field `abbreviation`");
  ASSERT_TRUE(read.error().position);
  EXPECT_EQ(read.error().position->line, 3U);
}

TEST(TomlRecordTest, SyntaxErrorsCarryTheParsersPosition) {
  auto read = read_toml<Sample>("flag = true\nmid = \n");
  ASSERT_FALSE(read);
  ASSERT_TRUE(read.error().position);
  EXPECT_EQ(read.error().position->line, 2U);
  EXPECT_TRUE(read.error().to_string().starts_with("TOML parse error at line 2, column "));
  EXPECT_FALSE(read.error().message.empty());

  auto repeated = read_toml<Sample>("mid = 1\nmid = 2\n");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().position->line, 2U);
}

TEST(TomlRecordTest, ErrorsWithoutPositionAreTheMessageAlone) {
  // The root table has no position of its own.
  auto read = read_toml<Zone>("name = \"x\"\n");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "missing field `abbreviation`");
}

// A source that hands out a key twice, which neither TOML nor the strict JSON reader lets
// through, to hold the record rule on its own.
class RepeatingTable final : public Value {
 public:
  ValueKind kind() const override { return kind_; }
  std::optional<Position> position() const override { return Position{4, 2}; }
  std::string_view string() const override { return "zone"; }
  Integer integer() const override { return {}; }
  double floating() const override { return 0; }
  bool boolean() const override { return false; }
  std::string date_time() const override { return {}; }
  std::size_t size() const override { return 2; }
  bool is_inline_table() const override { return false; }
  Status for_each_entry(const EntryVisitor& visit) const override {
    RepeatingTable text(ValueKind::String);
    for (int i = 0; i < 2; ++i) {
      if (auto status = visit("name", text); !status) return status;
    }
    return {};
  }
  Status for_each_element(const ElementVisitor&) const override { return {}; }

  explicit RepeatingTable(ValueKind kind = ValueKind::Table) : kind_(kind) {}

 private:
  ValueKind kind_;
};

TEST(RecordTest, RefusesAKeyGivenTwice) {
  auto read = read_value<Zone>(RepeatingTable());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "duplicate field `name`");
}

TEST(JsonRecordTest, ReadsTheSameRecordsFromJson) {
  const auto document = nlohmann::ordered_json::parse(R"({"big": 18446744073709551615, "note": null,
      "zones": [["a", "A"], {"name": "b", "abbreviation": "B", "x": {"deep": [1]}}], "target": {"native_mstp": []}})");
  auto read = read_json<Sample>(document);
  ASSERT_TRUE(read) << read.error().message;
  Sample expected;
  expected.big = 18446744073709551615ULL;
  expected.zones = {Zone{"a", "A", {}}, Zone{"b", "B", {}}};
  expected.target = Target::NativeMstp;
  EXPECT_EQ(*read, expected);

  auto wrong = read_json<Sample>(nlohmann::ordered_json::parse(R"({"flag": null})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: null, expected a boolean");
  EXPECT_FALSE(wrong.error().position);

  auto negative = read_json<Sample>(nlohmann::ordered_json::parse(R"({"small": -3})"));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "invalid value: integer `-3`, expected u8");
}

struct Holder {
  std::optional<nlohmann::json> any;
};

const Record<Holder>& config_record(Holder*) {
  static const auto record = Record<Holder>("Holder").field("any", &Holder::any);
  return record;
}

TEST(JsonRecordTest, KeepsAnyValueAsJson) {
  auto from_toml = read_toml<Holder>("any = { b = [1, -2, 2.5, true, \"t\"], a = {} }\n");
  ASSERT_TRUE(from_toml) << from_toml.error().to_string();
  EXPECT_EQ(from_toml->any, nlohmann::json::parse(R"({"a": {}, "b": [1, -2, 2.5, true, "t"]})"));

  auto null = read_json<Holder>(nlohmann::ordered_json::parse(R"({"any": null})"));
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->any);
}

}  // namespace
}  // namespace vellmor::config

namespace vellmor::config {
namespace {

TEST(MapReaderTest, TablesOfOneValueType) {
  auto units = read_toml<std::map<std::string, std::map<std::string, std::uint32_t>>>(
      "[p]\nleaf = 98\n\"two words\" = 5\n[q]\n");
  ASSERT_TRUE(units) << units.error().to_string();
  const std::map<std::string, std::map<std::string, std::uint32_t>> want{{"p", {{"leaf", 98}, {"two words", 5}}},
                                                                        {"q", {}}};
  EXPECT_EQ(*units, want);

  auto negative = read_toml<std::map<std::string, std::map<std::string, std::uint32_t>>>("[p]\nleaf = -1\n");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "invalid value: integer `-1`, expected u32");

  auto not_a_table = read_json<std::map<std::string, std::map<std::string, std::string>>>(
      nlohmann::ordered_json::parse(R"({"p": ["x"]})"));
  ASSERT_FALSE(not_a_table);
  EXPECT_EQ(not_a_table.error().message, "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace vellmor::config
