/*
 * Checks how a nullable integer column is narrowed to 32 bits, first with hand-made values and
 * then with columns read from a PostgreSQL server. Three outcomes are kept apart throughout: a
 * number, a successful null, and a decode error. The server test runs one query in binary and in
 * text format and expects equal results from both.
 */
#include "vellmor/timescale_api/readings/columns.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/pg_server.hpp"
#include "vellmor/pg/connect_options.hpp"
#include "vellmor/pg/pool.hpp"

namespace vellmor::timescale_api {
namespace {

using namespace std::chrono_literals;
using Decoded = std::optional<std::int32_t>;

// Builds the string from the list's length, so zero bytes survive; a plain string literal would
// end at the first one.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// Binary values are big-endian and sign-extended, so a lone 0xff is -1 and eight bytes ending in
// 0xfe are -2. Width alone does not decide: an int8 is accepted if its value fits, while
// 0x80000000 in eight bytes is 2147483648, one above the maximum. Text is judged by value too, so
// 25 digits with leading zeros still give 42.
TEST(DecodeOptionalI32Test, BinaryAndTextValues) {
  const struct {
    const char* name;
    // std::nullopt is SQL NULL and decodes successfully; an empty string is a value without
    // content and is an error in both formats.
    std::optional<std::string> value;
    pg::Format format;
    // The two levels are easy to confuse in the table: Decoded{} fills the outer optional with an
    // empty inner one, meaning a null, while std::nullopt empties the outer one.
    std::optional<Decoded> expected;  // none: a decode error
  } cases[] = {
      {"null", std::nullopt, pg::Format::Binary, Decoded{}},
      {"null text", std::nullopt, pg::Format::Text, Decoded{}},
      {"one byte", bytes({0x2a}), pg::Format::Binary, Decoded{42}},
      {"one negative byte", bytes({0xff}), pg::Format::Binary, Decoded{-1}},
      {"int2", bytes({0x80, 0x00}), pg::Format::Binary, Decoded{-32768}},
      {"int4 minimum", bytes({0x80, 0x00, 0x00, 0x00}), pg::Format::Binary, Decoded{INT32_MIN}},
      {"int4 maximum", bytes({0x7f, 0xff, 0xff, 0xff}), pg::Format::Binary, Decoded{INT32_MAX}},
      {"int8 that fits", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}), pg::Format::Binary, Decoded{-2}},
      {"int8 above 32 bits", bytes({0, 0, 0, 0, 0x80, 0, 0, 0}), pg::Format::Binary, std::nullopt},
      {"int8 below 32 bits", bytes({0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}), pg::Format::Binary, std::nullopt},
      {"empty binary", std::string(), pg::Format::Binary, std::nullopt},
      {"nine bytes", bytes({0, 0, 0, 0, 0, 0, 0, 0, 1}), pg::Format::Binary, std::nullopt},
      {"text", "1", pg::Format::Text, Decoded{1}},
      {"text plus", "+42", pg::Format::Text, Decoded{42}},
      {"text minimum", "-2147483648", pg::Format::Text, Decoded{INT32_MIN}},
      {"text maximum", "2147483647", pg::Format::Text, Decoded{INT32_MAX}},
      {"leading zeros", "0000000000000000000000042", pg::Format::Text, Decoded{42}},
      {"text too large", "2147483648", pg::Format::Text, std::nullopt},
      {"text too small", "-2147483649", pg::Format::Text, std::nullopt},
      {"text far too large", "99999999999999999999999999", pg::Format::Text, std::nullopt},
      {"empty text", "", pg::Format::Text, std::nullopt},
      {"sign alone", "-", pg::Format::Text, std::nullopt},
      {"two signs", "+-1", pg::Format::Text, std::nullopt},
      {"fraction", "1.0", pg::Format::Text, std::nullopt},
      {"white space", " 1", pg::Format::Text, std::nullopt},
      {"hex", "0x10", pg::Format::Text, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which outlives the call.
    const auto decoded =
        decode_optional_i32(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, c.format);
    if (c.expected) {
      ASSERT_TRUE(decoded) << decoded.error().to_string();
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      ASSERT_FALSE(decoded) << (*decoded ? std::to_string(**decoded) : "none");
      EXPECT_FALSE(decoded.error().to_string().empty());
    }
  }
}

TEST(DecodeOptionalI32ColumnTest, ReadsServerColumnsInBothFormats) {
  auto server = fixtures::PgServer::shared();
  ASSERT_TRUE(server) << server.error().to_string();
  auto options = pg::ConnectOptions::parse((*server)->url());
  ASSERT_TRUE(options);
  // Declared before the pool, so the pool, which uses its executor, is destroyed first.
  fixtures::IoThreads io(1);
  pg::Pool pool(io.context().get_executor(), *options);

  for (const auto format : {pg::Format::Binary, pg::Format::Text}) {
    SCOPED_TRACE(format == pg::Format::Binary ? "binary" : "text");
    // One row whose first four columns cover the three integer widths and a null. The fifth is a
    // valid int8 but exceeds 2147483647, so it is left out of the expected list and must fail on
    // its own.
    auto result = io.run(pool.query("SELECT 7::int2, -8::int4, 9::int8, NULL::int4, 3000000000::int8",
                                    {}, pg::QueryOptions{format, std::nullopt}));
    ASSERT_TRUE(result) << result->row_count();
    const Decoded expected[] = {7, -8, 9, std::nullopt};
    for (int column = 0; column < 4; ++column) {
      const auto decoded = decode_optional_i32_column(*result, 0, column);
      ASSERT_TRUE(decoded) << column << ": " << decoded.error().to_string();
      EXPECT_EQ(*decoded, expected[column]) << column;
    }
    EXPECT_FALSE(decode_optional_i32_column(*result, 0, 4));  // out of range
    // With one row and five columns, column 5 and row 1 are the first indexes past the end; both
    // must come back as errors.
    EXPECT_FALSE(decode_optional_i32_column(*result, 0, 5));  // no such column
    EXPECT_FALSE(decode_optional_i32_column(*result, 1, 0));  // no such row
  }
  pool.close();
}

}  // namespace
}  // namespace vellmor::timescale_api
