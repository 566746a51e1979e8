#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/timescale_api/spine/field_errors.hpp"

// Controller output commands: checked here, appended to the controller database's queue with
// status 'pending' and carried out by the queue's consumer elsewhere in the product.
namespace vellmor::timescale_api {

struct AppState;

// A command body that passed every check.
struct ControllerCommand {
  std::string device_id;  // as sent, untrimmed
  std::string source;     // "lora" when the body has none
  json::Value command;    // as sent
  std::int32_t channel = 0;
};

// Runs every check on the body and collects each failing member, in the order device_id,
// source, command.type, command.payload.ch, command.payload.value. The channel and the level
// must be JSON numbers.
expected<ControllerCommand, std::vector<FieldError>> read_controller_command(const json::Value& body);

// POST /api/v1/bacnet/commands
boost::asio::awaitable<http::Response> enqueue_controller_command(std::shared_ptr<AppState> state,
                                                                  http::Request request);

}  // namespace vellmor::timescale_api
