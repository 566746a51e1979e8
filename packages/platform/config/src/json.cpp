/*
 * Wraps a parsed JSON tree in the Value interface so the record readers can walk it, and copies a
 * Value from another source back into JSON. The wrapper holds only a reference, and child wrappers
 * are temporaries made for each visit, so a visitor must not keep the Value it is given. A
 * visitor's first error ends the walk and travels back to the caller of read_json_document.
 */
#include "vellmor/config/json.hpp"

namespace vellmor::config {
namespace {

template <class Json>
class JsonValue final : public Value {
 public:
  explicit JsonValue(const Json& json) : json_(json) {}

  ValueKind kind() const override {
    switch (json_.type()) {
      case nlohmann::json::value_t::string:
        return ValueKind::String;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
        return ValueKind::Integer;
      case nlohmann::json::value_t::number_float:
        return ValueKind::Float;
      case nlohmann::json::value_t::boolean:
        return ValueKind::Boolean;
      case nlohmann::json::value_t::object:
        return ValueKind::Table;
      case nlohmann::json::value_t::array:
        return ValueKind::Array;
      // Null lands here, as do the library's binary and discarded types.
      default:
        return ValueKind::Null;
    }
  }

  // The JSON readers keep no positions.
  std::optional<Position> position() const override { return std::nullopt; }

  std::string_view string() const override { return json_.template get_ref<const std::string&>(); }

  Integer integer() const override {
    // Unsigned numbers are fetched as such because those above 2^63 - 1 would not fit the signed
    // path below.
    if (json_.is_number_unsigned()) return Integer{json_.template get<std::uint64_t>(), false};
    return Integer::of(json_.template get<std::int64_t>());
  }

  double floating() const override { return json_.template get<double>(); }
  bool boolean() const override { return json_.template get<bool>(); }
  std::string date_time() const override { return {}; }
  // The library reports size 1 for a scalar such as a string or number; here only objects and
  // arrays have entries.
  std::size_t size() const override { return json_.is_structured() ? json_.size() : 0; }
  // Selects the wording variant_name uses for an empty table, "wanted exactly 1 element, found 0
  // elements".
  bool is_inline_table() const override { return true; }

  Status for_each_entry(const EntryVisitor& visit) const override {
    if (!json_.is_object()) return {};
    for (const auto& [key, member] : json_.items()) {
      auto status = visit(key, JsonValue(member));
      if (!status) return status;
    }
    return {};
  }

  Status for_each_element(const ElementVisitor& visit) const override {
    if (!json_.is_array()) return {};
    for (const auto& element : json_) {
      auto status = visit(JsonValue(element));
      if (!status) return status;
    }
    return {};
  }

 private:
  const Json& json_;
};

}  // namespace

Status read_json_document(const nlohmann::ordered_json& document, const std::function<Status(const Value&)>& read) {
  return read(JsonValue<nlohmann::ordered_json>(document));
}

Status read_json_document(const nlohmann::json& document, const std::function<Status(const Value&)>& read) {
  return read(JsonValue<nlohmann::json>(document));
}

nlohmann::json to_json(const Value& value) {
  switch (value.kind()) {
    case ValueKind::String:
      return std::string(value.string());
    case ValueKind::Integer: {
      const Integer number = value.integer();
      if (!number.negative) return number.magnitude;
      // Unsigned negation followed by the cast restores the sign: magnitude 5 becomes 2^64 - 5,
      // which converts to -5. Magnitude 2^63 gives INT64_MIN without signed overflow.
      return static_cast<std::int64_t>(0 - number.magnitude);
    }
    case ValueKind::Float:
      return value.floating();
    case ValueKind::Boolean:
      return value.boolean();
    case ValueKind::DateTime:
      return value.date_time();
    case ValueKind::Table: {
      auto object = nlohmann::json::object();
      (void)value.for_each_entry([&](std::string_view key, const Value& member) -> Status {
        // Should a source repeat a key, the later value replaces the earlier. The visitor never
        // fails, which is why the walk's status can be dropped.
        object[std::string(key)] = to_json(member);
        return {};
      });
      return object;
    }
    case ValueKind::Array: {
      auto array = nlohmann::json::array();
      (void)value.for_each_element([&](const Value& element) -> Status {
        array.push_back(to_json(element));
        return {};
      });
      return array;
    }
    case ValueKind::Null:
      break;
  }
  return nullptr;
}

}  // namespace vellmor::config
