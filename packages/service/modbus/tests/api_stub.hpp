#pragma once

#include <string>
#include <string_view>

#include "vellmor/fixtures/scripted_api.hpp"

namespace vellmor::modbus::testing {

using fixtures::StubAnswer;

// The time-series API's two Modbus routes as the reporting task meets them.
class ApiStub : public fixtures::ScriptedApi {
 public:
  static constexpr std::string_view kStatusPath = "/api/v1/modbus/status";
  static constexpr std::string_view kConfigPath = "/api/v1/modbus/config";

  ApiStub()
      : ScriptedApi({{std::string(kStatusPath), StubAnswer{201, R"({"success":true})", {}, false}},
                     {std::string(kConfigPath), StubAnswer{200, R"({"success":true,"data":null})", {}, false}}}) {}
};

}  // namespace vellmor::modbus::testing
