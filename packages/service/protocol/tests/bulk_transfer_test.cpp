/*
 * Exercises a transfer that carries a command body as one BEGIN frame, one or more DATA frames and
 * a COMMIT holding the body's CRC-32. The frame tests fix each layout and its bounds. The
 * BulkTransfer tests then check that encode_bulk_transfer cuts the body to fit the transport's
 * frame size, puts one transfer id in the frames and refuses bad input with a fixed text. The last
 * test closes the loop by decoding the DATA frames and joining their chunks back into the body. A
 * body is 1 to 1024 bytes, and integers go low byte first.
 */
#include "vellmor/protocol/bulk_transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/crc32.hpp"

namespace vellmor::protocol {
namespace {

using proto::WireError;
using Frames = std::vector<std::vector<std::uint8_t>>;

// Byte i is i * 31 + 7 cut to 8 bits, so a body starts 7, 38, 69. As 31 is odd, no value repeats
// within 256 bytes, and a chunk that is lost, doubled or off by a few bytes shows up as a
// mismatch.
std::vector<std::uint8_t> pattern_body(std::size_t n) {
  std::vector<std::uint8_t> body(n);
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return body;
}

TEST(TransferFrames, BeginAndCommitLayout) {
  // BEGIN is nine bytes: the type 0x14, the id, the opcode, a u32 and the total length as a u16.
  // That size is the least a transport must carry per frame.
  auto begin = encode_transfer_begin(0x42, 0x25, 0x01020304, 24);
  ASSERT_TRUE(begin.has_value());
  EXPECT_THAT(*begin, testing::ElementsAre(0x14, 0x42, 0x25, 0x04, 0x03, 0x02, 0x01, 0x18, 0x00));

  // COMMIT is eight bytes and repeats the total length before the CRC. The encoder writes the CRC
  // it is given; it has no body to check it against.
  auto commit = encode_transfer_commit(0x42, 1024, 0xCBF43926);
  ASSERT_TRUE(commit.has_value());
  EXPECT_THAT(*commit, testing::ElementsAre(0x16, 0x42, 0x00, 0x04, 0x26, 0x39, 0xF4, 0xCB));

  // The last length tests that the range check runs before the value is narrowed: cut to 16 bits,
  // 65536 + 24 would be 24, a valid length.
  for (std::size_t length : {std::size_t{0}, std::size_t{1025}, std::size_t{65536 + 24}}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(encode_transfer_begin(1, 0x20, 0, length), make_unexpected(WireError::invalid_value()));
    EXPECT_EQ(encode_transfer_commit(1, length, 0), make_unexpected(WireError::invalid_value()));
  }
  EXPECT_TRUE(encode_transfer_begin(1, 0x20, 0, 1024).has_value());
}

TEST(TransferFrames, DataBoundsAndBuffer) {
  const auto chunk24 = pattern_body(24);
  const auto chunk25 = pattern_body(25);
  std::vector<std::uint8_t> out(64, 0xEE);

  // Offset 1000 plus 24 bytes ends exactly at 1024, the last position allowed. The result is the
  // number of bytes written, 4 of header and 24 of chunk.
  auto written = encode_transfer_data(chunk24, 1000, 0x09, out);
  ASSERT_EQ(written, 28u);
  EXPECT_THAT(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), testing::ElementsAre(0x15, 0x09, 0xE8, 0x03));
  EXPECT_TRUE(std::equal(chunk24.begin(), chunk24.end(), out.begin() + 4));
  // The rest of a larger buffer is left alone, so the caller must use the returned size and not
  // the buffer's.
  EXPECT_EQ(out[28], 0xEE);

  std::vector<std::uint8_t> untouched(64, 0xEE);
  // One byte more would end at 1025, past the limit, even though the buffer has room for it.
  EXPECT_EQ(encode_transfer_data(chunk25, 1000, 0x09, untouched), make_unexpected(WireError::invalid_value()));
  EXPECT_EQ(encode_transfer_data({}, 0, 0x09, untouched), make_unexpected(WireError::invalid_value()));
  // One byte short of the 28 that this frame needs.
  std::vector<std::uint8_t> small(27, 0xEE);
  EXPECT_EQ(encode_transfer_data(chunk24, 1000, 0x09, small),
            make_unexpected(WireError::output_too_small(0, 28, 27)));
  // Range checks come before the buffer check.
  EXPECT_EQ(encode_transfer_data(chunk25, 1000, 0x09, small), make_unexpected(WireError::invalid_value()));
  // A refusal writes nothing, so no partial frame is left in the caller's buffer.
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(64, 0xEE));
  EXPECT_EQ(small, std::vector<std::uint8_t>(27, 0xEE));
}

