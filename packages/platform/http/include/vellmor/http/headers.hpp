#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellmor::http {

// ASCII case-insensitive equality, as header names and most tokens compare.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Header fields in their order, names matched without regard to ASCII case. A name may occur
// more than once. Names keep the spelling they were added with (HTTP/2 delivers them in lower
// case; HTTP/2 replies lower-case them).
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  using const_iterator = std::vector<Field>::const_iterator;

  // Appends a field, also when the name is present already.
  void add(std::string name, std::string value);
  // Replaces every field of this name by one.
  void set(std::string_view name, std::string value);
  // Removes every field of this name; returns how many there were.
  std::size_t erase(std::string_view name);

  // The value of the first field of this name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace vellmor::http
