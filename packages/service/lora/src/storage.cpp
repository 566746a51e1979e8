#include "vellmor/lora/storage.hpp"

#include <utility>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::lora {
namespace {

constexpr std::string_view kStorageTarget = "vellmor_lora::storage";
// Refusals of the API are short JSON; anything longer is not worth a log line in full.
constexpr std::size_t kBodyTextLimit = 2048;
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

std::string answer_text(const std::string& body) {
  // Bytes that are not UTF-8 (or a clip inside a sequence) become U+FFFD.
  if (body.size() <= kBodyTextLimit) return json::replace_invalid_utf8_bytes(body);
  return json::replace_invalid_utf8_bytes(std::string_view(body).substr(0, kBodyTextLimit)) + "...";
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool is_permanent_status(unsigned status) {
  if (status < 400 || status > 499) return false;
  switch (status) {
    case 401:
    case 403:
    case 404:
    case 408:
    case 409:
    case 425:
    case 429:
      return false;
    default:
      return true;
  }
}

expected<Storage, http::ClientError> Storage::create(const StorageSettings& settings) {
  http::ClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.request_timeout = settings.request_timeout;
  options.max_response_bytes = kMaxAnswerBytes;
  options.workers = 1;
  if (!settings.api_key.empty()) options.default_headers.add("x-api-key", settings.api_key);
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return make_unexpected(std::move(client.error()));
  return Storage(std::move(*client), std::string(without_trailing_slashes(settings.reporting_url)), settings.source);
}

Storage::Storage(http::HttpClient client, std::string base_url, std::string source)
    : client_(std::move(client)), base_url_(std::move(base_url)), source_(std::move(source)) {}

boost::asio::awaitable<IngestOutcome> Storage::bulk_insert(std::vector<BulkReading> rows) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = base_url_ + "/api/v1/data/bulk";
  request.headers.add("Content-Type", "application/json");
  request.body = bulk_body_json(rows);

  auto answer = co_await client_.request(std::move(request));
  if (!answer) co_return make_unexpected(IngestError::transient("request failed: " + answer.error().text));

  if (answer->status >= 200 && answer->status <= 299) {
    if (auto parsed = json::parse_strict(answer->body); !parsed) {
      const std::string error = parsed.error().to_string();
      log::warn(kStorageTarget, "bulk insert succeeded with an unreadable body", {{"error", error}});
    }
    co_return IngestOutcome{};
  }

  std::string text = "bulk insert returned " + answer->status_text() + ": " + answer_text(answer->body);
  if (is_permanent_status(answer->status)) co_return make_unexpected(IngestError::permanent(std::move(text)));
  co_return make_unexpected(IngestError::transient(std::move(text)));
}

}  // namespace vellmor::lora