TEST(TransferFrames, DecodeData) {
  const std::vector<std::uint8_t> frame{0x15, 0x07, 0xE8, 0x03, 0xAA, 0xBB};
  auto data = decode_transfer_data(frame);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->transfer_id, 0x07);
  EXPECT_EQ(data->offset, 1000);
  EXPECT_THAT(data->chunk, testing::ElementsAre(0xAA, 0xBB));

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    WireError error;
  };
  // Room for a four-byte header and 25 bytes of chunk, which from offset 1000 would end at 1025.
  std::vector<std::uint8_t> past_end{0x15, 0x07, 0xE8, 0x03};
  past_end.resize(4 + 25, 0x11);
  // The shortest DATA frame is five bytes, so a header without a chunk is an unexpected end.
  // Offset 0xFFFF plus one byte is 65536, which would wrap to 0 in 16 bits and look valid, so the
  // end has to be computed in a wider type.
  const std::vector<Case> cases{
      {"header_only", {0x15, 0x07, 0x00, 0x00}, WireError::unexpected_end(0, 5, 4)},
      {"empty", {}, WireError::unexpected_end(0, 5, 0)},
      {"begin_type", {0x14, 0x07, 0x00, 0x00, 0x01}, WireError::invalid_frame_type(0x15, 0x14)},
      {"offset_1000_plus_25", past_end, WireError::invalid_value()},
      {"offset_max", {0x15, 0x07, 0xFF, 0xFF, 0x01}, WireError::invalid_value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_transfer_data(c.bytes), make_unexpected(c.error));
  }
  // Index 2 is the begin_type row, so reordering the list above breaks this line.
  EXPECT_EQ(decode_transfer_data(cases[2].bytes).error().to_string(), "invalid frame type 0x14, expected 0x15");
}

TEST(TransferFrames, DecodeAck) {
  const std::vector<std::uint8_t> ack{0x17, 0x42, 0x09, 0x0D, 0x04, 0x03, 0x02, 0x01};
  // The four fields are the id, the status, the detail and a trailing u32.
  EXPECT_EQ(decode_transfer_ack(ack), (TransferAck{0x42, 9, 13, 0x01020304}));

  for (int status = 0; status < 256; ++status) {
    const std::vector<std::uint8_t> bytes{0x17, 0x01, static_cast<std::uint8_t>(status), 0, 0, 0, 0, 0};
    // Status 7 is a gap inside the accepted range, and 10 upward is refused as well. A new status
    // has to be admitted in the decoder and in this condition together.
    const bool accepted = (status <= 6) || status == 8 || status == 9;
    auto decoded = decode_transfer_ack(bytes);
    if (accepted) {
      EXPECT_TRUE(decoded.has_value()) << status;
    } else {
      EXPECT_EQ(decoded, make_unexpected(WireError::invalid_status(static_cast<std::uint8_t>(status)))) << status;
    }
  }
  const std::vector<std::uint8_t> status7{0x17, 0x01, 0x07, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_transfer_ack(status7).error().to_string(), "invalid status 0x07");

  // These frames have the right type byte, but 0x17 in the status position would be refused too.
  // The error names the length, so that check comes before the status check.
  EXPECT_EQ(decode_transfer_ack(std::vector<std::uint8_t>(7, 0x17)), make_unexpected(WireError::bad_length(8, 7)));
  EXPECT_EQ(decode_transfer_ack(std::vector<std::uint8_t>(9, 0x17)), make_unexpected(WireError::bad_length(8, 9)));
  const std::vector<std::uint8_t> data_type{0x15, 0x01, 0x00, 0, 0, 0, 0, 0};
  EXPECT_EQ(decode_transfer_ack(data_type), make_unexpected(WireError::invalid_frame_type(0x17, 0x15)));
}

