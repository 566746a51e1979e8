// What the largest registry costs: 500 devices with every object they create and a full COV
// table must stay under 64 MiB.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "vellmor/bacnet_stack/cov.hpp"
#include "vellmor/bacnet_stack/reading_updates.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces ASan through __has_feature. The test is nested because a preprocessor without
// that operator could not parse the call even behind a defined() check. GCC defines
// __SANITIZE_ADDRESS__ instead.
#define VELLMOR_MEMORY_UNDER_ASAN 1
#endif
#endif
#if !defined(VELLMOR_MEMORY_UNDER_ASAN) && defined(__SANITIZE_ADDRESS__)
#define VELLMOR_MEMORY_UNDER_ASAN 1
#endif
#ifdef VELLMOR_MEMORY_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace vellmor::bacnet {
namespace {

using std::chrono::seconds;

// The second number in statm is the resident size in pages; the first is read only to get past it.
// If the file cannot be opened the result is 0.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Under ASan resident memory also holds shadow, redzones and the quarantine of freed
// temporaries, so there the live heap is what the structures cost.
std::uint64_t measured_bytes() {
#ifdef VELLMOR_MEMORY_UNDER_ASAN
  // Counts the bytes currently allocated, so temporaries that have been freed no longer weigh in.
  return __sanitizer_get_current_allocated_bytes();
#else
  return resident_bytes();
#endif
}

constexpr std::size_t kDevices = 500;
constexpr std::uint64_t kLimit = 64ULL << 20;
// Nine fields for each device, which the object counts below are derived from.
const char* const kStandardFields[] = {"vpd",      "co2",       "pore_ec",  "bulk_ec",      "soil_vwc",
                                       "air_temp", "soil_temp", "humidity", "battery_level"};

TEST(Memory, FiveHundredDevicesAndAFullCovTableStayUnder64MiB) {
  const std::uint64_t resident_before = resident_bytes();
  // Taken before the registry exists, so the growth covers all that is built in the block below.
  const std::uint64_t before = measured_bytes();
  {
    ObjectRegistry registry("Greenhouse 4 north", "/tmp/unused.json", 3145729, {});
    // Half the devices in 50 zones of 5 (zone averages and shared stale flags), half unzoned
    // (a stale flag each).
    std::vector<ZoneConfig> zones;
    for (std::size_t z = 0; z < 50; ++z) {
      ZoneConfig zone{fmt::format("Bay {}", z), fmt::format("b{}", z), {}};
      // Zones take the names 0000 to 0249. They must be formatted exactly like the names in the
      // readings, or the devices would count as unzoned.
      for (std::size_t d = 0; d < 5; ++d) zone.device_names.push_back(fmt::format("soil-probe-{:04}", z * 5 + d));
      zones.push_back(std::move(zone));
    }
    registry.apply_zones(std::move(zones));
    BacnetExportSet set;
    set.id = "all";
    set.name = "All sensors";
    set.include_individual_sensors = true;
    set.include_zone_averages = true;
    registry.apply_export_sets({set});

    const MonotonicTime now{seconds(1000)};
    for (std::size_t d = 0; d < kDevices; ++d) {
      ReadingUpdate reading{fmt::format("soil-probe-{:04}", d), {}, true};
      for (std::size_t f = 0; f < std::size(kStandardFields); ++f)
        reading.fields.emplace_back(kStandardFields[f], 10.0 + static_cast<double>(d + f) / 7.0);
      apply_reading(registry, reading, now);
    }
    ASSERT_EQ(registry.last_seen.size(), kDevices);
    // 500 devices times 9 fields are 4500 inputs, and 50 zones times 9 are 450 averages.
    ASSERT_EQ(registry.analog_inputs.size(), kDevices * std::size(kStandardFields));
    ASSERT_EQ(registry.analog_values.size(), 50 * std::size(kStandardFields));
    // One flag shared by each of the 50 zones and one for each of the 250 devices without a zone,
    // 300 in all.
    ASSERT_EQ(registry.stale_flags.size(), 50 + 250U);

    // 256 subscriptions from four clients, 64 each, on different AI objects.
    BacnetServerSettings settings;
    settings.device_id = 3145729;
    CovTable table;
    std::vector<std::uint32_t> instances;
    for (const auto& [instance, object] : registry.analog_inputs) instances.push_back(instance);
    for (std::size_t i = 0; i < kCovTableCapacity; ++i) {
      const auto instance = instances[i];
      // A SubscribeCOV request: 0a is a two-octet process id, 1c the object, 29 01 asks for
      // confirmed notifications and 39 00 gives lifetime 0. For i = 255 the process id is 00 ff.
      // The type analog-input is 0, so the object identifier is just the instance, written in the
      // low three octets.
      std::vector<std::uint8_t> apdu{0x00, 0x05, static_cast<std::uint8_t>(i), 0x05, 0x0a,
                                     static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x1c,
                                     0x00, static_cast<std::uint8_t>(instance >> 16),
                                     static_cast<std::uint8_t>(instance >> 8), static_cast<std::uint8_t>(instance),
                                     0x29, 0x01, 0x39, 0x00};
      const UdpSource from{IpAddress::v4(192, 168, 1, static_cast<std::uint8_t>(10 + i / kCovSubscriptionsPerSource)),
                           47808};
      const RequestContext request{apdu, apdu[2], from, std::nullopt, settings, registry};
      ASSERT_TRUE(handle_subscribe_cov(request, table, now));
    }
    ASSERT_EQ(table.subscriptions.size(), kCovTableCapacity);
    // The first collection yields a notification for each subscription, so the cost of collecting
    // them is part of the measurement.
    ASSERT_EQ(collect_cov_notifications(table, registry, now).size(), kCovTableCapacity);

    // Has to be read while the registry and the table are still in scope.
    const std::uint64_t after = measured_bytes();
    const std::uint64_t resident_after = resident_bytes();
    // The values are unsigned, so a drop in memory would wrap to a huge number; it is counted as 0
    // instead.
    const std::uint64_t grown = after > before ? after - before : 0;
    fmt::print("{} devices, {} objects, {} subscriptions: {:.2f} MiB{} (resident grew {:.2f} MiB)\n", kDevices,
               registry.analog_inputs.size() + registry.analog_values.size() + registry.stale_flags.size(),
               table.subscriptions.size(), static_cast<double>(grown) / (1 << 20),
#ifdef VELLMOR_MEMORY_UNDER_ASAN
               " live heap",
#else
               " resident",
#endif
               static_cast<double>(resident_after > resident_before ? resident_after - resident_before : 0) / (1 << 20));
    EXPECT_LT(grown, kLimit);
    // The measure sees the structures at all.
    EXPECT_GT(grown, 0U);
  }
}

}  // namespace
}  // namespace vellmor::bacnet
