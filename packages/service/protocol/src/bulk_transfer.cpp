/*
 * Splits a command body into the BEGIN, DATA and COMMIT frames of a bulk transfer, reads those
 * frames and the ACK back, and turns ACK status bytes into text. The by-name encode_bulk_transfer
 * resolves the transport and hands over to the other overload, which checks transport, opcode and
 * size before it calls the single-frame encoders in sending order and wraps the results. Encoders
 * and decoders share one byte layout and one length rule, so a change on one side has to be made
 * on the other. No state is kept between calls; the transfer id that ties the frames together
 * comes from the caller.
 */
#include "vellmor/protocol/bulk_transfer.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/crc32.hpp"

namespace vellmor::protocol {

namespace {

using proto::WireError;

// Wider than the catalogue's Bulk encoding: 0x0C, 0x11 and 0x2C belong to commands listed there
// with other encodings. Keep the array size equal to the number of values, since a spare element
// would be zero-filled and admit opcode 0x00.
constexpr std::array<std::uint8_t, 12> kTransferOpcodes{0x0C, 0x11, 0x20, 0x21, 0x22, 0x23,
                                                        0x24, 0x25, 0x26, 0x2A, 0x2C, 0x30};

// An empty body is not a valid transfer. The encoders' u16 casts rely on this check, which holds
// as long as kTransferBodyMax stays within 65535.
constexpr bool valid_body_length(std::size_t length) { return length >= 1 && length <= kTransferBodyMax; }

// Indexed by the status byte; 7 has no text because the decoder never lets it through.
constexpr std::array<std::string_view, 10> kStatusTexts{
    "applied",
    "another transfer session is already open",
    "payload version is not newer than the stored one",
    "body CRC-32 did not match the COMMIT",
    "the device is missing body bytes",
    "a frame or total_len broke the bounds",
    "the firmware does not support this opcode",
    "",
    "the device is not holding this transfer id \u2014 the session timed out or never began",
    "the body decoded but the apply module refused it",
};

// A status the decoder refuses, should one reach the look-up all the same.
constexpr std::string_view kUnknownStatus = "UNKNOWN";

// Details 10..=13 refine the status text in parentheses.
constexpr std::array<std::string_view, 4> kDetailSuffixes{
    "out of scratch memory",
    "too many distinct register maps",
    "too many registers",
    "applied but not saved \u2014 the change is lost on reboot",
};

// Replaces the whole text for status 9 with detail 13; other statuses with detail 13 get the
// shorter suffix from kDetailSuffixes.
constexpr std::string_view kAppliedNotSaved =
    "applied but not saved \u2014 the controller could not store the change; it is active until reboot. Retry, and "
    "service the unit if it persists";
constexpr std::string_view kDcContinuousAckRequired =
    "DC_CONTINUOUS_ACK_REQUIRED \u2014 the Controller refused a continuous-drive type on the DC rail. Continuous "
    "current burns a DC latching solenoid. Confirm the DC continuous warning in the app and send the setup again";

}  // namespace

std::span<const std::uint8_t> transfer_opcodes() { return kTransferOpcodes; }

// Consulted when a BEGIN is decoded and when a whole transfer is encoded. encode_transfer_begin
// does not consult it, so a direct caller has to check the opcode first.
bool is_transfer_opcode(std::uint8_t opcode) {
  return std::find(kTransferOpcodes.begin(), kTransferOpcodes.end(), opcode) != kTransferOpcodes.end();
}

// Layout: type, transfer id, opcode, u32 parameter at byte 3, u16 body length at byte 7, nine
// bytes in all.
expected<std::array<std::uint8_t, kTransferBeginSize>, WireError> encode_transfer_begin(std::uint8_t transfer_id,
                                                                                        std::uint8_t opcode,
                                                                                        std::uint32_t parameter,
                                                                                        std::size_t body_length) {
  if (!valid_body_length(body_length)) return make_unexpected(WireError::invalid_value());
  std::array<std::uint8_t, kTransferBeginSize> out{};
  out[0] = kTransferBeginType;
  out[1] = transfer_id;
  out[2] = opcode;
  proto::put_u32_le(&out[3], parameter);
  proto::put_u16_le(&out[7], static_cast<std::uint16_t>(body_length));
  return out;
}

// Writes into the caller's buffer and returns the number of bytes used; anything beyond that count
// is left as it was.
expected<std::size_t, WireError> encode_transfer_data(std::span<const std::uint8_t> chunk, std::uint16_t offset,
                                                      std::uint8_t transfer_id, std::span<std::uint8_t> out) {
  // The sum is taken in std::size_t, so offset 65535 plus 10 bytes gives 65545 and is refused
  // instead of wrapping round to 9.
  if (chunk.empty() || std::size_t{offset} + chunk.size() > kTransferBodyMax)
    return make_unexpected(WireError::invalid_value());
  const std::size_t length = kTransferDataHeaderSize + chunk.size();
  // Checked before the first write, so a buffer that is too small is left untouched.
  if (out.size() < length) return make_unexpected(WireError::output_too_small(0, length, out.size()));
  out[0] = kTransferDataType;
  out[1] = transfer_id;
  proto::put_u16_le(&out[2], offset);
  std::memcpy(out.data() + kTransferDataHeaderSize, chunk.data(), chunk.size());
  return length;
}

// Repeats the length announced in BEGIN and adds the checksum of the whole body, at byte 4.
expected<std::array<std::uint8_t, kTransferCommitSize>, WireError> encode_transfer_commit(std::uint8_t transfer_id,
                                                                                          std::size_t body_length,
                                                                                          std::uint32_t crc32) {
  if (!valid_body_length(body_length)) return make_unexpected(WireError::invalid_value());
  std::array<std::uint8_t, kTransferCommitSize> out{};
  out[0] = kTransferCommitType;
  out[1] = transfer_id;
  proto::put_u16_le(&out[2], static_cast<std::uint16_t>(body_length));
  proto::put_u32_le(&out[4], crc32);
  return out;
}

// The returned chunk is a view into `bytes`, so the frame's storage has to outlive the result. At
// least one body byte must follow the header.
expected<TransferData, WireError> decode_transfer_data(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTransferDataHeaderSize + 1)
    return make_unexpected(WireError::unexpected_end(0, kTransferDataHeaderSize + 1, bytes.size()));
  if (bytes[0] != kTransferDataType) return make_unexpected(WireError::invalid_frame_type(kTransferDataType, bytes[0]));
  TransferData data;
  data.transfer_id = bytes[1];
  data.offset = proto::get_u16_le(&bytes[2]);
  data.chunk = bytes.subspan(kTransferDataHeaderSize);
  if (std::size_t{data.offset} + data.chunk.size() > kTransferBodyMax)
    return make_unexpected(WireError::invalid_value());
  return data;
}

