// Whole datagrams from two sources through the rate limit and the server's dispatch: whatever is
// sent carries its own length, and a write that waited for the worker is answered readably.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vellmor/bacnet_stack/dispatch.hpp"

using namespace vellmor::bacnet;

namespace {
struct NullSink final : CommandSink {
  bool offer(WritePropertyCommand) override { return true; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static BacnetServerSettings settings = [] {
    BacnetServerSettings s;
    s.device_id = 7;
    s.vendor_id = 260;
    s.command_sink = std::make_shared<NullSink>();
    return s;
  }();
  static ObjectRegistry registry = [] {
    ObjectRegistry r("GH", "/nonexistent/bacnet-fuzz/state.json", 7, {});
    r.analog_inputs[1] = AnalogObject{"A", "a", 1, 1.0F, 95, 0.0F};
    r.binary_outputs[4] = BinaryOutputObject{"B", "b", "k", 2, {}, 4, false, true};
    return r;
  }();
  static CovTable cov;
  static BbmdState bbmd = create_bbmd_state({"10.0.0.1:47808"}, true);
  static ServerState state{settings, registry, cov, bbmd, UdpSource{IpAddress::v4(255, 255, 255, 255), 47808},
                           UdpSource{IpAddress::v4(10, 0, 0, 2), 47808}};
  static RateLimiter limiter;
  // The BDT peer, whose Forwarded-NPDUs are taken, or a stranger.
  const UdpSource source{size % 2 == 0 ? IpAddress::v4(10, 0, 0, 1) : IpAddress::v4(10, 1, 0, 1), 47808};
  const MonotonicTime now{std::chrono::milliseconds(size * 10)};
  if (!limiter.admit(source.address, now)) return 0;
  auto out = dispatch_datagram(state, Bytes(data, size), source, now);
  for (const auto& send : out.sends) {
    const auto& d = send.datagram;
    if (d.size() < 4 || static_cast<std::size_t>((d[2] << 8) | d[3]) != d.size()) std::abort();
  }
  if (out.pending) {
    auto answer = finish_pending_write(state, *out.pending, CommandOutcome{size % 3 == 0, "no"});
    if (!parse_bvlc_npdu(answer.datagram)) std::abort();
  }
  if (out.answered) (void)collect_cov_notifications(cov, registry, now);
  return 0;
}
