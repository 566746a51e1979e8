// The service handlers on arbitrary APDUs, up to full datagrams, against a registry whose object
// list and names are longer than any answer holds: every answer is one well-formed datagram
// within the client's limit, and a write never reaches the registry without a command.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vellmor/bacnet_stack/cov.hpp"
#include "vellmor/bacnet_stack/framing.hpp"
#include "vellmor/bacnet_stack/services.hpp"

using namespace vellmor::bacnet;

namespace {

struct NullSink final : CommandSink {
  bool offer(WritePropertyCommand) override { return true; }
};

void check_answer(const Octets& answer, std::size_t limit = kMaxApduOctets) {
  auto npdu = parse_bvlc_npdu(answer);
  if (!npdu || !decode_apdu_header(npdu->apdu) || npdu->apdu.size() > limit) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ObjectRegistry* registry = [] {
    auto* r = new ObjectRegistry("GH", "/nonexistent/bacnet-fuzz/state.json", 7, {});
    r->analog_inputs[1] = AnalogObject{"A", "a", 1, 1.0F, 95, 0.0F};
    r->analog_values[2] = AnalogObject{"V", "v", 2, 2.0F, 95, 0.0F};
    r->analog_outputs[3] = AnalogOutputObject{"O", "o", "k", 1, {}, 3, 0.0F, 98, true};
    r->binary_outputs[4] = BinaryOutputObject{"B", "b", "k", 2, {}, 4, false, true};
    r->stale_flags[5] = StaleFlagObject{"S", "Data Stale Indicator", 5, false};
    // Enough objects for an object list of some 1,500 octets, names of up to 2,000.
    for (std::uint32_t i = 10; i < 310; ++i) {
      r->analog_inputs[i] = AnalogObject{std::string(i * 7 % 2000, 'N'), std::string(i % 300, 'd'), i, 0.5F, 95, 0.1F};
    }
    return r;
  }();
  static BacnetServerSettings settings = [] {
    BacnetServerSettings s;
    s.device_id = 7;
    s.device_name = "GH";
    s.vendor_id = 260;
    s.command_sink = std::make_shared<NullSink>();
    return s;
  }();
  const Bytes apdu(data, size);
  const std::size_t limit =
      std::min<std::size_t>(max_apdu_accepted(size > 1 ? data[1] & 0x0F : 5).value_or(50), kMaxApduOctets);
  const RequestContext request{apdu, size > 2 ? data[2] : std::uint8_t{0},
                               UdpSource{IpAddress::v4(10, 0, 0, 1), 47808}, std::nullopt, settings, *registry, limit};
  if (auto i_am = handle_who_is(apdu, 7, 260)) check_answer(*i_am);
  check_answer(handle_read_property(request), limit);
  check_answer(handle_read_property_multiple(request), limit);
  static CovTable table;
  if (auto ack = handle_subscribe_cov(request, table, MonotonicTime{})) check_answer(*ack);
  for (const auto& n : collect_cov_notifications(table, *registry, MonotonicTime{})) {
    check_answer(encode_cov_notification(n, 1, 7));
  }
  if (table.subscriptions.size() > kCovTableCapacity) std::abort();
  const auto before = registry->analog_outputs.at(3).priority_array;
  auto step = handle_write_property(request);
  if (step.answer.has_value() == step.pending.has_value()) std::abort();
  if (step.answer) check_answer(*step.answer);
  if (step.pending && registry->analog_outputs.at(3).priority_array != before) std::abort();
  return 0;
}
