#include "vellmor/timescale_api/readings/plain_bulk.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/number_text.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::timescale_api {
namespace {

constexpr std::size_t kFieldCount = kReadingKeys.size();

// The field of a key, looked for first where the previous key's successor is: clients write
// the keys in one order. kFieldCount when it is no reading key.
std::size_t field_of(std::string_view key, std::size_t guess) {
  if (guess < kFieldCount && json::same_key(kReadingKeys[guess], key)) return guess;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (json::same_key(kReadingKeys[i], key)) return i;
  }
  return kFieldCount;
}

// A key with its quotes, as it stands in a body: 5 to 15 bytes.
struct QuotedKey {
  char bytes[16];
  std::size_t size;
};

constexpr std::array<QuotedKey, kFieldCount> kQuotedKeys = [] {
  std::array<QuotedKey, kFieldCount> out{};
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const std::string_view key = kReadingKeys[i];
    out[i].bytes[0] = '"';
    for (std::size_t j = 0; j < key.size(); ++j) out[i].bytes[1 + j] = key[j];
    out[i].bytes[1 + key.size()] = '"';
    out[i].size = key.size() + 2;
  }
  return out;
}();
static_assert([] {
  for (const auto& key : kQuotedKeys) {
    if (key.size < 4 || key.size > 16) return false;
  }
  return true;
}());

template <class U>
U load(const char* at) {
  U value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Whether `at` (with key.size bytes readable) starts with the key: two overlapping loads a side
// instead of a byte loop or a call to memcmp.
bool starts_with(const char* at, const QuotedKey& key) {
  const std::size_t n = key.size;
  if (n >= 8) {
    return load<std::uint64_t>(at) == load<std::uint64_t>(key.bytes) &&
           load<std::uint64_t>(at + n - 8) == load<std::uint64_t>(key.bytes + n - 8);
  }
  return load<std::uint32_t>(at) == load<std::uint32_t>(key.bytes) &&
         load<std::uint32_t>(at + n - 4) == load<std::uint32_t>(key.bytes + n - 4);
}

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : text_(text) {}

  std::optional<std::vector<SensorRow>> run() {
    if (!take('{')) return std::nullopt;
    skip_white_space();
    const auto key = plain_string();
    if (!key || *key != "readings" || !take(':') || !take('[')) return std::nullopt;
    std::vector<SensorRow> rows;
    rows.reserve(text_.size() / 256);
    std::array<json::Value, 3> values;  // serial_number, time, source
    do {
      if (!reading(values, rows)) return std::nullopt;
    } while (take(','));
    if (!take(']') || !take('}')) return std::nullopt;
    skip_white_space();
    if (pos_ != text_.size()) return std::nullopt;
    return rows;
  }

 private:
  // The loops run on a local index: pos_ lives in memory that the text's bytes may alias, so
  // stepping it directly stores it again for every byte.
  [[gnu::always_inline]] void skip_white_space() {
    if (pos_ >= text_.size() || !json::is_json_white_space(text_[pos_])) return;  // the usual case
    std::size_t i = pos_;
    while (i < text_.size() && json::is_json_white_space(text_[i])) ++i;
    pos_ = i;
  }

  [[gnu::always_inline]] bool take(char c) {
    skip_white_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string at the position with no escape and no control character.
  std::optional<std::string_view> plain_string() {
    std::size_t i = pos_;
    if (i >= text_.size() || text_[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    while (i < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[i]);
      if (byte == '"') {
        pos_ = i + 1;
        return text_.substr(start, i - start);
      }
      if (byte == '\\' || byte < 0x20) return std::nullopt;
      if (byte < 0x80) {
        ++i;
        continue;
      }
      const std::size_t length = json::utf8_sequence_length(text_, i);
      if (length == 0) return std::nullopt;
      i += length;
    }
    return std::nullopt;
  }

  // The member key at the position, as plain_string and field_of take it. Clients write the
  // keys in one order, so the expected one is first compared whole, quotes included.
  std::optional<std::size_t> member_field(std::size_t expected) {
    if (expected < kFieldCount) {
      const QuotedKey& key = kQuotedKeys[expected];
      if (text_.size() - pos_ >= key.size && starts_with(text_.data() + pos_, key)) {
        pos_ += key.size;
        return expected;
      }
    }
    const auto key = plain_string();
    if (!key) return std::nullopt;
    return field_of(*key, expected);
  }

  bool plain_value(json::Value& out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      const auto text = plain_string();
      if (!text) return false;
      out = json::Value(*text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos_;
      const auto scan = json::scan_number(text_, pos_);
      if (!scan.valid) return false;
      pos_ = scan.end;
      out = json::Value(json::lenient_number(text_.substr(start, pos_ - start)));
      return true;
    }
    if (take_word("true")) {
      out = json::Value(true);
    } else if (take_word("false")) {
      out = json::Value(false);
    } else if (take_word("null")) {
      out = json::Value(nullptr);
    } else {
      return false;
    }
    return true;
  }

  // A measurement written as a number or null, as sensor_row_from_fields would keep it (a
  // non-finite number is not measured); false for any other value, which the generic way reads.
  bool plain_measurement(std::optional<double>& out) {
    if (pos_ < text_.size() && text_[pos_] == 'n') {
      if (!take_word("null")) return false;
      out.reset();
      return true;
    }
    const std::size_t start = pos_;
    const auto scan = json::scan_number(text_, pos_);
    if (!scan.valid) return false;
    pos_ = scan.end;
    if (scan.is_short_decimal()) {
      // Always finite; not waiting on the division to test it lets the next member's reading
      // overlap it.
      out = json::short_decimal_value(scan.digits, scan.fraction, scan.negative);
      return true;
    }
    const double value = json::read_double(text_.substr(start, pos_ - start));
    out = std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    return true;
  }

  // One reading object into `rows`; false for another shape or an invalid reading.
  bool reading(std::array<json::Value, 3>& values, std::vector<SensorRow>& rows) {
    if (!take('{')) return false;
    ReadingFields fields{};
    std::array<bool, kFieldCount> seen{};
    Measurements measurements{};
    std::size_t next = 0;
    if (!take('}')) {
      do {
        skip_white_space();
        const auto member = member_field(next);
        if (!member) return false;
        const std::size_t field = *member;
        if (field == kFieldCount || seen[field] || !take(':')) return false;
        seen[field] = true;
        skip_white_space();
        if (field < 3) {
          if (!plain_value(values[field])) return false;
          fields[field] = &values[field];
        } else if (!plain_measurement(measurements[field - 3])) {
          return false;
        }
        next = field + 1;
      } while (take(','));
      if (!take('}')) return false;
    }
    // The measurements were read above; an absent one is what a missing key gives.
    auto row = sensor_row_identity(fields);
    if (!row) return false;
    rows.push_back(std::move(*row));
    rows.back().values = measurements;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<SensorRow>> read_plain_bulk_body(std::string_view text) { return PlainReader(text).run(); }

}  // namespace vellmor::timescale_api
