// The BBMD functions on arbitrary datagrams from four hosts on many ports: the table and each
// host's share of it stay bounded, every answer carries its own length, and whatever is kept for
// local handling unwraps.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "vellmor/bacnet_stack/bbmd.hpp"

using namespace vellmor::bacnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static BbmdState state = create_bbmd_state({"10.0.0.1:47808"}, true);
  // The last octets pick the host and the port (the first ones are the BVLC header).
  const UdpSource source{IpAddress::v4(10, 1, 0, size > 0 ? data[size - 1] % 4 : 0),
                         static_cast<std::uint16_t>(47808 + (size > 1 ? data[size - 2] : 0))};
  const MonotonicTime now{std::chrono::seconds(size)};
  auto outcome = bbmd_handle(state, Bytes(data, size), source, now);
  if (state.fdt.size() > kMaxForeignDevices) std::abort();
  std::array<std::size_t, 4> per_host{};
  for (const auto& entry : state.fdt) {
    if (++per_host[entry.address.address.octets[3] % 4] > kForeignDevicesPerAddress) std::abort();
  }
  if (!outcome) return 0;
  for (const auto& send : outcome->sends) {
    const auto& d = send.datagram;
    if (d.size() < 4 || static_cast<std::size_t>((d[2] << 8) | d[3]) != d.size()) std::abort();
  }
  if (outcome->local) {
    auto local = parse_bvlc_npdu(*outcome->local);
    if (!local && local.error() == FrameError::LengthMismatch) std::abort();
  }
  return 0;
}
