/*
 * Feeds arbitrary bytes to process_uplink and aborts when the outcome breaks its contract. The
 * sink checks each reading as it is delivered, and the entry point checks the result and the
 * number of deliveries afterwards. The sink is new for every input, while the logger is installed
 * once per process.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "vellmor/bridge_core/uplink_decoding.hpp"
#include "vellmor/log/logger.hpp"

namespace {

// Checks what reaches a bridge: at most one reading per message, and only with a name.
class CheckingSink : public vellmor::bridge_core::ReadingSink {
 public:
  void on_reading(const vellmor::bridge_core::SensorReading& reading) override {
    ++calls;
    // abort, unlike assert, still fires in builds that define NDEBUG.
    if (reading.port != 33 && reading.port != 34 && reading.port != 35) std::abort();
    if (!reading.battery_level || !reading.air_temp || !reading.humidity || !reading.vpd) std::abort();
  }
  void on_generic_reading(const vellmor::bridge_core::GenericReading& reading) override {
    ++calls;
    if (reading.fields.empty()) std::abort();
  }
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vellmor::log::Options options;
    // Every level, so the debug renderings run too, written nowhere.
    options.filter = vellmor::log::Filter(vellmor::log::LevelFilter::Trace);
    options.sink = [](std::string_view) {};
    vellmor::log::install(std::move(options));
    return true;
  }();
  (void)quiet;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto sink = std::make_shared<CheckingSink>();
  const auto result = vellmor::bridge_core::process_uplink(payload, sink);
  // A failure needs an error text and no delivery; success without any reading is accepted.
  if (!result && (result.error().text.empty() || sink->calls != 0)) std::abort();
  // Both handlers share the counter, so one reading of each kind also aborts.
  if (sink->calls > 1) std::abort();
  return 0;
}
