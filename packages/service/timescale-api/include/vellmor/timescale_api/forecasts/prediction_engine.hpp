#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/json/value.hpp"

// The service's one outbound HTTP call: a JSON document POSTed to the prediction engine's
// /predict, answered by a JSON value or one error text.
namespace vellmor::timescale_api {

struct AppState;

// The largest engine reply body accepted.
inline constexpr std::size_t kEngineReplyLimit = 10485760;
// Characters of an engine error reply kept in the error text: enough to tell what went wrong
// without handing a whole HTML page (or whatever the engine echoed) to our callers.
inline constexpr std::size_t kEchoedReplyLimit = 300;

struct EngineClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Forecasts take a while to compute; a call still running after this is a transport failure.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(120)};
  // Engine calls in flight at the same time (the client's worker threads).
  unsigned concurrent_calls = 8;
};

// One HTTP client shared by every engine call, so connections to the engine are reused.
class PredictionEngineClient {
 public:
  explicit PredictionEngineClient(EngineClientOptions options = {});

  // POST `base_url` + "/predict" with `body` as compact JSON (JSON null: an empty body). Never
  // retries; error texts never carry the URL's user-info.
  boost::asio::awaitable<expected<json::Value, std::string>> call(std::string_view base_url, const json::Value& body);

 private:
  // A client that could not be set up fails every call with its text.
  expected<http::HttpClient, http::ClientError> client_;
};

// The base with every trailing "/" removed, then "/predict".
std::string prediction_engine_url(std::string_view base_url);

// "Prediction engine returned {status}: {body}", the body decoded lossily and cut to
// kEchoedReplyLimit characters.
std::string engine_status_text(unsigned status, std::string_view body);

// Exactly one JSON document; the reader's message names line and column on failure.
expected<json::Value, std::string> parse_engine_reply(std::string_view body);

// The engine call with the service's base URL and client.
boost::asio::awaitable<expected<json::Value, std::string>> call_prediction_engine(AppState& state,
                                                                                  const json::Value& body);

}  // namespace vellmor::timescale_api
