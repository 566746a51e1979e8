#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // Single-run engine calls in flight at the same time (the client's worker threads).
  unsigned concurrent_calls = 8;
};

// Who an engine call is for. Each lane has workers of its own, so a batch waiting on a slow
// engine never holds a slot that a single run needs.
enum class EngineLane : std::uint8_t {
  SingleRun,  // POST /api/v1/predictions/run, `concurrent_calls` at a time
  Batch,      // the batch worker, one call at a time
};

// The HTTP clients shared by every engine call, so connections to the engine are reused.
class PredictionEngineClient {
 public:
  explicit PredictionEngineClient(EngineClientOptions options = {});

  // POST `base_url` + "/predict" with `body` as compact JSON (JSON null: an empty body). Never
  // retries; error texts never carry the URL's user-info.
  boost::asio::awaitable<expected<json::Value, std::string>> call(std::string_view base_url, const json::Value& body,
                                                                  EngineLane lane = EngineLane::SingleRun);

 private:
  // A client that could not be set up fails every call of its lane with its text.
  expected<http::HttpClient, http::ClientError> single_runs_;
  expected<http::HttpClient, http::ClientError> batches_;
};

// The base with every trailing "/" removed, then "/predict".
std::string prediction_engine_url(std::string_view base_url);

// "Prediction engine returned {status}: {body}", the body decoded lossily and cut to
// kEchoedReplyLimit characters.
std::string engine_status_text(unsigned status, std::string_view body);

// Exactly one JSON document; the reader's message names line and column on failure.
expected<json::Value, std::string> parse_engine_reply(std::string_view body);

// The engine call with the service's base URL and client.
boost::asio::awaitable<expected<json::Value, std::string>> call_prediction_engine(
    AppState& state, const json::Value& body, EngineLane lane = EngineLane::SingleRun);

}  // namespace vellmor::timescale_api
