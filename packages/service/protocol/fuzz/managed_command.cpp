/*
 * Fuzzes the managed command encoder over each entry of the transport table, with and without a
 * token. Every encoding is repeated and must match, and its frames must fit the transport's frame
 * size. A result of several frames is also reassembled as a transfer, so its framing, offsets,
 * length and CRC are checked against the rebuilt body.
 */
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/crc32.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"
#include "vellmor/protocol/command_catalogue.hpp"
#include "vellmor/protocol/managed_command.hpp"

namespace {

using namespace vellmor::protocol;

// A multi-frame result is one transfer: its DATA chunks rebuild a body whose length and CRC the COMMIT names.
void check_transfer(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t prefix, std::uint8_t id) {
  std::vector<std::uint8_t> body;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto frame = std::span<const std::uint8_t>(frames[i]).subspan(prefix);
    if (frame[1] != id) std::abort();
    // The first frame is BEGIN and the last COMMIT; with just two frames no DATA is seen and the
    // body stays empty.
    if (i == 0) {
      if (frame.size() != kTransferBeginSize || frame[0] != kTransferBeginType) std::abort();
    } else if (i + 1 == frames.size()) {
      if (frame.size() != kTransferCommitSize || frame[0] != kTransferCommitType) std::abort();
      if (vellmor::proto::get_u16_le(&frame[2]) != body.size()) std::abort();
      if (vellmor::proto::get_u32_le(&frame[4]) != vellmor::proto::crc32_ieee(body)) std::abort();
    } else {
      const auto data = decode_transfer_data(frame);
      // Each chunk must start where the last one ended: after two chunks of 10 bytes the next
      // offset has to be 20, so gaps, overlaps and reordering abort.
      if (!data || data->offset != body.size()) std::abort();
      body.insert(body.end(), data->chunk.begin(), data->chunk.end());
    }
  }
  // The length in BEGIN can only be compared now, once all chunks have been collected.
  const auto begin = std::span<const std::uint8_t>(frames.front()).subspan(prefix);
  if (vellmor::proto::get_u16_le(&begin[7]) != body.size()) std::abort();
}

void check(const nlohmann::json& command, const TransportSpec& transport, std::optional<std::uint32_t> token,
           std::uint8_t id) {
  const auto first = encode_managed_command(command, transport.name, id, token);
  const auto second = encode_managed_command(command, transport.name, id, token);
  if (first != second) std::abort();
  if (!first) {
    if (first.error().empty()) std::abort();
    return;
  }
  if (first->empty()) std::abort();
  const std::size_t prefix = transport.name == "sidewalk" ? 1 : 0;
  for (const auto& frame : *first) {
    // A frame must be longer than the prefix, which keeps front() and the later subspan(prefix)
    // valid.
    if (frame.size() <= prefix || frame.size() > transport.frame_size) std::abort();
    if (prefix == 1 && frame.front() != 0x01) std::abort();
  }
  if (first->size() > 1) check_transfer(*first, prefix, id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto command = vellmor::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!command) return 0;
  // The id is the low byte of the input size, so 300 bytes give id 44 and the same input repeats
  // the same run.
  const auto id = static_cast<std::uint8_t>(size);
  for (const TransportSpec& transport : transport_table()) {
    check(*command, transport, std::nullopt, id);
    check(*command, transport, 0, id);
    check(*command, transport, 0x01020304, id);
  }
  return 0;
}
