/*
 * Checks the decoders against data encoded on the spot, with the output limit as the main concern.
 * One table pairs each decoder with its matching encoder, and the parameterised tests run every
 * pair through the same limit, truncation and trailing-data checks. The remaining tests cover gzip
 * alone: joined members, a bad header and a highly compressible input.
 */
#include "vellmor/http/decompression.hpp"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "vellmor/http/compression.hpp"

namespace vellmor::http {
namespace {

// Negative window bits give a bare deflate stream, with neither header nor checksum.
std::string raw_deflate(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single deflate call with Z_FINISH completes the stream;
  // total_out then trims the string.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using Decoder = expected<std::string, DecompressError> (*)(std::string_view, std::size_t);

// The name also appears in the expected error texts, so it must match the word the decoder uses.
struct Format {
  const char* name;
  Decoder decode;
  std::string (*encode)(std::string_view);
};

const Format formats[] = {
    {"gzip", &gunzip, [](std::string_view d) { return compress(ContentCoding::Gzip, d); }},
    {"zlib", &inflate_zlib, [](std::string_view d) { return compress(ContentCoding::Deflate, d); }},
    {"deflate", &inflate_raw, &raw_deflate},
};

class Decompression : public ::testing::TestWithParam<Format> {};

TEST_P(Decompression, DecodesUpToExactlyTheLimitAndRefusesOneByteMore) {
  const auto& f = GetParam();
  std::string original;
  // Gives "0", "919", "838" and so on, 14450 digits in all, so the limits tried below are 14450
  // and 14449.
  for (int i = 0; i < 5000; ++i) original += std::to_string(i * 7919 % 1000);
  const std::string encoded = f.encode(original);

  const auto exact = f.decode(encoded, original.size());
  ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
  EXPECT_EQ(*exact, original);

  const auto over = f.decode(encoded, original.size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, DecompressError::Kind::OutputLimit);
  EXPECT_EQ(over.error().to_string(),
            "decoded " + std::string(f.name) + " data exceeds " + std::to_string(original.size() - 1) + " bytes");
}

TEST_P(Decompression, TruncatedAndTrailingDataAreRefused) {
  const auto& f = GetParam();
  const std::string encoded = f.encode(std::string(2000, 'q'));

  // For gzip and zlib the cut falls inside the closing checksum, after all the data; raw deflate
  // has no checksum and loses part of the stream itself.
  const auto truncated = f.decode(encoded.substr(0, encoded.size() - 3), 1 << 20);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind, DecompressError::Kind::UnexpectedEnd);
  EXPECT_EQ(truncated.error().to_string(), std::string(f.name) + " data ends early");

  // Empty input is an early end, not an empty result.
  const auto empty = f.decode("", 1 << 20);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, DecompressError::Kind::UnexpectedEnd);

  const auto trailing = f.decode(encoded + "junk", 1 << 20);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().kind, DecompressError::Kind::InvalidData);
}

INSTANTIATE_TEST_SUITE_P(Formats, Decompression, ::testing::ValuesIn(formats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Gunzip, ReadsEveryMember) {
  // Two complete gzip streams back to back must decode as one text.
  const std::string two = compress(ContentCoding::Gzip, "first ") + compress(ContentCoding::Gzip, "second");
  EXPECT_EQ(gunzip(two, 100).value_or("<error>"), "first second");
}

TEST(Gunzip, CorruptHeaderIsInvalidData) {
  const auto result = gunzip("not gzip at all", 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DecompressError::Kind::InvalidData);
  EXPECT_EQ(result.error().to_string(), "invalid gzip data: incorrect header check");
}

// 20 KB on the wire that would expand to 11 MB.
TEST(Gunzip, CompressionBombStopsAtTheLimit) {
  // That is 11534336 zero bytes, 1048576 more than the limit given below.
  const std::string bomb = compress(ContentCoding::Gzip, std::string(11 * 1024 * 1024, '\0'));
  ASSERT_LT(bomb.size(), 20 * 1024U);
  const auto result = gunzip(bomb, 10485760);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "decoded gzip data exceeds 10485760 bytes");
}

}  // namespace
}  // namespace vellmor::http
