#pragma once

// The daemon's HTTP API server task: checks the [api] settings, wires the route table and serves
// HTTP on loopback or HTTPS, until the shutdown flag is set.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vellmor/edge_config/service_config.hpp"
#include "vellmor/edge_config/validation.hpp"
#include "vellmor/edge_daemon/channels.hpp"
#include "vellmor/edge_daemon/device_service.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/handler.hpp"

namespace vellmor::edge {

// Shared by every handler of the API; each request works on a copy, copies share the handles.
struct ApiState {
  std::string token;  // the [api] token as written
  std::optional<ChirpStackConfig> chirpstack;
  std::optional<InventorySettings> inventory;
  std::shared_ptr<ServiceShared> shared;
  ServiceEventSender events;
  CommandSender commands;
  ShutdownFlag shutdown;  // open event streams end when it is set
};

// A route's handler: the request (with its path parameters) and the state.
using ApiHandler = std::function<boost::asio::awaitable<http::Response>(http::Request request,
                                                                        std::vector<std::string> params,
                                                                        ApiState state)>;

// The handlers that the route table wires; the ones this package does not provide yet come from
// the device service and commissioning packages.
struct ApiHandlers {
  ApiHandler service_status;
  ApiHandler list_devices;
  ApiHandler commission_device;
  ApiHandler lora_join_status;
  ApiHandler events_stream;
};

// The handlers as built today: commissioning and join status are served; status, devices and
// the event stream answer 501 until their packages provide them.
ApiHandlers default_api_handlers();

struct ApiServerInputs {
  ApiConfig api;
  std::optional<ChirpStackConfig> chirpstack;
  std::optional<InventorySettings> inventory;
  std::shared_ptr<ServiceShared> shared;
  ServiceEventSender events;
  CommandSender commands;
  ShutdownFlag shutdown;
  ApiHandlers handlers;
};

using ApiServerTask = std::function<boost::asio::awaitable<void>(ApiServerInputs inputs)>;

// Serves until the shutdown flag is set; logs its failures ("API server exited with error") and
// ends. The caller treats its end as the end of a critical task.
boost::asio::awaitable<void> api_server_task(ApiServerInputs inputs);

// The checks made before anything is bound, in their order. Errors are the texts the task logs.
struct ApiListenPlan {
  boost::asio::ip::tcp::endpoint endpoint;
  bool tls = false;
  bool loopback = false;
};
expected<ApiListenPlan, std::string> plan_api_listener(const ApiConfig& api);

// True when the token is empty after trimming or one of the well-known placeholders.
bool is_insecure_api_token(std::string_view token);

// "invalid socket address syntax" when the text is not an IP address and port.
expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

bool is_loopback(const boost::asio::ip::address& address);

// The origins of the desktop application's web view: the only ones that get CORS answers.
inline constexpr std::string_view desktop_web_origins[] = {"vellmor://localhost", "http://vellmor.localhost"};

// Only "Bearer " followed by exactly the token, compared in constant time.
bool bearer_token_matches(const http::Headers& headers, std::string_view token);

// Constant time for equal lengths; a length difference is seen at once.
bool token_equals(std::string_view given, std::string_view token);

// The event stream's `token`: exactly once in the query, else the 400 text naming the fault.
struct TokenQuery {
  std::optional<std::string> token;
  std::string error;
};
TokenQuery read_token_query(std::string_view query);

// The handler behind the server: router, bearer-token, Host and Origin rules and CORS. The
// head check runs before any body byte is read.
struct ApiService {
  http::Handler handler;
  std::function<std::optional<http::Response>(const http::Request&)> head_check;
};
ApiService build_api_service(ApiState state, ApiHandlers handlers, const ApiListenPlan& plan);

}  // namespace vellmor::edge
