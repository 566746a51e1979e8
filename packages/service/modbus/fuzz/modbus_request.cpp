// Feeds a connection's bytes through the request framer and answers every complete request,
// with read sizes taken from the input so split and coalesced requests are both exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vellmor/modbus/server.hpp"

namespace {

vellmor::modbus::RegisterTable& table() {
  static vellmor::modbus::RegisterTable instance([] {
    vellmor::modbus::RegisterSettings settings;
    settings.max_devices = 2;
    settings.block_size = 18;
    settings.device_block_start = 32;
    return settings;
  }());
  return instance;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vellmor::modbus::RequestFramer;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;  // bytes per simulated read
  ++data;
  --size;
  RequestFramer framer;
  while (size > 0) {
    auto space = framer.space();
    check(!space.empty());
    const std::size_t count = std::min({step, size, space.size()});
    std::memcpy(space.data(), data, count);
    framer.filled(count);
    data += count;
    size -= count;
    for (;;) {
      const auto next = framer.next();
      if (next.status == RequestFramer::Status::BadHeader) return 0;
      if (next.status == RequestFramer::Status::NeedMore) break;
      check(next.frame.size() >= 8 && next.frame.size() <= vellmor::modbus::kMaxFrameBytes);
      const auto reply = vellmor::modbus::modbus_reply(next.frame, table());
      check(reply.has_value());
      check(reply->size() == 9 || (reply->size() == 9 + (*reply)[8] && (*reply)[8] <= 250));
      check((*reply)[0] == next.frame[0] && (*reply)[1] == next.frame[1] && (*reply)[6] == next.frame[6]);
      check(static_cast<std::size_t>(((*reply)[4] << 8) | (*reply)[5]) + 6 == reply->size());
    }
  }
  return 0;
}
