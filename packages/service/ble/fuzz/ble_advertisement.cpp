// Advertisement payloads from any peripheral in radio range: decoding never fails its caller,
// and what decodes keeps the invariants the scan and the device list rely on.
#include <cstdint>
#include <cstdlib>

#include "vellmor/ble/advertisement.hpp"

using namespace vellmor::ble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AdvertisementProperties properties;
  properties.manufacturer_data[vellmor_company_id].assign(data, data + size);
  auto device = parse_sensor_advertisement("AA:BB:CC:DD:EE:FF", properties);
  auto ad = decode_sensor_advertisement({data, size});
  if (device.has_value() != ad.has_value()) std::abort();
  if (!ad) {
    if (ad.error().kind() != BleError::Kind::InvalidPacket) std::abort();
    return 0;
  }
  if (size < 23 || size == 25 || size == 26) std::abort();
  if (ad->hex_serial_number.size() != 8 || ad->co2 != ad->cal_vwc) std::abort();
  if (ad->bond_gen.has_value() != (size == 24)) std::abort();
  if (size < 27 && (ad->pore_ec || ad->bulk_ec)) std::abort();
  if (ad->supports_multi_point != (ad->fw_major >= 4)) std::abort();
  return 0;
}
