#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vellmor/pg/params.hpp"
#include "vellmor/pg/result.hpp"

namespace vellmor::pg {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(DecodeValueTest, IntegersWidenButNeverNarrow) {
  EXPECT_EQ(decode_value<std::int64_t>(oid::Int8, Format::Binary, bytes({0x80, 0, 0, 0, 0, 0, 0, 0})).value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decode_value<std::int64_t>(oid::Int4, Format::Binary, bytes({0xFF, 0xFF, 0xFF, 0xFE})).value(), -2);
  EXPECT_EQ(decode_value<std::int32_t>(oid::Int2, Format::Binary, bytes({0x7F, 0xFF})).value(), 32767);
  EXPECT_EQ(decode_value<std::int16_t>(oid::Int2, Format::Text, "-32768").value(), -32768);
  EXPECT_EQ(decode_value<std::int64_t>(oid::Int8, Format::Text, "9223372036854775807").value(),
            std::numeric_limits<std::int64_t>::max());

  const struct {
    Oid type;
    Format format;
    std::string value;
  } refused_as_int4[] = {
      {oid::Int8, Format::Binary, bytes({0, 0, 0, 0, 0, 0, 0, 1})},  // would narrow
      {oid::Int4, Format::Binary, bytes({0, 0, 1})},                 // wrong length
      {oid::Float8, Format::Binary, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {oid::Int4, Format::Text, "12x"},
      {oid::Int4, Format::Text, ""},
      {oid::Int4, Format::Text, "2147483648"},
  };
  for (const auto& c : refused_as_int4) {
    auto value = decode_value<std::int32_t>(c.type, c.format, c.value);
    ASSERT_FALSE(value) << c.value;
    EXPECT_EQ(value.error().kind, ErrorKind::Decode);
  }
}

TEST(DecodeValueTest, FloatsAndTheirSpecialTexts) {
  EXPECT_EQ(decode_value<double>(oid::Float8, Format::Binary, bytes({0x3F, 0xF8, 0, 0, 0, 0, 0, 0})).value(), 1.5);
  EXPECT_EQ(decode_value<double>(oid::Float4, Format::Binary, bytes({0xC0, 0x20, 0, 0})).value(), -2.5);
  EXPECT_TRUE(std::isnan(decode_value<double>(oid::Float8, Format::Text, "NaN").value()));
  EXPECT_EQ(decode_value<double>(oid::Float8, Format::Text, "-Infinity").value(),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(decode_value<double>(oid::Float8, Format::Text, "1e-05").value(), 1e-05);
  EXPECT_FALSE(decode_value<double>(oid::Int8, Format::Text, "1"));
}

TEST(DecodeValueTest, TextByteaBoolAndTimestamps) {
  EXPECT_EQ(decode_value<std::string>(oid::Jsonb, Format::Binary, "\x01{\"a\":1}").value(), "{\"a\":1}");
  EXPECT_FALSE(decode_value<std::string>(oid::Jsonb, Format::Binary, "\x02{}"));
  EXPECT_FALSE(decode_value<std::string>(oid::Int4, Format::Binary, bytes({0, 0, 0, 1})));
  EXPECT_EQ(decode_value<std::vector<std::uint8_t>>(oid::Bytea, Format::Text, "\\x00ff10").value(),
            (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_FALSE(decode_value<std::vector<std::uint8_t>>(oid::Bytea, Format::Text, "\\x0g"));
  EXPECT_EQ(decode_value<bool>(oid::Bool, Format::Text, "t").value(), true);
  EXPECT_FALSE(decode_value<bool>(oid::Bool, Format::Binary, ""));

  // 2000-01-01T00:00:00Z is zero on the wire.
  EXPECT_EQ(decode_value<Timestamp>(oid::Timestamptz, Format::Binary, bytes({0, 0, 0, 0, 0, 0, 0, 0}))
                .value()
                .time_since_epoch(),
            std::chrono::microseconds(946'684'800'000'000));
  EXPECT_FALSE(decode_value<Timestamp>(oid::Timestamptz, Format::Binary,
                                       bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})));  // infinity
  EXPECT_FALSE(decode_value<Timestamp>(oid::Timestamptz, Format::Text, "2024-01-01 00:00:00+00"));
}

TEST(DecodeValueTest, ParamsGoInNetworkOrderWithTheirTypes) {
  Params params;
  params.int8(-2).int2(std::optional<std::int16_t>{}).timestamptz(Timestamp(std::chrono::microseconds(946'684'800'000'001)))
      .text_format("42");
  const auto wire = params.wire();
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(std::string(wire.values[0], 8), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(wire.values[1], nullptr);
  EXPECT_EQ(wire.types[1], oid::Int2);
  EXPECT_EQ(std::string(wire.values[2], 8), bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(wire.formats[2], 1);
  EXPECT_EQ(std::string(wire.values[3], 2), "42");
  EXPECT_EQ(wire.formats[3], 0);
  EXPECT_EQ(wire.types[3], oid::Unspecified);
}

}  // namespace
}  // namespace vellmor::pg
