/*
 * Posts a JSON body to the prediction engine over HTTP and hands back either the parsed JSON reply
 * or one error string. call_prediction_engine takes the client and base URL from the application
 * state, and the client then picks an HTTP client by lane, sends the request, checks the status
 * and parses the body. Failures to create the client, to send, of status and of parsing all come
 * back as the same kind of text.
 */
#include "vellmor/timescale_api/forecasts/prediction_engine.hpp"

#include <utility>

#include <fmt/format.h>

#include "vellmor/json/lenient_reader.hpp"
#include "vellmor/json/stringify.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"

namespace vellmor::timescale_api {
namespace {

// Both lanes share the timeouts and the reply size limit; only the worker count differs.
http::ClientOptions engine_http_options(const EngineClientOptions& options, unsigned workers) {
  http::ClientOptions http_options;
  http_options.connect_timeout = options.connect_timeout;
  http_options.request_timeout = options.call_timeout;
  http_options.max_response_bytes = kEngineReplyLimit;
  http_options.workers = workers;
  return http_options;
}

std::string size_text() { return fmt::format("response body exceeded {} bytes", kEngineReplyLimit); }

// 1-based line and column (in characters) of a byte offset.
std::string position_text(std::string_view text, std::size_t offset) {
  // Clamping keeps the loop inside the text when the offset lies past its end.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0U) != 0x80U) {
      // UTF-8 continuation bytes (10xxxxxx) don't get here, so a character of several bytes moves
      // the column once.
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

}  // namespace

// Batch work has its own client with one worker, apart from the single runs. A failed create is
// kept in the member and reported by call().
PredictionEngineClient::PredictionEngineClient(EngineClientOptions options)
    : single_runs_(http::HttpClient::create(engine_http_options(options, options.concurrent_calls))),
      batches_(http::HttpClient::create(engine_http_options(options, 1))) {}

// All trailing slashes go first, so "engine//" becomes "engine/predict".
std::string prediction_engine_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/predict";
  return url;
}

std::string engine_status_text(unsigned status, std::string_view body) {
  return fmt::format("Prediction engine returned {}: {}", status,
                     json::quoted_excerpt(utf8_lossy(std::string(body)), kEchoedReplyLimit));
}

expected<json::Value, std::string> parse_engine_reply(std::string_view body) {
  // The lenient reader already holds every finite number as its nearest double's text.
  auto parsed = json::parse_lenient(body);
  if (!parsed) {
    return make_unexpected(fmt::format("{} at {}", parsed.error().message, position_text(body, parsed.error().offset)));
  }
  return std::move(*parsed);
}

boost::asio::awaitable<expected<json::Value, std::string>> PredictionEngineClient::call(std::string_view base_url,
                                                                                       const json::Value& body,
                                                                                       EngineLane lane) {
  auto& client = lane == EngineLane::Batch ? batches_ : single_runs_;
  if (!client) co_return make_unexpected(client.error().text);
  http::ClientRequest request;
  request.method = "POST";
  request.url = prediction_engine_url(base_url);
  request.headers.add("content-type", "application/json");
  // A null body sends the request without one, though the content type header is still set.
  if (!body.is_null()) request.body = json::json_stringify(body);

  auto reply = co_await client->request(std::move(request));
  if (!reply) {
    // Only the size failure gets its own wording, which names the limit; other errors pass through
    // as the client wrote them.
    if (reply.error().kind == http::ClientError::Kind::TooLarge) co_return make_unexpected(size_text());
    co_return make_unexpected(std::move(reply.error().text));
  }
  // The body is read whole before the status is looked at, so an oversized error reply gives
  // the size text.
  if (reply->status < 200 || reply->status > 299) {
    co_return make_unexpected(engine_status_text(reply->status, reply->body));
  }
  co_return parse_engine_reply(reply->body);
}

boost::asio::awaitable<expected<json::Value, std::string>> call_prediction_engine(AppState& state,
                                                                                  const json::Value& body,
                                                                                  EngineLane lane) {
  co_return co_await state.engine_client.call(state.settings.prediction_engine_url, body, lane);
}

}  // namespace vellmor::timescale_api
