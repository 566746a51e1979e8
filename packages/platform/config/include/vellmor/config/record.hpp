#pragma once

// Typed readers over config::Value. A record type is declared once, as a Record<T> naming its
// keys in declaration order, and found through `config_record(T*)` (ADL); an enumeration lists
// its variants through `config_variants(E*)`. Every reader here serves any document source.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vellmor/config/value.hpp"

namespace vellmor::config {

template <class T>
class Record;

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class T>
concept HasRecord = requires(T* p) {
  { config_record(p) } -> std::same_as<const Record<T>&>;
};

template <class E>
concept HasVariants = std::is_enum_v<E> && requires(E* p) {
  { config_variants(p) } -> std::convertible_to<std::span<const Variant<E>>>;
};

// Reader<T>::expecting is the text that type errors name; Reader<T>::read fills `out`.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static constexpr std::string_view expecting = "a string";
  static Status read(const Value& value, std::string& out);
};

template <>
struct Reader<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static Status read(const Value& value, bool& out);
};

namespace detail {
Status read_unsigned(const Value& value, std::uint64_t max, std::string_view width, std::uint64_t& out);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string variant_list(std::span<const std::string_view> names);
// Which variant a value names (a string, or a table with one key and an empty value).
expected<std::string_view, ReadError> variant_name(const Value& value, std::span<const std::string_view> names);
}  // namespace detail

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Reader<T> {
  static constexpr std::string_view expecting = sizeof(T) == 1   ? "u8"
                                                : sizeof(T) == 2 ? "u16"
                                                : sizeof(T) == 4 ? "u32"
                                                                 : "u64";
  static Status read(const Value& value, T& out) {
    std::uint64_t wide = 0;
    auto status = detail::read_unsigned(value, std::numeric_limits<T>::max(), expecting, wide);
    if (status) out = static_cast<T>(wide);
    return status;
  }
};

// Any number, rounded to the nearest single-precision value; magnitudes beyond the float range
// become infinities (callers that need finite values check for them).
template <>
struct Reader<float> {
  static constexpr std::string_view expecting = "f32";
  static Status read(const Value& value, float& out);
};

template <class E>
struct Reader<std::vector<E>> {
  static constexpr std::string_view expecting = "a sequence";
  static Status read(const Value& value, std::vector<E>& out) {
    if (value.kind() != ValueKind::Array) return make_unexpected(invalid_type(value, expecting));
    out.clear();
    out.reserve(value.size());
    return value.for_each_element([&](const Value& element) -> Status {
      E item{};
      auto status = Reader<E>::read(element, item);
      if (!status) return make_unexpected(std::move(status.error()));
      out.push_back(std::move(item));
      return {};
    });
  }
};

// A table of keys to values of one type; the document keeps keys unique.
template <class V>
struct Reader<std::map<std::string, V>> {
  static constexpr std::string_view expecting = "a map";
  static Status read(const Value& value, std::map<std::string, V>& out) {
    if (value.kind() != ValueKind::Table) return make_unexpected(invalid_type(value, expecting));
    out.clear();
    return value.for_each_entry([&](std::string_view key, const Value& element) -> Status {
      V item{};
      auto status = Reader<V>::read(element, item);
      if (!status) return make_unexpected(std::move(status.error()));
      out.insert_or_assign(std::string(key), std::move(item));
      return {};
    });
  }
};

// Null (a JSON source) counts as absent.
template <class E>
struct Reader<std::optional<E>> {
  static Status read(const Value& value, std::optional<E>& out) {
    if (value.kind() == ValueKind::Null) {
      out.reset();
      return {};
    }
    E item{};
    auto status = Reader<E>::read(value, item);
    if (status) out = std::move(item);
    return status;
  }
};

template <HasRecord T>
struct Reader<T> {
  static Status read(const Value& value, T& out) { return config_record(static_cast<T*>(nullptr)).read(value, out); }
};

template <HasVariants E>
struct Reader<E> {
  static Status read(const Value& value, E& out) {
    const std::span<const Variant<E>> variants = config_variants(static_cast<E*>(nullptr));
    std::vector<std::string_view> names;
    names.reserve(variants.size());
    for (const auto& variant : variants) names.push_back(variant.name);
    auto name = detail::variant_name(value, names);
    if (!name) return make_unexpected(std::move(name.error()));
    for (const auto& variant : variants) {
      if (variant.name == *name) out = variant.value;
    }
    return {};
  }
};

// The keys of one record type in declaration order, each with the member it fills. A key
// declared with `field` takes the value of a default-constructed T when absent; one declared
// with `required` must be present.
template <class T>
class Record {
 public:
  // `name` is the type's name as errors give it: "struct {name}".
  explicit Record(std::string_view name) : expecting_(fmt::format("struct {}", name)) {}

