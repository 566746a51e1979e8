// The bridge, command and forecast routes check whatever a caller posts: the checks must never crash, a
// refused command names at least one member, and an accepted one is within the queue's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/timescale_api/bridges/bridge_config.hpp"
#include "vellmor/timescale_api/bridges/bridge_status.hpp"
#include "vellmor/timescale_api/bridges/command_queue.hpp"
#include "vellmor/timescale_api/forecasts/predictions.hpp"

using namespace vellmor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = json::parse_lenient(text);
  if (!body) return 0;
  if (auto command = timescale_api::read_controller_command(*body)) {
    if (command->channel < 0 || command->channel > 3) std::abort();
    if (command->source != "lora" && command->source != "ble" && command->source != "rs485") std::abort();
    if (command->device_id.empty()) std::abort();
  } else if (command.error().empty()) {
    std::abort();
  }
  (void)timescale_api::validate_bacnet_config(*body);
  (void)timescale_api::validate_modbus_config(*body);
  constexpr std::string_view kCounts[] = {"register_count", "device_count"};
  (void)timescale_api::validate_status_report(*body, kCounts, "map_version");
  (void)timescale_api::prediction_params_from_json(*body);
  if (body->is_array()) (void)timescale_api::prediction_params_from_json(body->as_array());
  return 0;
}