TEST(TransferStatusText, StatusAndDetail) {
  struct Case {
    std::uint8_t status;
    std::uint8_t detail;
    std::string text;
  };
  // Detail 0 adds nothing. Details 10 to 13 add words in brackets, and others, such as 7 or 200,
  // appear as a number. Two rows replace the whole sentence: detail 13 with status 9, and detail
  // 14. With status 0, detail 13 keeps the bracket form.
  const std::vector<Case> cases{
      {0, 0, "applied"},
      {0, 13, "applied (applied but not saved \u2014 the change is lost on reboot)"},
      {1, 0, "another transfer session is already open"},
      {2, 10, "payload version is not newer than the stored one (out of scratch memory)"},
      {3, 7, "body CRC-32 did not match the COMMIT (detail 7)"},
      {3, 200, "body CRC-32 did not match the COMMIT (detail 200)"},
      {4, 11, "the device is missing body bytes (too many distinct register maps)"},
      {5, 12, "a frame or total_len broke the bounds (too many registers)"},
      {6, 15, "the firmware does not support this opcode (detail 15)"},
      {8, 0, "the device is not holding this transfer id \u2014 the session timed out or never began"},
      {9, 1, "the body decoded but the apply module refused it (detail 1)"},
      {9, 13,
       "applied but not saved \u2014 the controller could not store the change; it is active until reboot. Retry, "
       "and service the unit if it persists"},
      {1, 14,
       "DC_CONTINUOUS_ACK_REQUIRED \u2014 the Controller refused a continuous-drive type on the DC rail. Continuous "
       "current burns a DC latching solenoid. Confirm the DC continuous warning in the app and send the setup again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_status_text(c.status, c.detail), c.text) << int{c.status} << "/" << int{c.detail};
  }
  // Sizes are in bytes, and the long dash takes three of them in UTF-8.
  EXPECT_EQ(transfer_status_text(9, 13).size(), 138u);
  // This is the length of the DC sentence from the table, here with status 0, so detail 14
  // replaces even the text for an applied change.
  EXPECT_EQ(transfer_status_text(0, 14).size(), 212u);
}

TEST(BulkTransfer, KnownBodyOverBle) {
  const std::string digits = "123456789";
  const std::vector<std::uint8_t> body(digits.begin(), digits.end());
  // 0xCBF43926 is the well-known CRC-32 check value for the digits 1 to 9, so the COMMIT is tested
  // against a constant and not against the project's own CRC function.
  auto frames = encode_bulk_transfer("config_set", 0x20, body, "ble", 0x33, 1024, 7);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_THAT((*frames)[0], testing::ElementsAre(0x14, 0x33, 0x20, 0x07, 0, 0, 0, 0x09, 0x00));
  EXPECT_THAT((*frames)[1], testing::ElementsAre(0x15, 0x33, 0x00, 0x00, '1', '2', '3', '4', '5', '6', '7', '8', '9'));
  EXPECT_THAT((*frames)[2], testing::ElementsAre(0x16, 0x33, 0x09, 0x00, 0x26, 0x39, 0xF4, 0xCB));
}

// Gives the chunk lengths alone: BEGIN and COMMIT are skipped, and the prefix and the four-byte
// DATA header are taken off. The condition i + 1 < size avoids size - 1, which would wrap around
// on an empty list.
std::vector<std::size_t> data_sizes(const Frames& frames, std::size_t prefix) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) sizes.push_back(frames[i].size() - prefix - 4);
  return sizes;
}

TEST(BulkTransfer, FullBodyFrameCounts) {
  const auto body = pattern_body(1024);
  auto ble = encode_bulk_transfer("config_set", 0x20, body, "ble", 1, 1024, 0);
  ASSERT_TRUE(ble.has_value()) << ble.error();
  // Five chunks of 174 make 870, leaving 154. With the four-byte header, a full frame is 178
  // bytes.
  EXPECT_THAT(data_sizes(*ble, 0), testing::ElementsAre(174, 174, 174, 174, 174, 154));
  EXPECT_EQ(ble->size(), 8u);

  auto lora = encode_bulk_transfer("config_set", 0x20, body, "lora", 1, 1024, 0);
  ASSERT_TRUE(lora.has_value()) << lora.error();
  // A chunk here is 7 bytes: 146 of them cover 1022 and one more carries the last 2. BEGIN and
  // COMMIT add the other two frames.
  EXPECT_EQ(lora->size(), 147u + 2);

  // Over the wired link each DATA frame is one request payload, filled to 1024 bytes.
  for (const char* command : {"config_set", "sensor_links_set", "bacnet_config_set"}) {
    SCOPED_TRACE(command);
    auto wired = encode_bulk_transfer(command, 0x20, body, "usb_rs485", 1, 1024, 0);
    ASSERT_TRUE(wired.has_value()) << wired.error();
    // The header counts toward the 1024 bytes, so a full body does not fit one frame and its last
    // 4 bytes need a second.
    EXPECT_THAT(data_sizes(*wired, 0), testing::ElementsAre(1020, 4));
    EXPECT_EQ((*wired)[1].size(), 1024u);
  }

  // The shortest transfer: a single byte still needs its own DATA frame between BEGIN and COMMIT.
  auto one = encode_bulk_transfer("config_set", 0x20, pattern_body(1), "lora", 1, 1024, 0);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->size(), 3u);
}

