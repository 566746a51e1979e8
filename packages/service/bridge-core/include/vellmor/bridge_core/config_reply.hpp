#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vellmor/config/json.hpp"
#include "vellmor/config/record.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/json/strict_reader.hpp"

// The reply of the time-series API to a bridge's configuration poll; the bridge gives the record
// of what its `data` holds.
namespace vellmor::bridge_core {

template <class Data>
struct ConfigResponse {
  bool success = false;
  std::optional<Data> data;

  friend bool operator==(const ConfigResponse&, const ConfigResponse&) = default;
};

template <class Data>
const config::Record<ConfigResponse<Data>>& config_record(ConfigResponse<Data>*) {
  static const auto record = config::Record<ConfigResponse<Data>>("ConfigResponse")
                                 .required("success", &ConfigResponse<Data>::success)
                                 .field("data", &ConfigResponse<Data>::data)
                                 .whole_in_array_form();
  return record;
}

// A reply body, read strictly (duplicate keys refused); the error is the reader's text.
template <class Data>
expected<ConfigResponse<Data>, std::string> parse_config_response(std::string_view body) {
  auto document = json::parse_strict_ordered(body);
  if (!document) return make_unexpected(document.error().to_string());
  auto response = config::read_json<ConfigResponse<Data>>(*document);
  if (!response) return make_unexpected(std::move(response.error().message));
  return std::move(*response);
}

}  // namespace vellmor::bridge_core