expected<TransferBegin, WireError> decode_transfer_begin(std::span<const std::uint8_t> bytes) {
  // Guards the read of bytes[0]. The type is then tested before the exact length, so a frame of
  // another kind is reported as a wrong type and not as a bad length.
  if (bytes.empty()) return make_unexpected(WireError::unexpected_end(0, kTransferBeginSize, 0));
  if (bytes[0] != kTransferBeginType) return make_unexpected(WireError::invalid_frame_type(kTransferBeginType, bytes[0]));
  if (bytes.size() != kTransferBeginSize) return make_unexpected(WireError::bad_length(kTransferBeginSize, bytes.size()));
  TransferBegin begin{bytes[1], bytes[2], proto::get_u32_le(&bytes[3]), proto::get_u16_le(&bytes[7])};
  if (!is_transfer_opcode(begin.opcode)) return make_unexpected(WireError::invalid_opcode(begin.opcode));
  if (!valid_body_length(begin.body_length)) return make_unexpected(WireError::invalid_value());
  return begin;
}

// Checks the frame's form only; comparing the length and CRC with the bytes received is left to
// the caller.
expected<TransferCommit, WireError> decode_transfer_commit(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return make_unexpected(WireError::unexpected_end(0, kTransferCommitSize, 0));
  if (bytes[0] != kTransferCommitType)
    return make_unexpected(WireError::invalid_frame_type(kTransferCommitType, bytes[0]));
  if (bytes.size() != kTransferCommitSize)
    return make_unexpected(WireError::bad_length(kTransferCommitSize, bytes.size()));
  TransferCommit commit{bytes[1], proto::get_u16_le(&bytes[2]), proto::get_u32_le(&bytes[4])};
  if (!valid_body_length(commit.body_length)) return make_unexpected(WireError::invalid_value());
  return commit;
}

