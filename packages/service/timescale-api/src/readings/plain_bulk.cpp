#include "vellmor/timescale_api/readings/plain_bulk.hpp"

#include <array>
#include <cmath>
#include <cstddef>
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
      auto row = reading(values);
      if (!row) return std::nullopt;
      rows.push_back(std::move(*row));
    } while (take(','));
    if (!take(']') || !take('}')) return std::nullopt;
    skip_white_space();
    if (pos_ != text_.size()) return std::nullopt;
    return rows;
  }

 private:
  void skip_white_space() {
    while (pos_ < text_.size() && json::is_json_white_space(text_[pos_])) ++pos_;
  }

  bool take(char c) {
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
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    const std::size_t start = ++pos_;
    while (pos_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') return text_.substr(start, pos_++ - start);
      if (byte == '\\' || byte < 0x20) return std::nullopt;
      if (byte < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t length = json::utf8_sequence_length(text_, pos_);
      if (length == 0) return std::nullopt;
      pos_ += length;
    }
    return std::nullopt;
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
    if (take_word("null")) {
      out.reset();
      return true;
    }
    const std::size_t start = pos_;
    const auto scan = json::scan_number(text_, pos_);
    if (!scan.valid) return false;
    pos_ = scan.end;
    const double value = json::read_double(text_.substr(start, pos_ - start));
    out = std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    return true;
  }

  // One reading object; nullopt for another shape or an invalid reading.
  std::optional<SensorRow> reading(std::array<json::Value, 3>& values) {
    if (!take('{')) return std::nullopt;
    ReadingFields fields{};
    std::array<bool, kFieldCount> seen{};
    Measurements measurements{};
    std::size_t next = 0;
    if (!take('}')) {
      do {
        skip_white_space();
        const auto key = plain_string();
        if (!key) return std::nullopt;
        const std::size_t field = field_of(*key, next);
        if (field == kFieldCount || seen[field] || !take(':')) return std::nullopt;
        seen[field] = true;
        skip_white_space();
        if (field < 3) {
          if (!plain_value(values[field])) return std::nullopt;
          fields[field] = &values[field];
        } else if (!plain_measurement(measurements[field - 3])) {
          return std::nullopt;
        }
        next = field + 1;
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    // The measurements were read above; an absent one is what a missing key gives.
    auto row = sensor_row_from_fields(fields);
    if (!row) return std::nullopt;
    row->values = measurements;
    return std::move(*row);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::vector<SensorRow>> read_plain_bulk_body(std::string_view text) { return PlainReader(text).run(); }

}  // namespace vellmor::timescale_api
