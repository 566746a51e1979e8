#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/proto/wire_error.hpp"
#include "vellmor/protocol/command_catalogue.hpp"

namespace vellmor::protocol {

// A body larger than one radio frame travels as BEGIN, DATA..., COMMIT; the controller
// answers with an ACK. Every frame repeats the caller's transfer id.
inline constexpr std::uint8_t kTransferBeginType = 0x14;
inline constexpr std::uint8_t kTransferDataType = 0x15;
inline constexpr std::uint8_t kTransferCommitType = 0x16;
inline constexpr std::uint8_t kTransferAckType = 0x17;

inline constexpr std::size_t kTransferBeginSize = 9;
inline constexpr std::size_t kTransferDataHeaderSize = 4;
inline constexpr std::size_t kTransferCommitSize = 8;
inline constexpr std::size_t kTransferAckSize = 8;
inline constexpr std::size_t kTransferBodyMax = 1024;

// The opcodes a BEGIN may announce, ascending.
std::span<const std::uint8_t> transfer_opcodes();
bool is_transfer_opcode(std::uint8_t opcode);

// InvalidValue when body_length is 0 or above 1024.
expected<std::array<std::uint8_t, kTransferBeginSize>, proto::WireError> encode_transfer_begin(
    std::uint8_t transfer_id, std::uint8_t opcode, std::uint32_t parameter, std::size_t body_length);

// Writes 4 + chunk.size() bytes into out and returns that count. InvalidValue when the chunk
// is empty or ends past 1024; then OutputTooSmall when out cannot hold the frame.
expected<std::size_t, proto::WireError> encode_transfer_data(std::span<const std::uint8_t> chunk,
                                                             std::uint16_t offset, std::uint8_t transfer_id,
                                                             std::span<std::uint8_t> out);

// InvalidValue when body_length is 0 or above 1024.
expected<std::array<std::uint8_t, kTransferCommitSize>, proto::WireError> encode_transfer_commit(
    std::uint8_t transfer_id, std::size_t body_length, std::uint32_t crc32);

struct TransferBegin {
  std::uint8_t transfer_id = 0;
  std::uint8_t opcode = 0;
  std::uint32_t parameter = 0;  // the configuration version for the configuration opcodes
  std::uint16_t body_length = 0;

  friend bool operator==(const TransferBegin&, const TransferBegin&) = default;
};

// The frame type is checked first, so a frame of another kind reads as InvalidFrameType whatever
// its length; then BadLength, InvalidOpcode for an opcode no transfer opens, InvalidValue for a
// body length outside 1 to 1024.
expected<TransferBegin, proto::WireError> decode_transfer_begin(std::span<const std::uint8_t> bytes);

struct TransferCommit {
  std::uint8_t transfer_id = 0;
  std::uint16_t body_length = 0;
  std::uint32_t crc32 = 0;

  friend bool operator==(const TransferCommit&, const TransferCommit&) = default;
};

// Checked in the order of decode_transfer_begin.
expected<TransferCommit, proto::WireError> decode_transfer_commit(std::span<const std::uint8_t> bytes);

struct TransferData {
  std::span<const std::uint8_t> chunk;  // borrows the decoded input
  std::uint16_t offset = 0;
  std::uint8_t transfer_id = 0;
};

expected<TransferData, proto::WireError> decode_transfer_data(std::span<const std::uint8_t> bytes);

struct TransferAck {
  std::uint8_t transfer_id = 0;
  std::uint8_t status = 0;  // a ControllerTransferStatus
  std::uint8_t detail = 0;
  std::uint32_t value = 0;

  friend bool operator==(const TransferAck&, const TransferAck&) = default;
};

expected<TransferAck, proto::WireError> decode_transfer_ack(std::span<const std::uint8_t> bytes);

// The status byte of an ACK; 7 and everything above 9 are refused by decode_transfer_ack.
enum class ControllerTransferStatus : std::uint8_t {
  Applied = 0,
  Busy = 1,
  StaleVersion = 2,
  Crc = 3,
  Incomplete = 4,
  Length = 5,
  Opcode = 6,
  TransferId = 8,
  Apply = 9,
};

bool is_transfer_status(std::uint8_t status);

// The user text of an ACK's status refined by its detail. Meant for statuses the ACK decoder
// accepted; any other status reads "UNKNOWN".
std::string transfer_status_text(std::uint8_t status, std::uint8_t detail);

// The whole frame sequence of one transfer, wrapped for the transport, in sending order
// (BEGIN, DATA by ascending offset, COMMIT), or the sentence saying why it cannot be built.
// registry_cap is the command's max_payload from the catalogue. A transport that does not
// fragment (the wired link, one frame per request) carries the transfer only for the commands
// the catalogue lists for it. DATA chunks fill the transport's frames.
expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_bulk_transfer(
    std::string_view command, std::uint8_t opcode, std::span<const std::uint8_t> body, std::string_view transport,
    std::uint8_t transfer_id, std::uint32_t registry_cap, std::uint32_t parameter);

// The same over a transport row that was already looked up.
expected<std::vector<std::vector<std::uint8_t>>, std::string> encode_bulk_transfer(
    std::string_view command, std::uint8_t opcode, std::span<const std::uint8_t> body, const TransportSpec& transport,
    std::uint8_t transfer_id, std::uint32_t registry_cap, std::uint32_t parameter);

}  // namespace vellmor::protocol