// The accepted values all index within the ten entries of kStatusTexts, so a new status needs a
// change in both places.
bool is_transfer_status(std::uint8_t status) { return status <= 9 && status != 7; }

expected<TransferAck, WireError> decode_transfer_ack(std::span<const std::uint8_t> bytes) {
  // The exact length comes first here, which also covers the empty frame before bytes[0] is read.
  if (bytes.size() != kTransferAckSize) return make_unexpected(WireError::bad_length(kTransferAckSize, bytes.size()));
  if (bytes[0] != kTransferAckType) return make_unexpected(WireError::invalid_frame_type(kTransferAckType, bytes[0]));
  if (!is_transfer_status(bytes[2])) return make_unexpected(WireError::invalid_status(bytes[2]));
  return TransferAck{bytes[1], bytes[2], bytes[3], proto::get_u32_le(&bytes[4])};
}

// Tries the two full-sentence replacements first, then builds status text plus detail. Status 3
// with detail 11 gives the CRC text followed by "(too many distinct register maps)", status 4 with
// detail 2 ends in "(detail 2)", and status 7 with detail 0 gives "UNKNOWN".
std::string transfer_status_text(std::uint8_t status, std::uint8_t detail) {
  if (status == 9 && detail == 13) return std::string(kAppliedNotSaved);
  // Applies whatever the status is, so it has to stay ahead of the status look-up.
  if (detail == 14) return std::string(kDcContinuousAckRequired);
  const std::string_view text =
      is_transfer_status(status) ? kStatusTexts[status] : std::string_view(kUnknownStatus);
  if (detail == 0) return std::string(text);
  // Detail 10 maps to index 0, so detail 12 picks "too many registers".
  if (detail >= 10 && detail <= 13) return fmt::format("{} ({})", text, kDetailSuffixes[detail - 10]);
  return fmt::format("{} (detail {})", text, detail);
}

expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_bulk_transfer(
    std::string_view command, std::uint8_t opcode, std::span<const std::uint8_t> body, std::string_view transport,
    std::uint8_t transfer_id, std::uint32_t registry_cap, std::uint32_t parameter) {
  const TransportSpec* spec = find_transport(transport);
  if (spec == nullptr) return make_unexpected(fmt::format("'{}' is not a Controller transport", transport));
  return encode_bulk_transfer(command, opcode, body, *spec, transfer_id, registry_cap, parameter);
}