TEST(BulkTransfer, SidewalkPrefixesEveryFrame) {
  // A full frame is 19 bytes: 1 of prefix, 4 of header and 14 of chunk. The prefix also makes
  // BEGIN 10 bytes and COMMIT 9.
  auto frames = encode_bulk_transfer("config_set", 0x20, pattern_body(30), "sidewalk", 5, 1024, 0);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  ASSERT_EQ(frames->size(), 5u);  // 14 + 14 + 2
  for (const auto& frame : *frames) EXPECT_EQ(frame.front(), 0x01);
  EXPECT_EQ(frames->front().size(), 10u);
  EXPECT_EQ((*frames)[1].size(), 19u);
  EXPECT_EQ(frames->back().size(), 9u);
}

TEST(BulkTransfer, RefusalsInStepOrder) {
  // Each case also breaks every later step, so the first failing step is the one reported.
  const auto huge = pattern_body(65536);
  const auto over_cap = pattern_body(25);
  // BEGIN needs nine bytes, so tiny is one short. The sidewalk spec has nine but loses one to the
  // prefix, which is why its message reports 8. The roomy spec and a cap of 4096 let a 1025-byte
  // body through to BEGIN's own limit.
  const TransportSpec tiny{"tiny", 8, true, 0};
  const TransportSpec tight_sidewalk{"sidewalk", 9, true, 4};
  const TransportSpec roomy{"roomy", 64, true, 0};
  // The result is stored in the case, so the encoder runs while the list is built; the trace in
  // the loop covers only the comparison.
  struct Case {
    std::string name;
    expected<Frames, std::string> result;
    std::string message;
  };
  const std::vector<Case> cases{
      {"unknown_transport", encode_bulk_transfer("config_set", 0x2B, huge, "serial", 1, 0, 0),
       "'serial' is not a Controller transport"},
      // The wired link carries transfers only for the commands the catalogue lists there.
      {"no_fragments", encode_bulk_transfer("modbus_write", 0x2B, huge, "usb_rs485", 1, 0, 0),
       "command 'modbus_write' needs a transfer and 'usb_rs485' does not fragment"},
      {"no_fragments_unknown_command", encode_bulk_transfer("firmware_push", 0x2B, huge, "usb_rs485", 1, 0, 0),
       "command 'firmware_push' needs a transfer and 'usb_rs485' does not fragment"},
      {"frame_too_small", encode_bulk_transfer("config_set", 0x2B, huge, tiny, 1, 0, 0),
       "'tiny' carries 8 bytes per frame and a transfer's BEGIN is 9 \u2014 no config push can ride it"},
      {"sidewalk_prefix_counts", encode_bulk_transfer("config_set", 0x2B, huge, tight_sidewalk, 1, 0, 0),
       "'sidewalk' carries 8 bytes per frame and a transfer's BEGIN is 9 \u2014 no config push can ride it"},
      {"opcode", encode_bulk_transfer("set_time", 0x2B, huge, "ble", 1, 0, 0),
       "command 'set_time' opcode 0x2b: invalid opcode 0x2B"},
      {"u16_length", encode_bulk_transfer("config_set", 0x20, huge, "ble", 1, 0, 0),
       "command 'config_set' body is 65536 bytes, past the transfer grammar's u16 length"},
      {"registry_cap", encode_bulk_transfer("lora_keys_set", 0x25, over_cap, "ble", 1, 24, 0),
       "command 'lora_keys_set' encodes to 25 bytes and the registry caps it at 24"},
      {"empty_body", encode_bulk_transfer("config_set", 0x20, {}, "ble", 1, 1024, 0),
       "encode BEGIN for 'config_set': invalid wire field value"},
      {"past_begin_limit", encode_bulk_transfer("config_set", 0x20, pattern_body(1025), roomy, 1, 4096, 0),
       "encode BEGIN for 'config_set': invalid wire field value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, make_unexpected(c.message));
  }
}

TEST(BulkTransfer, ZeroCapChecksNoRegistryLimit) {
  // The firmware-update rows carry a cap of 0: any body the transfer grammar takes goes through.
  for (std::size_t size : {1u, 25u, 1024u}) {
    SCOPED_TRACE(size);
    const auto body = pattern_body(size);
    auto frames = encode_bulk_transfer("ota_begin", 0x30, body, "ble", 9, 0, 0);
    ASSERT_TRUE(frames.has_value()) << frames.error();
    const auto& begin = frames->front();
    EXPECT_EQ(begin[2], 0x30);
    // Offset 7 in BEGIN is the total length, and offset 4 in COMMIT is the CRC of the whole body,
    // not of the last chunk.
    EXPECT_EQ(proto::get_u16_le(&begin[7]), size);
    EXPECT_EQ(proto::get_u32_le(&frames->back()[4]), proto::crc32_ieee(body));
  }
  // The grammar's own bounds still hold without a registry cap.
  EXPECT_EQ(encode_bulk_transfer("ota_begin", 0x30, pattern_body(1025), "ble", 9, 0, 0),
            make_unexpected(std::string("encode BEGIN for 'ota_begin': invalid wire field value")));
  EXPECT_EQ(encode_bulk_transfer("ota_begin", 0x30, {}, "ble", 9, 0, 0),
            make_unexpected(std::string("encode BEGIN for 'ota_begin': invalid wire field value")));
  // A non-zero cap is still enforced at its exact bound.
  EXPECT_TRUE(encode_bulk_transfer("lora_keys_set", 0x25, pattern_body(24), "ble", 1, 24, 0).has_value());
}

TEST(BulkTransfer, ChunksRebuildTheBodyOnEveryTransport) {
  for (std::string_view transport : {"usb_rs485", "ble", "lora", "sidewalk"}) {
    // The pointer is followed for each body size below, so an unknown name has to end the test
    // here.
    const TransportSpec* spec = find_transport(transport);
    ASSERT_NE(spec, nullptr);
    const std::size_t prefix = transport == "sidewalk" ? 1 : 0;
    for (std::size_t size = 1; size <= 1024; ++size) {
      SCOPED_TRACE(testing::Message() << transport << " body " << size);
      const auto body = pattern_body(size);
      // The cast wraps: size 256 gives id 0 and size 257 gives id 1, so the sizes together run
      // through every id a byte can hold.
      const std::uint8_t id = static_cast<std::uint8_t>(size);
      auto frames = encode_bulk_transfer("config_set", 0x20, body, transport, id, 1024, 0x0A0B0C0D);
      ASSERT_TRUE(frames.has_value()) << frames.error();
      ASSERT_GE(frames->size(), 3u);

      // These are views into frames, not copies, so frames must stay alive and unchanged while
      // they are in use.
      std::vector<std::span<const std::uint8_t>> unwrapped;
      for (const auto& frame : *frames) {
        ASSERT_LE(frame.size(), spec->frame_size);
        if (prefix) {
          ASSERT_EQ(frame.front(), 0x01);
        }
        unwrapped.push_back(std::span<const std::uint8_t>(frame).subspan(prefix));
      }

      const auto begin = unwrapped.front();
      ASSERT_EQ(begin.size(), 9u);
      EXPECT_EQ(begin[0], 0x14);
      EXPECT_EQ(begin[1], id);
      EXPECT_EQ(proto::get_u32_le(&begin[3]), 0x0A0B0C0Du);
      EXPECT_EQ(proto::get_u16_le(&begin[7]), size);

      std::vector<std::uint8_t> rebuilt;
      for (std::size_t i = 1; i + 1 < unwrapped.size(); ++i) {
        auto data = decode_transfer_data(unwrapped[i]);
        ASSERT_TRUE(data.has_value()) << data.error().to_string();
        EXPECT_EQ(data->transfer_id, id);
        // The offset must equal the number of bytes gathered so far, which rules out a gap, an
        // overlap or frames in the wrong order. Stopping here avoids a misleading body comparison
        // afterwards.
        ASSERT_EQ(data->offset, rebuilt.size());
        // Every chunk but the last fills its frame.
        if (i + 2 < unwrapped.size()) {
          // Measured on the frame with its prefix, because the prefix counts toward the
          // transport's frame size.
          EXPECT_EQ((*frames)[i].size(), spec->frame_size);
        }
        rebuilt.insert(rebuilt.end(), data->chunk.begin(), data->chunk.end());
      }
      EXPECT_EQ(rebuilt, body);

      const auto commit = unwrapped.back();
      ASSERT_EQ(commit.size(), 8u);
      EXPECT_EQ(commit[0], 0x16);
      EXPECT_EQ(commit[1], id);
      EXPECT_EQ(proto::get_u16_le(&commit[2]), size);
      EXPECT_EQ(proto::get_u32_le(&commit[4]), proto::crc32_ieee(body));
      // A failed EXPECT does not end the test, so without this return one fault could be reported
      // again for thousands of transport and size pairs.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vellmor::protocol
