#pragma once

#include <string>
#include <vector>

#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"

// The validation-failure answer of the bridge, command and forecast routes.
namespace vellmor::timescale_api {

// One failing member: its path ("command.payload.ch") and the fixed message.
struct FieldError {
  std::string field;
  std::string message;

  friend bool operator==(const FieldError&, const FieldError&) = default;
};

// 400 {"success":false,"errors":[{"field":...,"message":...},...]}, entries in the order given.
http::Response field_errors_response(const std::vector<FieldError>& errors);

}  // namespace vellmor::timescale_api
