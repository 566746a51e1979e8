/*
 * Checks the Modbus register table by exact word values: how readings are scaled into words, how
 * devices get blocks and named fields get slots, when a device counts as stale, and how the layout
 * survives a restart through a JSON state file. With the default settings block n starts at
 * register 100 + 32n, so an address such as 132 + 14 is offset 14 of block 1. Tests feed a table
 * through apply_reading and apply_generic_reading and read words back. The restart tests chain
 * save_state, load_state and a new RegisterTable built from the loaded state. Two tests run a
 * writer thread against a reader to show that a block is never seen half changed.
 */
#include "vellmor/modbus/registers.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::modbus {
namespace registers_test {

namespace fs = std::filesystem;
using bridge_core::SensorReading;
using ::testing::ElementsAre;
using testing::UnorderedElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A wall clock the test sets.
struct TestClock {
  std::atomic<std::int64_t> now{1'700'000'000};
  // The returned function holds a pointer to this object, so the clock must outlive the table that
  // uses it. The tests get this by declaring the clock before the table. Setting now later changes
  // what the table sees at its next call.
  UnixClock function() {
    return [this] { return now.load(); };
  }
};

RegisterSettings settings_with(std::uint16_t max_devices = 64, std::uint64_t block_size = 32) {
  RegisterSettings settings;
  settings.max_devices = max_devices;
  settings.block_size = block_size;
  return settings;
}

// Sets nothing but the device name, so no measurement is present unless a test adds one. Applied
// as it is, such a reading still claims a block and refreshes the time words.
SensorReading reading_of(std::string device) {
  SensorReading reading;
  reading.device_name = std::move(device);
  return reading;
}

// The address is narrowed to 16 bits, so pass only addresses up to 65535; a larger one would wrap
// to a low register. Reading past the end of the table gives 0, so a 0 here does not prove that
// the register exists.
std::uint16_t word_at(const RegisterTable& table, std::uint64_t address) {
  return table.read_registers(static_cast<std::uint16_t>(address), 1)[0];
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns a fresh folder for one test and removes it with its contents on destruction, also when an
// ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vellmor-modbus-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it gets the string's own
    // writable buffer and why path is taken from pattern only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// ---- encoding and the device block ----

struct MeasurementCase {
  const char* name;
  // A pointer to member picks the field under test, so one test body can serve each measurement in
  // the table.
  std::optional<double> SensorReading::*field;
  double value;
  std::uint64_t offset;
  std::uint16_t word;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const MeasurementCase& c, std::ostream* out) { *out << c.name; }

class MeasurementWords : public ::testing::TestWithParam<MeasurementCase> {};

// The first device of a new table gets block 0, which starts at register 100, so the word under
// test is at 100 plus the case's offset.
TEST_P(MeasurementWords, LandAtTheirOffsetScaledAndClamped) {
  const auto& c = GetParam();
  RegisterTable table(settings_with());
  auto reading = reading_of("soil-1");
  reading.*c.field = c.value;
  table.apply_reading(reading);
  EXPECT_EQ(word_at(table, 100 + c.offset), c.word);
}

// Expected words are value times scale, cut toward zero, then clamped to the word's range. Air
// temperature is signed tenths: -3.25 gives -32.5, then -32, stored as 65536 - 32 = 65504. Vpd is
// unsigned hundredths: 1.239 gives 123. A negative humidity becomes 0 and a CO2 of 70000 becomes
// 65535. NaN gives 0, while infinities go to the end of the range: 32767 for signed air
// temperature, 0 for negative infinity in an unsigned word.
INSTANTIATE_TEST_SUITE_P(
    Table, MeasurementWords,
    ::testing::Values(MeasurementCase{"vwc", &SensorReading::soil_vwc, 23.5, 0, 2350},
                    MeasurementCase{"pore_ec", &SensorReading::pore_ec, 1.5, 1, 150},
                    MeasurementCase{"bulk_ec", &SensorReading::bulk_ec, 0.42, 2, 42},
                    MeasurementCase{"air_neg", &SensorReading::air_temp, -3.25, 3, 65504},
                    MeasurementCase{"soil_temp", &SensorReading::soil_temp, 71.96, 4, 719},
                    MeasurementCase{"humidity_neg", &SensorReading::humidity, -1, 5, 0},
                    MeasurementCase{"vpd_truncated", &SensorReading::vpd, 1.239, 6, 123},
                    MeasurementCase{"co2_clamped", &SensorReading::co2, 70000, 7, 65535},
                    MeasurementCase{"battery", &SensorReading::battery_level, 87.66, 8, 876},
                    MeasurementCase{"rssi_neg", &SensorReading::rssi, -200, 9, 65336},
                    MeasurementCase{"snr_nan", &SensorReading::snr, kNaN, 10, 0},
                    MeasurementCase{"snr_low_clamp", &SensorReading::snr, -1e9, 10, 32768},
                    MeasurementCase{"air_inf", &SensorReading::air_temp, kInf, 3, 32767},
                    MeasurementCase{"vwc_neg_inf", &SensorReading::soil_vwc, -kInf, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The second argument is the scale. -400 * 100 = -40000 is below the signed minimum, so it clamps
// to -32768, whose bits read as 32768. -123.9 becomes -123 and not -124, since the cut is toward
// zero. 655.36 * 100 = 65536 is one too many for an unsigned word and clamps to 65535 rather than
// wrapping to 0.
TEST(Encoding, GenericValuesAreSignedHundredths) {
  EXPECT_EQ(encode_signed(12.345, 100), 1234);
  EXPECT_EQ(encode_signed(-400, 100), 32768);  // -32768 as read
  EXPECT_EQ(encode_signed(-1.239, 100), static_cast<std::uint16_t>(-123));
  EXPECT_EQ(encode_unsigned(655.36, 100), 65535);
}

TEST(RegisterTable, StartsWithOnlyTheMapVersion) {
  RegisterTable table(settings_with());
  // The device blocks start at 100, so the size is 100 + 64 * 32 = 2148.
  EXPECT_EQ(table.register_count(), 2148u);
  auto words = table.read_registers(0, 125);
  EXPECT_EQ(words[0], 1);
  for (std::size_t i = 1; i < words.size(); ++i) EXPECT_EQ(words[i], 0) << i;
}

// Uses values that differ from the defaults, so a setting that register_settings fails to carry
// over shows up. Block 2 starts at 40 + 2 * 20 = 80, and the table ends at 40 + 3 * 20 = 100.
TEST(RegisterTable, TakesItsShapeFromTheConfiguration) {
  Config config;
  config.modbus.block_size = 20;
  config.modbus.device_block_start = 40;
  config.modbus.max_devices = 3;
  config.modbus.stale_threshold_secs = 7;
  config.state.file = "/tmp/elsewhere/state.json";
  RegisterTable table(register_settings(config));
  EXPECT_EQ(table.register_count(), 40u + 3u * 20u);
  EXPECT_EQ(table.block_base(2), 80u);
  EXPECT_EQ(table.stale_threshold_secs(), 7u);
  EXPECT_EQ(table.state_path(), "/tmp/elsewhere/state.json");
}

TEST(RegisterTable, BlocksGoOutInOrderOfFirstReading) {
  fixtures::LogCapture logs;
  RegisterTable table(settings_with());
  auto first = reading_of("soil-1");
  first.soil_vwc = 10;
  table.apply_reading(first);
  auto second = reading_of("soil-2");
  second.soil_vwc = 20;
  // The generic reading comes first and is what claims block 1 for soil-2. The sensor reading
  // after it must find that block again, which is why just two assignment events are expected
  // below.
  table.apply_generic_reading("soil-2", {{"flow", 1}});
  table.apply_reading(second);

  EXPECT_EQ(table.block_of("soil-1"), 0);
  EXPECT_EQ(table.block_of("soil-2"), 1);
  EXPECT_EQ(word_at(table, 100), 1000);
  EXPECT_EQ(word_at(table, 132), 2000);
  EXPECT_EQ(word_at(table, 132 + 14), 100);  // generic and sensor readings share the block
  EXPECT_EQ(word_at(table, 1), 2);
  EXPECT_EQ(table.device_count(), 2u);

  const auto assigned = logs.events("assigned device to register block");
  ASSERT_EQ(assigned.size(), 2u);
  EXPECT_EQ(assigned[0]["target"], "vellmor_modbus::registers");
  EXPECT_EQ(assigned[0]["fields"]["device"], "soil-1");
  EXPECT_EQ(assigned[0]["fields"]["block"], 0);
  EXPECT_EQ(assigned[0]["fields"]["base_register"], 100);
  EXPECT_EQ(assigned[1]["fields"]["base_register"], 132);
}

// A measurement missing from a reading means no news, not zero: battery stays at 50 * 10 = 500 and
// CO2 at 400. The reading still counts as a sign of life, so it rewrites the time words and clears
// the stale flag.
TEST(RegisterTable, AbsentMeasurementKeepsItsWordAndTimeWordsAreWritten) {
  TestClock clock;
  clock.now = 0x6553'F100;
  RegisterTable table(settings_with(), {}, clock.function());
  auto reading = reading_of("soil-1");
  reading.battery_level = 50;
  reading.co2 = 400;
  table.apply_reading(reading);
  // One second past the default threshold of 25200 sets the flag at offset 13, so that the next
  // reading has something to clear.
  table.mark_stale_devices(clock.now + 25201);
  ASSERT_EQ(word_at(table, 100 + 13), 1);

  clock.now = 0x6553'F200;
  table.apply_reading(reading_of("soil-1"));  // no measurement at all
  EXPECT_EQ(word_at(table, 100 + 8), 500);
  EXPECT_EQ(word_at(table, 100 + 7), 400);
  // The Unix time is split over two words with the high half first: 0x6553F200 becomes 0x6553 and
  // 0xF200.
  EXPECT_EQ(word_at(table, 100 + 11), 0x6553);
  EXPECT_EQ(word_at(table, 100 + 12), 0xF200);
  EXPECT_EQ(word_at(table, 100 + 13), 0);
  EXPECT_EQ(word_at(table, 1), 1);
}

// A refused device gets no block, changes no word and raises no count, and each refused call logs
// its own warning. Hence two warnings for c, one from each kind of reading.
TEST(RegisterTable, DeviceBeyondTheLimitChangesNothing) {
  fixtures::LogCapture logs;
  RegisterTable table(settings_with(2));
  for (const char* name : {"a", "b"}) table.apply_reading(reading_of(name));
  const auto before = table.read_registers(0, 125);
  auto late = reading_of("c");
  late.soil_vwc = 50;
  table.apply_reading(late);
  table.apply_generic_reading("c", {{"x", 1}});

  EXPECT_EQ(table.read_registers(0, 125), before);
  EXPECT_EQ(table.block_of("c"), std::nullopt);
  const auto warnings = logs.events("max device limit (2) reached, ignoring");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["fields"]["device"], "c");
  // A table of the default size accepts 64 devices and no more.
  RegisterTable full(settings_with());
  // Names d0 to d64 make 65 devices, so only d64 is refused and just one warning names the limit
  // of 64.
  for (int i = 0; i < 65; ++i) full.apply_reading(reading_of("d" + std::to_string(i)));
  EXPECT_EQ(full.device_count(), 64u);
  EXPECT_EQ(logs.events("max device limit (64) reached, ignoring").size(), 1u);
}

TEST(RegisterTable, GenericFieldsTakeSlotsInOrderOfArrival) {
  fixtures::LogCapture logs;
  RegisterTable table(settings_with());
  table.apply_generic_reading("g", {{"flow", 12.345}, {"pressure", -400}});
  EXPECT_EQ(word_at(table, 114), 1234);
  EXPECT_EQ(word_at(table, 115), 32768);
  EXPECT_TRUE(table.dirty());

  // Known names keep their slot; a name twice in one reading keeps the later value.
  table.apply_generic_reading("g", {{"pressure", 1}, {"flow", 2}, {"flow", 3}});
  EXPECT_EQ(word_at(table, 114), 300);
  EXPECT_EQ(word_at(table, 115), 100);

  std::vector<std::pair<std::string, double>> many;
  // A 32-register block has 32 - 14 = 18 generic slots. Of the 19 fields, f0 to f17 take offsets
  // 14 to 31, so f17 lands at base + 31 as 17 * 100 = 1700. f18 finds no slot and is logged and
  // dropped instead of spilling into the next block.
  for (int i = 0; i < 19; ++i) many.emplace_back("f" + std::to_string(i), i);
  table.apply_generic_reading("h", many);
  const auto base = table.block_base(*table.block_of("h"));
  EXPECT_EQ(word_at(table, base + 14), 0);
  EXPECT_EQ(word_at(table, base + 31), 1700);
  EXPECT_EQ(word_at(table, base + 32), 0);  // the next block stays untouched
  const auto warnings = logs.events("no more generic register slots (max 18)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["fields"]["field"], "f18");
  EXPECT_EQ(warnings[0]["fields"]["device"], "h");
}

// Dirty refers to the layout that is saved, not to register values. New values for a known device
// and field leave the table unchanged for saving; the new name level takes slot 15 and so makes a
// save necessary.
TEST(RegisterTable, ChangedSlotsOnlyMarkTheTableDirty) {
  RegisterTable table(settings_with(), PersistedState{1, {{"g", 0}}, {{"g", {{"flow", 14}}}}});
  EXPECT_FALSE(table.dirty());
  table.apply_generic_reading("g", {{"flow", 1}});
  table.apply_reading(reading_of("g"));
  EXPECT_FALSE(table.dirty());
  table.apply_generic_reading("g", {{"level", 1}});
  EXPECT_TRUE(table.dirty());
  EXPECT_EQ(word_at(table, 115), 100);
}

// Field b was restored at slot 15 with slot 14 empty. Counting the one known field would give a
// the slot 14 + 1 = 15, which b already holds, and the two would overwrite each other. The
// expected words put a at 16 and leave b in place.
TEST(RegisterTable, RestoredSlotsOutOfSequenceAreNeverShared) {
  RegisterTable table(settings_with(), PersistedState{1, {{"g", 0}}, {{"g", {{"b", 15}}}}});
  table.apply_generic_reading("g", {{"a", 1}, {"b", 2}});
  EXPECT_EQ(word_at(table, 115), 200);
  EXPECT_EQ(word_at(table, 116), 100);
}

TEST(RegisterTable, WritesBeyondTheTableAreSkipped) {
  // Restored under a larger table: block 5 of a 2-device table, slot 40 of a 32-register block.
  TestClock clock;
  // Two devices give 100 + 2 * 32 = 164 registers. Block 5 would start at 260 and slot 40 of block
  // 1 would be register 172, so both lie past the end and those writes must be dropped.
  RegisterTable table(settings_with(2), PersistedState{6, {{"far", 5}, {"near", 1}}, {{"near", {{"x", 40}}}}},
                      clock.function());
  auto reading = reading_of("far");
  reading.soil_vwc = 1;
  table.apply_reading(reading);
  table.apply_generic_reading("near", {{"x", 5}});
  // The range 100 to 163 covers both blocks. The test clock's 1,700,000,000 is 0x6553F100, whose
  // halves are both nonzero, so near's two time words are the only ones that do not count as 0.
  const auto words = table.read_registers(100, 64);
  EXPECT_EQ(std::count(words.begin(), words.end(), 0), 64 - 2);  // only near's time words
  EXPECT_NE(word_at(table, 132 + 11), 0);
}

TEST(RegisterTable, ReadsPastTheEndGiveZeros) {
  // Block 63 is the last one and starts at 100 + 63 * 32 = 2116, so its generic slots fill the
  // table to its final register. A read of 20 from 2140 then gets 8 real words and 12 zeros.
  RegisterTable table(settings_with(), PersistedState{64, {{"last", 63}}, {}});
  std::vector<std::pair<std::string, double>> fields;
  for (int i = 0; i < 18; ++i) fields.emplace_back("f" + std::to_string(i), 1);
  table.apply_generic_reading("last", fields);  // fills registers 2130 to 2147
  EXPECT_THAT(table.read_registers(2140, 20),
              ElementsAre(100, 100, 100, 100, 100, 100, 100, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  // The range runs past the largest 16-bit address. If the address wrapped, the read would reach
  // register 0, which holds the map version 1, and this check would fail.
  EXPECT_THAT(table.read_registers(65535, 125), ::testing::Each(0));
  EXPECT_EQ(table.read_registers(65535, 125).size(), 125u);
}

// A device is stale when its age is strictly greater than the threshold, so 25200 seconds is still
// fresh and 25201 is not. A restored device with no reading since the start is stale at any time.
// An age that comes out negative counts as 0, so setting the clock back does not make fresh
// devices stale.
TEST(RegisterTable, StaleRuleAndFlags) {
  TestClock clock;
  RegisterTable table(settings_with(), PersistedState{1, {{"restored", 0}}, {}}, clock.function());
  const std::int64_t t = clock.now;
  table.apply_reading(reading_of("fresh"));
  EXPECT_THAT(table.stale_devices(t), ElementsAre("restored"));
  EXPECT_THAT(table.stale_devices(t + 25200), ElementsAre("restored"));
  EXPECT_THAT(table.stale_devices(t + 25201), UnorderedElementsAre("restored", "fresh"));
  EXPECT_THAT(table.stale_devices(t - 100000), ElementsAre("restored"));  // clock set back: age 0

  EXPECT_THAT(table.mark_stale_devices(t + 25200), ElementsAre("restored"));
  EXPECT_EQ(word_at(table, 100 + 13), 1);
  EXPECT_EQ(word_at(table, 132 + 13), 0);
  EXPECT_THAT(table.mark_stale_devices(t + 30000), UnorderedElementsAre("restored", "fresh"));
  EXPECT_EQ(word_at(table, 132 + 13), 1);
}

// Each reading moves three words of the block together; a reader must never see them apart.
TEST(RegisterTable, ReadersSeeEachBlockWhole) {
  RegisterTable table(RegisterSettings{});
  SensorReading reading;
  reading.device_name = "soil-1";
  table.apply_reading(reading);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int k = 1; k <= 20000; ++k) {
      // The same number goes into words with scales 100, 1 and 10, so the ratios between them
      // reveal a torn read. Staying below 600 keeps the largest word at 599 * 100 = 59900;
      // clamping at 65535 would break the ratios without any tearing.
      reading.soil_vwc = k % 600;
      reading.co2 = k % 600;
      reading.battery_level = k % 600;
      table.apply_reading(reading);
    }
    done = true;
  });
  std::uint64_t torn = 0;
  std::uint64_t reads = 0;
  // The second condition forces at least one read even if the writer finishes before this loop
  // starts; otherwise the test could pass without having checked anything.
  while (!done || reads == 0) {
    const auto words = table.read_registers(100, 32);
    // Words 0, 7 and 8 hold soil_vwc, co2 and battery_level. The products are computed as int, so
    // they do not wrap at 16 bits. Before the writer's first change the three words are 0 and the
    // ratios hold as well.
    if (words[0] != 100 * words[7] || words[8] != 10 * words[7]) ++torn;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(torn, 0U) << "of " << reads << " reads";
  // The last pass has k = 20000, and 20000 % 600 = 200, so the word must end at 20000.
  EXPECT_EQ(table.read_registers(100, 1)[0], 100 * (20000 % 600));
}

// Every change sets all words to one value, so a copy that mixes two changes shows at once.
TEST(SequencedWords, ACopyNeverMixesTwoChanges) {
  constexpr std::size_t kWords = 300;
  SequencedWords words(kWords);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint16_t k = 1; k <= 20000; ++k) {
      // The Change object lives for one pass of the loop, so its 300 stores form a single change.
      // Moving it outside the loop would merge the passes, and creating it per store would let a
      // reader see mixed values.
      SequencedWords::Change change(words);
      for (std::size_t i = 0; i < kWords; ++i) change.store(i, k);
    }
    done = true;
  });
  std::uint64_t mixed = 0;
  std::uint64_t reads = 0;
  std::array<std::uint16_t, 125> out{};
  while (!done || reads == 0) {
    // The window of 125 words starts anywhere from 0 to 174, so it ends inside the 300 words. As
    // 37 and 175 share no factor, successive reads visit each start position before repeating one.
    const std::size_t first = (reads * 37) % (kWords - out.size());
    words.read(first, out);
    if (std::any_of(out.begin(), out.end(), [&](std::uint16_t word) { return word != out[0]; })) ++mixed;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(mixed, 0U) << "of " << reads << " reads";
  // Only two of the 125 words requested exist here. The buffer still holds values from the loop
  // above, so the zeros checked below show that read fills the rest itself.
  words.read(kWords - 2, out);
  EXPECT_EQ(out[0], 20000);
  EXPECT_EQ(out[1], 20000);
  EXPECT_TRUE(std::all_of(out.begin() + 2, out.end(), [](std::uint16_t word) { return word == 0; }));
}

// Applying a reading updates the device count in word 1 at once, while words 2 to 5 stay 0 until
// write_status_registers runs. That call takes the stale count and the uptime in seconds. Uptime
// is stored in whole hours, so 2 h 59 min gives 2, and 65536 + 3 hours wraps to 3.
TEST(StatusBlock, PassWritesCountStaleUptimeAndTime) {
  TestClock clock;
  clock.now = 0x1234'5678;
  RegisterTable table(settings_with(), {}, clock.function());
  table.apply_reading(reading_of("a"));
  EXPECT_THAT(table.read_registers(2, 4), ElementsAre(0, 0, 0, 0));
  table.write_status_registers(1, 2 * 3600 + 59 * 60);
  EXPECT_THAT(table.read_registers(0, 6), ElementsAre(1, 1, 1, 2, 0x1234, 0x5678));
  table.write_status_registers(0, 65536ull * 3600 + 3 * 3600);  // hours wrap at 16 bits
  EXPECT_THAT(table.read_registers(2, 2), ElementsAre(0, 3));
}

struct StaleFlagCase {
  std::uint64_t last;
  std::int64_t now;
  std::uint64_t timeout;
  std::uint16_t flag;
};

void PrintTo(const StaleFlagCase& c, std::ostream* out) {
  *out << "last " << c.last << " now " << c.now << " timeout " << c.timeout;
}

class MqttStaleFlag : public ::testing::TestWithParam<StaleFlagCase> {};

TEST_P(MqttStaleFlag, FollowsTheHealthTimeout) {
  const auto& c = GetParam();
  EXPECT_EQ(mqtt_stale_flag(c.last, c.now, c.timeout), c.flag);
}

// The flag is 1 when now - last is strictly greater than the timeout: 25200 seconds gives 0 and
// 25201 gives 1. A last of 0 gives 0 however late now is. A now before last, even a negative one,
// must also give 0; an unsigned subtraction there would yield a huge age.
INSTANTIATE_TEST_SUITE_P(Table, MqttStaleFlag,
                         ::testing::Values(StaleFlagCase{0, 1'700'000'000, 25200, 0},
                                         StaleFlagCase{1'000'000, 1'025'200, 25200, 0},
                                         StaleFlagCase{1'000'000, 1'025'201, 25200, 1},
                                         StaleFlagCase{1'000'000, 1'000'001, 0, 1},
                                         StaleFlagCase{1'000'000, 1'000'000, 0, 0},
                                         StaleFlagCase{1'000'000, 999'000, 0, 0},
                                         StaleFlagCase{1'000'000, -5, 0, 0}));

// A snapshot carries the version of the layout it was taken from, and mark_saved clears dirty only
// if nothing changed since. Device b arrives after the snapshot, so confirming the old version
// must leave the table dirty, or b's block would never reach the file.
TEST(RegisterTable, SaveSnapshotKeepsLaterChangesDirty) {
  RegisterTable table(settings_with());
  table.apply_reading(reading_of("a"));
  auto snapshot = table.dirty_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->state, (PersistedState{1, {{"a", 0}}, {}}));
  table.apply_reading(reading_of("b"));  // lands while the save would be writing
  table.mark_saved(snapshot->version);
  EXPECT_TRUE(table.dirty());
  auto second = table.dirty_snapshot();
  ASSERT_TRUE(second);
  table.mark_saved(second->version);
  EXPECT_FALSE(table.dirty());
  EXPECT_FALSE(table.dirty_snapshot());
}

// ---- the state file ----

TEST(PersistedStateText, OneDeviceGivesTheSevenLineLayout) {
  auto text = persisted_state_text(PersistedState{1, {{"soil-1", 0}}, {}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"next_block\": 1,\n  \"assignments\": {\n    \"soil-1\": 0\n  },\n"
            "  \"generic_field_maps\": {}\n}");
}

TEST(PersistedStateText, RoundTrips) {
  // Covers names that need care in JSON, with quotes and with non-ASCII letters, and a device
  // whose field map is empty, which must come back as an empty entry and not vanish.
  const PersistedState state{3,
                             {{"a", 0}, {"b \"quoted\"", 2}, {"\u00E9t\u00E9", 1}},
                             {{"a", {{"flow", 14}, {"level", 15}}}, {"b \"quoted\"", {}}}};
  auto text = persisted_state_text(state);
  ASSERT_TRUE(text);
  auto back = parse_persisted_state(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, state);
}

TEST(PersistedStateText, InvalidUtf8NameFailsToSerialize) {
  // The byte 0xFF cannot occur in UTF-8, so the name has no JSON form. The result is an empty one
  // instead of text with an altered name, which would no longer match the device.
  EXPECT_FALSE(persisted_state_text(PersistedState{1, {{"bad\xff", 0}}, {}}));
}

struct ParseCase {
  const char* name;
  const char* text;
  // nullopt means that parsing must fail, which differs from an expected PersistedState{} where an
  // empty state is valid.
  std::optional<PersistedState> expected;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseState : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseState, FollowsTheReadingRules) {
  const auto& c = GetParam();
  auto state = parse_persisted_state(c.text);
  if (c.expected) {
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, *c.expected);
  } else {
    EXPECT_FALSE(state);
  }
}

// next_block and assignments are required, generic_field_maps may be absent, and unknown keys are
// skipped. The array form gives the same members by position and needs two or three entries.
// Numbers must be written as integers, so 1.0 is refused, and a block must fit 16 bits, so 65536
// is refused. Block 900 is kept, because the parser does not know the device limit;
// sanitize_persisted_state applies it later.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseState,
    ::testing::Values(
        ParseCase{"full", R"({"next_block":2,"assignments":{"a":0,"b":1},"generic_field_maps":{"a":{"x":14}}})",
                  PersistedState{2, {{"a", 0}, {"b", 1}}, {{"a", {{"x", 14}}}}}},
        ParseCase{"no_generic", R"({"next_block":1,"assignments":{"a":0}})", PersistedState{1, {{"a", 0}}, {}}},
        ParseCase{"other_keys", R"({"v":[1,{}],"next_block":0,"assignments":{}})", PersistedState{}},
        ParseCase{"array_two", R"([1,{"a":0}])", PersistedState{1, {{"a", 0}}, {}}},
        ParseCase{"array_three", R"([1,{"a":0},{"a":{"x":14}}])", PersistedState{1, {{"a", 0}}, {{"a", {{"x", 14}}}}}},
        ParseCase{"outside_range_kept", R"({"next_block":0,"assignments":{"a":900}})", PersistedState{0, {{"a", 900}}, {}}},
        ParseCase{"white_space_after", "{\"next_block\":0,\"assignments\":{}}\n\t ", PersistedState{}},
        ParseCase{"no_next_block", R"({"assignments":{"a":0}})", std::nullopt},
        ParseCase{"no_assignments", R"({"next_block":0})", std::nullopt},
        ParseCase{"duplicate_key", R"({"next_block":0,"next_block":1,"assignments":{}})", std::nullopt},
        ParseCase{"fraction", R"({"next_block":1.5,"assignments":{}})", std::nullopt},
        ParseCase{"whole_float", R"({"next_block":1.0,"assignments":{}})", std::nullopt},
        ParseCase{"negative_block", R"({"next_block":0,"assignments":{"a":-1}})", std::nullopt},
        ParseCase{"block_too_big", R"({"next_block":0,"assignments":{"a":65536}})", std::nullopt},
        ParseCase{"negative_offset", R"({"next_block":0,"assignments":{},"generic_field_maps":{"a":{"x":-14}}})",
                  std::nullopt},
        ParseCase{"string_number", R"({"next_block":"1","assignments":{}})", std::nullopt},
        ParseCase{"array_one", R"([1])", std::nullopt},
        ParseCase{"array_four", R"([1,{},{},{}])", std::nullopt},
        ParseCase{"trailing", R"({"next_block":0,"assignments":{}} x)", std::nullopt},
        ParseCase{"truncated", R"({"next_block":0,"assign)", std::nullopt},
        ParseCase{"empty", "", std::nullopt}, ParseCase{"other_json", "[]", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SanitizeState, DropsUnusableBlocksAndSlotsAndLiftsNextBlock) {
  fixtures::LogCapture logs;
  bool changed = false;
  // With 64 devices the valid blocks are 0 to 63, so c is dropped, and b loses block 3 to a, which
  // comes first in the map's order. Slot 13 lies below the first generic slot 14, and y loses slot
  // 14 to x. Those four drops are the four warnings. next_block rises from 1 to 4, one past the
  // highest block kept, so a new device cannot be given block 3 again.
  const auto state = sanitize_persisted_state(
      PersistedState{1,
                     {{"a", 3}, {"b", 3}, {"c", 64}, {"d", 0}},
                     {{"a", {{"low", 13}, {"x", 14}, {"y", 14}}}}},
      64, &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(state.next_block, 4);
  EXPECT_EQ(state.assignments, (std::map<std::string, std::uint16_t>{{"a", 3}, {"d", 0}}));
  EXPECT_EQ(state.generic_field_maps.at("a"), (std::map<std::string, std::uint64_t>{{"x", 14}}));
  EXPECT_EQ(logs.count_containing("\"level\":\"WARN\""), 4u);

  // A next_block of 5 is above what the blocks in use need and must stay, since it is only ever
  // lifted here. The flag is still true from the first call, so this also shows that the function
  // resets it.
  const PersistedState clean{5, {{"a", 0}, {"b", 1}}, {{"a", {{"x", 14}}}}};
  EXPECT_EQ(sanitize_persisted_state(clean, 64, &changed), clean);
  EXPECT_FALSE(changed);
}

TEST(LoadState, MissingFileIsAQuietEmptyStart) {
  fixtures::LogCapture logs;
  TempDir dir;
  // The result has two layers: an error means the file could not be read, while a value holding
  // nullopt means there is no state to restore.
  const auto state = load_state((dir.path / "state.json").string(), 64);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LoadState, ValidFileIsLoadedAndCounted) {
  fixtures::LogCapture logs;
  TempDir dir;
  const auto path = (dir.path / "state.json").string();
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // load_state opens the file.
  std::ofstream(path) << R"({"next_block":1,"assignments":{"a":0,"b":5,"c":9}})";
  auto state = load_state(path, 8);
  ASSERT_TRUE(state.has_value()) << state.error();
  // Block 9 is dropped, so next_block is lifted from 1 to 5 + 1 = 6. The log line still says 3
  // because it counts the assignments as read, before the drop.
  EXPECT_EQ(*state, (PersistedState{6, {{"a", 0}, {"b", 5}}, {}}));  // block 9 is beyond 8 devices
  EXPECT_EQ(logs.events("loaded 3 device assignments from " + path).size(), 1u);
  EXPECT_EQ(logs.events("dropping restored assignment beyond max_devices").size(), 1u);
}

TEST(LoadState, UnusableFileIsMovedAsideNotOverwritten) {
  for (const std::string content : {"", "{\"next_block\":0,\"assign", "{\"assignments\":{\"a\":0}}"}) {
    fixtures::LogCapture logs;
    TempDir dir;
    const auto path = dir.path / "state.json";
    std::ofstream(path) << content;
    const auto state = load_state(path.string(), 64);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(*state, std::nullopt);
    EXPECT_EQ(logs.target_events("vellmor_modbus::registers").size(), 1u);
    EXPECT_EQ(logs.target_events("vellmor_modbus::registers").at(0)["level"], "WARN");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_text(path.string() + ".bad"), content);

    RegisterSettings settings;
    settings.state_path = path.string();
    RegisterTable table(settings);
    table.apply_reading(reading_of("a"));
    save_state(table);
    EXPECT_EQ(read_text(path.string() + ".bad"), content);
    EXPECT_TRUE(fs::exists(path));
  }
}

// Unlike damaged content, a failed read says nothing about whether the state is good. The caller
// therefore gets an error instead of an empty start, the same message is logged once, and nothing
// is renamed to .bad.
TEST(LoadState, FileThatIsThereButCannotBeReadIsAnErrorAndStaysPut) {
  TempDir dir;
  const auto folder = dir.path / "state.json";
  fs::create_directory(folder);
  // A folder in the file's place, and a file whose read fails with EIO (root reads it too).
  for (const auto& [path, text] : {std::pair{folder.string(), "Is a directory"},
                                   std::pair{std::string("/proc/self/mem"), "Input/output error"}}) {
    SCOPED_TRACE(path);
    fixtures::LogCapture logs;
    const auto state = load_state(path, 64);
    ASSERT_FALSE(state.has_value());
    const std::string message = std::string("failed to read state file ") + path + ": " + text;
    EXPECT_EQ(state.error(), message);
    const auto errors = logs.events(message);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "ERROR");
    EXPECT_EQ(errors[0]["target"], "vellmor_modbus::registers");
    EXPECT_FALSE(fs::exists(path + ".bad"));
  }
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(LoadState, ALinkIsFollowedForReadingSettingAsideAndSaving) {
  TempDir dir;
  fs::create_directory(dir.path / "volume");
  const auto target = dir.path / "volume" / "state.json";
  const auto link = dir.path / "state.json";
  fs::create_symlink(target, link);

  // A link to a file not yet made is a first start.
  auto state = load_state(link.string(), 64);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, std::nullopt);

  std::ofstream(target) << R"({"next_block":1,"assignments":{"a":0}})";
  state = load_state(link.string(), 64);
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_EQ(**state, (PersistedState{1, {{"a", 0}}, {}}));

  RegisterSettings settings;
  settings.state_path = link.string();
  RegisterTable table(settings, **state);
  table.apply_reading(reading_of("b"));
  save_state(table);
  // Replacing the file at the link's own path would turn the link into a regular file and leave
  // the target behind with old content. The link must survive and the new state must be found in
  // the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(parse_persisted_state(read_text(target)).value(), (PersistedState{2, {{"a", 0}, {"b", 1}}, {}}));

  // A damaged file is set aside beside itself; the link stays for the next save.
  std::ofstream(target) << "{";
  state = load_state(link.string(), 64);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, std::nullopt);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(target.string() + ".bad"), "{");
}

// Neither folder above the state file exists yet, so the first save that has something to write
// must create both.
TEST(SaveState, WritesOnlyWhatChangedAndSurvivesARestart) {
  TempDir dir;
  RegisterSettings settings;
  settings.state_path = (dir.path / "nested" / "deeper" / "state.json").string();
  {
    RegisterTable table(settings);
    save_state(table);  // nothing handed out: no file
    EXPECT_FALSE(fs::exists(settings.state_path));
    table.apply_reading(reading_of("first"));
    table.apply_generic_reading("first", {{"flow", 1}});
    save_state(table);
    EXPECT_FALSE(table.dirty());
    // Deleting the file makes a needless write visible: if the next save wrote an unchanged table,
    // the file would be back.
    fs::remove(settings.state_path);
    save_state(table);  // clean: not written again
    EXPECT_FALSE(fs::exists(settings.state_path));
    // The file is gone at this point, so this save must write the complete state and not just the
    // new device. The load below expects first as well.
    table.apply_reading(reading_of("second"));
    save_state(table);
  }
  auto restored = load_state(settings.state_path, 64);
  ASSERT_TRUE(restored.has_value() && restored->has_value());
  EXPECT_EQ(**restored, (PersistedState{2, {{"first", 0}, {"second", 1}}, {{"first", {{"flow", 14}}}}}));

  RegisterTable table(settings, **restored);
  EXPECT_THAT(table.read_registers(100, 64), ::testing::Each(0));  // values are not persisted
  // The third device reports before first does, yet it gets block 2 from the restored next_block,
  // and first keeps block 0. Likewise level arrives ahead of flow but takes the new slot 15, while
  // flow stays at 14.
  table.apply_reading(reading_of("third"));
  table.apply_reading(reading_of("first"));
  table.apply_generic_reading("first", {{"level", 2}, {"flow", 3}});
  EXPECT_EQ(table.block_of("first"), 0);
  EXPECT_EQ(table.block_of("third"), 2);
  EXPECT_EQ(word_at(table, 114), 300);
  EXPECT_EQ(word_at(table, 115), 200);
}

TEST(SaveState, FailureIsLoggedAndRetriedLater) {
  fixtures::LogCapture logs;
  TempDir dir;
  // A regular file sits where the state file's folder should be, so the path cannot be created
  // whatever rights the test runs with. Each failed save logs its own error and leaves the table
  // dirty, so the save after the file's removal writes the state with no new reading needed.
  const auto blocker = dir.path / "blocker";
  std::ofstream(blocker) << "a file where a folder should be";
  RegisterSettings settings;
  settings.state_path = (blocker / "state.json").string();
  RegisterTable table(settings);
  table.apply_reading(reading_of("a"));
  save_state(table);
  save_state(table);
  EXPECT_EQ(logs.count_containing("failed to save state to " + settings.state_path + ": "), 2u);
  EXPECT_TRUE(table.dirty());

  fs::remove(blocker);
  save_state(table);
  EXPECT_FALSE(table.dirty());
  EXPECT_EQ(parse_persisted_state(read_text(settings.state_path)).value(), (PersistedState{1, {{"a", 0}}, {}}));
}

}  // namespace registers_test
}  // namespace vellmor::modbus