  template <class M>
  Record& field(std::string_view key, M T::*member) {
    return add<M>(key, member, false);
  }
  template <class M>
  Record& required(std::string_view key, M T::*member) {
    return add<M>(key, member, true);
  }
  // An optional key whose value errors must not show (passwords, keys).
  template <class M>
  Record& secret(std::string_view key, M T::*member) {
    return add_secret<M>(key, member, false);
  }
  // The same for a key that must be present.
  template <class M>
  Record& required_secret(std::string_view key, M T::*member) {
    return add_secret<M>(key, member, true);
  }

  // Only a table is the record; the array form is refused as a value of the wrong type.
  Record& tables_only() {
    tables_only_ = true;
    return *this;
  }

  // In the array form every value must be given, defaults or not.
  Record& whole_in_array_form() {
    whole_in_array_form_ = true;
    return *this;
  }

  // A table key that the record does not declare is refused instead of skipped.
  Record& deny_unknown_fields() {
    deny_unknown_fields_ = true;
    return *this;
  }

  const std::string& expecting() const { return expecting_; }

  // A table (keys by name, undeclared keys skipped unless refused) or an array (values in declaration order,
  // missing trailing values defaulted). `out` is replaced only when the whole record is read.
  Status read(const Value& value, T& out) const {
    T record{};
    Status status;
    if (value.kind() == ValueKind::Table) {
      status = read_table(value, record);
    } else if (value.kind() == ValueKind::Array && !tables_only_) {
      status = read_array(value, record);
    } else {
      return make_unexpected(invalid_type(value, expecting_));
    }
    if (status) out = std::move(record);
    return status;
  }

 private:
  struct Field {
    std::string key;
    bool required = false;
    std::function<Status(const Value&, T&)> read;
  };

  template <class M>
  Record& add_secret(std::string_view key, M T::*member, bool required) {
    fields_.push_back(Field{std::string(key), required, [member](const Value& value, T& record) {
                              auto status = Reader<M>::read(RedactedValue(value), record.*member);
                              if (!status) status.error().secret = true;
                              return status;
                            }});
    return *this;
  }

  template <class M>
  Record& add(std::string_view key, M T::*member, bool required) {
    fields_.push_back(Field{std::string(key), required,
                            [member](const Value& value, T& record) { return Reader<M>::read(value, record.*member); }});
    return *this;
  }

  Status read_table(const Value& table, T& record) const {
    std::vector<bool> seen(fields_.size(), false);
    auto walked = table.for_each_entry([&](std::string_view key, const Value& value) -> Status {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key != key) continue;
        if (seen[i]) return make_unexpected(error_at(value, fmt::format("duplicate field `{}`", key), table.position()));
        seen[i] = true;
        auto status = located(fields_[i].read(value, record), table);
        if (!status) status.error().path.insert(status.error().path.begin(), std::string(key));
        return status;
      }
      if (deny_unknown_fields_) return make_unexpected(error_at(value, unknown_field(key), table.position()));
      return {};
    });
    if (!walked) return walked;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) {
        return make_unexpected(ReadError{fmt::format("missing field `{}`", fields_[i].key), table.position()});
      }
    }
    return {};
  }

  Status read_array(const Value& array, T& record) const {
    const std::size_t found = array.size();
    if (found > fields_.size()) return make_unexpected(error_at(array, length_error(found)));
    std::size_t index = 0;
    auto walked = array.for_each_element([&](const Value& value) -> Status {
      return located(fields_[index++].read(value, record), array);
    });
    if (!walked) return walked;
    for (std::size_t i = found; i < fields_.size(); ++i) {
      if (fields_[i].required || whole_in_array_form_) return make_unexpected(error_at(array, length_error(found)));
    }
    return {};
  }

  // "unknown field `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`" for two keys).
  std::string unknown_field(std::string_view key) const {
    if (fields_.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
    std::vector<std::string_view> keys;
    keys.reserve(fields_.size());
    for (const auto& field : fields_) keys.push_back(field.key);
    return fmt::format("unknown field `{}`, expected {}", key, detail::variant_list(keys));
  }

  std::string length_error(std::size_t found) const {
    return fmt::format("invalid length {}, expected {} with {} elements", found, expecting_, fields_.size());
  }

  // Values without a position of their own (implicit tables) report their container's.
  static Status located(Status status, const Value& container) {
    if (!status && !status.error().position) status.error().position = container.position();
    return status;
  }

  std::string expecting_;
  std::vector<Field> fields_;
  bool whole_in_array_form_ = false;
  bool deny_unknown_fields_ = false;
  bool tables_only_ = false;
};

// Reads a whole value of type T.
template <class T>
expected<T, ReadError> read_value(const Value& value) {
  T out{};
  auto status = Reader<T>::read(value, out);
  if (!status) return make_unexpected(std::move(status.error()));
  return out;
}

}  // namespace vellmor::config
