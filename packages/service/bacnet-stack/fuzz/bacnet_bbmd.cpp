// The BBMD functions on arbitrary datagrams from two sources: the table stays bounded, every
// answer carries its own length, and whatever is kept for local handling unwraps.
#include <cstdint>
#include <cstdlib>

#include "vellmor/bacnet_stack/bbmd.hpp"

using namespace vellmor::bacnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static BbmdState state = create_bbmd_state({"10.0.0.1:47808"}, true);
  const UdpSource source{IpAddress::v4(10, 1, 0, size > 0 ? data[0] : 0), 47808};
  const MonotonicTime now{std::chrono::seconds(size)};
  auto outcome = bbmd_handle(state, Bytes(data, size), source, now);
  if (state.fdt.size() > kMaxForeignDevices) std::abort();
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