// Returns the frames ready to send in order: one BEGIN, the DATA frames by rising offset, one
// COMMIT. The first failure returns a message and no frames. The opcode is taken as given and not
// compared with the command's catalogue entry, so the caller must pass a matching pair.
expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_bulk_transfer(
    std::string_view command, std::uint8_t opcode, std::span<const std::uint8_t> body, const TransportSpec& transport,
    std::uint8_t transfer_id, std::uint32_t registry_cap, std::uint32_t parameter) {
  // The wired link sends each frame as the payload of one request, so a transfer crosses it for
  // the commands the catalogue lists there; any other command still needs a fragmenting radio.
  const CommandSpec* spec = find_command_spec(command);
  // A fragmenting transport passes here whatever the command is; resolve_command_transport is
  // where a radio is matched to a command.
  if (!transport.fragments && (spec == nullptr || !transport_carries(*spec, transport)))
    return make_unexpected(
        fmt::format("command '{}' needs a transfer and '{}' does not fragment", command, transport.name));

  // Sidewalk spends one byte of every frame on its prefix.
  std::size_t frame_size = transport.frame_size;
  // Sidewalk's 19 bytes become 18 for the frame itself. The test for zero keeps the unsigned
  // subtraction from wrapping.
  if (transport.name == "sidewalk" && frame_size > 0) frame_size -= 1;
  // BEGIN fills nine bytes, so nine is the smallest usable frame. LoRa's 11 passes.
  if (frame_size <= 8)
    return make_unexpected(
        fmt::format("'{}' carries {} bytes per frame and a transfer's BEGIN is {} \u2014 no config push can ride it",
                    transport.name, frame_size, kTransferBeginSize));

  if (!is_transfer_opcode(opcode))
    return make_unexpected(fmt::format("command '{}' opcode 0x{:02x}: {}", command, opcode,
                                       WireError::invalid_opcode(opcode).to_string()));

  // 65535 bytes is the largest length a u16 can hold; encode_transfer_begin then applies
  // kTransferBodyMax as well.
  if (body.size() >= 65536)
    return make_unexpected(
        fmt::format("command '{}' body is {} bytes, past the transfer grammar's u16 length", command, body.size()));
  // A cap of 0 marks the firmware-update commands, whose size is bounded elsewhere.
  if (registry_cap != 0 && body.size() > registry_cap)
    return make_unexpected(fmt::format("command '{}' encodes to {} bytes and the registry caps it at {}", command,
                                       body.size(), registry_cap));

  std::vector<std::vector<std::uint8_t>> frames;

  // An empty body is refused at this step, because its length of 0 is outside the valid range.
  auto begin = encode_transfer_begin(transfer_id, opcode, parameter, body.size());
  if (!begin) return make_unexpected(fmt::format("encode BEGIN for '{}': {}", command, begin.error().to_string()));
  frames.emplace_back(begin->begin(), begin->end());

  // With a header of type, id and u16 offset, LoRa's 11 bytes leave 7 for the body: a 20-byte body
  // goes out at offsets 0, 7 and 14 in chunks of 7, 7 and 6.
  const std::size_t chunk_size = frame_size - kTransferDataHeaderSize;
  // One scratch buffer serves all DATA frames; each finished frame is copied out before the next
  // overwrites it.
  std::vector<std::uint8_t> buffer(frame_size);
  for (std::size_t offset = 0; offset < body.size(); offset += chunk_size) {
    if (offset > 0xFFFF) return make_unexpected(fmt::format("command '{}' DATA offset overflows u16", command));
    const auto chunk = body.subspan(offset, std::min(chunk_size, body.size() - offset));
    auto written = encode_transfer_data(chunk, static_cast<std::uint16_t>(offset), transfer_id, buffer);
    if (!written)
      return make_unexpected(fmt::format("encode DATA for '{}': {}", command, written.error().to_string()));
    // Copies just the bytes written, so a short last chunk does not drag along leftovers of the
    // previous frame.
    frames.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written));
  }

  // The checksum covers the body alone, without frame headers or transport prefixes.
  auto commit = encode_transfer_commit(transfer_id, body.size(), proto::crc32_ieee(body));
  if (!commit) return make_unexpected(fmt::format("encode COMMIT for '{}': {}", command, commit.error().to_string()));
  frames.emplace_back(commit->begin(), commit->end());

  // Wrapping comes last, so the prefix lands in the byte set aside above and stays out of the
  // chunk arithmetic.
  for (auto& frame : frames) frame = wrap_for_transport(frame, transport.name);
  return frames;
}

}  // namespace vellmor::protocol
