#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::config {

// 1-based line and column of a value in its document.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  friend bool operator==(const Position&, const Position&) = default;
};

// One failure of a record reader: the message and, when the source knows it, where.
struct ReadError {
  std::string message;
  std::optional<Position> position;
  // The keys from the document root down to the faulty one.
  std::vector<std::string> path = {};
  // The faulty value is a secret: its text must not be shown, nor the line that holds it.
  bool secret = false;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

using Status = expected<void, ReadError>;

enum class ValueKind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Table, Array, Null };

// A document integer of any sign within 64 bits of magnitude (TOML integers are signed, JSON
// ones may reach 2^64 - 1).
struct Integer {
  std::uint64_t magnitude = 0;
  bool negative = false;

  static Integer of(std::int64_t number) {
    // Negated in unsigned arithmetic so that INT64_MIN does not overflow.
    if (number < 0) return Integer{0 - static_cast<std::uint64_t>(number), true};
    return Integer{static_cast<std::uint64_t>(number), false};
  }

  std::string to_string() const;
};

class Value;
using EntryVisitor = std::function<Status(std::string_view key, const Value& value)>;
using ElementVisitor = std::function<Status(const Value& value)>;

// A read-only view of one value of a parsed document; the record readers see documents only
// through it, so each document format needs one adapter. Accessors of another kind than the
// value's are never called.
class Value {
 public:
  virtual ~Value() = default;

  virtual ValueKind kind() const = 0;
  virtual std::optional<Position> position() const = 0;

  virtual std::string_view string() const = 0;
  virtual Integer integer() const = 0;
  virtual double floating() const = 0;
  virtual bool boolean() const = 0;
  // Dates and times as the document wrote them.
  virtual std::string date_time() const = 0;

  // Entries of a table or elements of an array.
  virtual std::size_t size() const = 0;
  // A table written inline ({ … }) rather than under its own header.
  virtual bool is_inline_table() const = 0;
  // Entries in document order; the first error stops the walk and is returned.
  virtual Status for_each_entry(const EntryVisitor& visit) const = 0;
  virtual Status for_each_element(const ElementVisitor& visit) const = 0;

  // Errors name the kind of a redacted value but never its content.
  virtual bool redacted() const { return false; }
};

// The value of a secret key: read as usual, shown in errors without its content.
class RedactedValue final : public Value {
 public:
  explicit RedactedValue(const Value& value) : value_(value) {}

  ValueKind kind() const override { return value_.kind(); }
  std::optional<Position> position() const override { return value_.position(); }
  std::string_view string() const override { return value_.string(); }
  Integer integer() const override { return value_.integer(); }
  double floating() const override { return value_.floating(); }
  bool boolean() const override { return value_.boolean(); }
  std::string date_time() const override { return value_.date_time(); }
  std::size_t size() const override { return value_.size(); }
  bool is_inline_table() const override { return value_.is_inline_table(); }
  Status for_each_entry(const EntryVisitor& visit) const override { return value_.for_each_entry(visit); }
  Status for_each_element(const ElementVisitor& visit) const override { return value_.for_each_element(visit); }
  bool redacted() const override { return true; }

 private:
  const Value& value_;
};

// An error at `value`, or at `fallback` when the value has no position of its own.
ReadError error_at(const Value& value, std::string message, std::optional<Position> fallback = std::nullopt);

// "invalid type: {what was found}, expected {expecting}"
ReadError invalid_type(const Value& value, std::string_view expecting);

// How a value is named in type errors: string "x", integer `5`, map, sequence, …
std::string describe(const Value& value);

}  // namespace vellmor::config
