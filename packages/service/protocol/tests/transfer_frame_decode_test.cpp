/*
 * Checks how BEGIN and COMMIT frames of a bulk transfer are decoded, and how wire errors are put
 * into text. Encoded frames are fed back to the decoders to show that the fields survive, and
 * hand-written bytes show which error each malformed frame gets. The text test stands apart and
 * needs no frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vellmor/protocol/bulk_transfer.hpp"
#include "vellmor/protocol/wire_error_form.hpp"

namespace transfer_frame_decode_test {

using vellmor::make_unexpected;
using vellmor::proto::WireError;
using namespace vellmor::protocol;
using Bytes = std::vector<std::uint8_t>;

TEST(TransferFrameDecode, BeginAndCommitRoundTrip) {
  // Length 1024 here and 1 in the COMMIT below are the two ends of the accepted range; the refusal
  // table covers 0 and 1025.
  auto begin = encode_transfer_begin(0x9A, 0x25, 0xA1B2C3D4, 1024);
  ASSERT_TRUE(begin);
  EXPECT_EQ(decode_transfer_begin(*begin), (TransferBegin{0x9A, 0x25, 0xA1B2C3D4, 1024}));
  auto commit = encode_transfer_commit(0x9A, 1, 0xCBF43926);
  ASSERT_TRUE(commit);
  EXPECT_EQ(decode_transfer_commit(*commit), (TransferCommit{0x9A, 1, 0xCBF43926}));
}

TEST(TransferFrameDecode, RefusalsInCheckOrder) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool begin;
    WireError error;
  };
  // An empty frame is reported first, then a wrong type byte, then a wrong length; opcode and
  // value errors appear on frames of the right size. Lengths are low byte first, so 0x01, 0x04
  // reads as 0x0401, which is 1025.
  const std::vector<Case> cases{
      {"empty begin", {}, true, WireError::unexpected_end(0, 9, 0)},
      // A long DATA frame still reads as the wrong type, not the wrong length.
      {"data as begin", {0x15, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true, WireError::invalid_frame_type(0x14, 0x15)},
      {"short begin", {0x14, 1, 0x20, 0, 0, 0, 0, 1}, true, WireError::bad_length(9, 8)},
      {"long begin", {0x14, 1, 0x20, 0, 0, 0, 0, 1, 0, 0}, true, WireError::bad_length(9, 10)},
      {"opcode no transfer opens", {0x14, 1, 0x27, 0, 0, 0, 0, 1, 0}, true, WireError::invalid_opcode(0x27)},
      {"begin length 0", {0x14, 1, 0x20, 0, 0, 0, 0, 0, 0}, true, WireError::invalid_value()},
      {"begin length 1025", {0x14, 1, 0x20, 0, 0, 0, 0, 0x01, 0x04}, true, WireError::invalid_value()},
      {"empty commit", {}, false, WireError::unexpected_end(0, 8, 0)},
      {"begin as commit", {0x14, 1, 0x20, 0, 0, 0, 0, 1, 0}, false, WireError::invalid_frame_type(0x16, 0x14)},
      {"short commit", {0x16, 1, 1, 0, 0, 0, 0}, false, WireError::bad_length(8, 7)},
      {"commit length 0", {0x16, 1, 0, 0, 0, 0, 0, 0}, false, WireError::invalid_value()},
      {"commit length 1025", {0x16, 1, 0x01, 0x04, 0, 0, 0, 0}, false, WireError::invalid_value()},
  };
  // Wrapping the expected error lets the whole result be compared, so a frame that decodes by
  // mistake also fails the row without its error being read.
  for (const auto& c : cases) {
    if (c.begin) {
      EXPECT_EQ(decode_transfer_begin(c.bytes), make_unexpected(c.error)) << c.what;
    } else {
      EXPECT_EQ(decode_transfer_commit(c.bytes), make_unexpected(c.error)) << c.what;
    }
  }
}

// Numbers come out in decimal whatever their notation here: 0x27 prints as 39 and 0x1234 as 4660.
// Spacing and braces are part of the expected text.
TEST(WireErrorForm, EveryVariant) {
  const std::vector<std::pair<WireError, std::string>> cases{
      {WireError::unexpected_end(3, 4, 1), "UnexpectedEnd { offset: 3, needed: 4, have: 1 }"},
      {WireError::output_too_small(0, 12, 8), "OutputTooSmall { offset: 0, needed: 12, have: 8 }"},
      {WireError::bad_length(69, 60), "BadLength { expected: 69, actual: 60 }"},
      {WireError::trailing_bytes(2), "TrailingBytes { remaining: 2 }"},
      {WireError::invalid_frame_type(20, 21), "InvalidFrameType { expected: 20, actual: 21 }"},
      {WireError::invalid_opcode(0x27), "InvalidOpcode(39)"},
      {WireError::invalid_status(7), "InvalidStatus(7)"},
      {WireError::header_crc_mismatch(0x1234, 0x4321), "HeaderCrcMismatch { expected: 4660, actual: 17185 }"},
      {WireError::invalid_value(), "InvalidValue"},
      {WireError::authentication_failed(), "AuthenticationFailed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(wire_error_form(error), text);
}

}  // namespace transfer_frame_decode_test
