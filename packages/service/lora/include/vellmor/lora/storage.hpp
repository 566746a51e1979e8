#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/lora/bulk_reading.hpp"
#include "vellmor/lora/outcome.hpp"

namespace vellmor::lora {

struct StorageSettings {
  std::string reporting_url;  // base URL of the time-series API; trailing "/" are dropped
  std::string api_key;        // already cleaned; empty: no x-api-key header
  std::string source = "lora";
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
};

// The writer of readings to the time-series API's bulk route. Used by one task at a time; its
// client keeps the connection open between posts.
class Storage {
 public:
  static expected<Storage, http::ClientError> create(const StorageSettings& settings);

  const std::string& base_url() const { return base_url_; }
  const std::string& source() const { return source_; }

  // POST {base}/api/v1/data/bulk. Ok for a 2xx answer; Permanent for a 4xx other than 401, 403,
  // 404, 408, 409, 425 and 429; Transient for every other answer and for a request that did not
  // complete ("request failed: …").
  boost::asio::awaitable<IngestOutcome> bulk_insert(std::vector<BulkReading> rows);

 private:
  Storage(http::HttpClient client, std::string base_url, std::string source);

  http::HttpClient client_;
  std::string base_url_;
  std::string source_;
};

// The text without its trailing "/" characters.
std::string_view without_trailing_slashes(std::string_view url);

// Whether a status that is not 2xx means the post can never succeed.
bool is_permanent_status(unsigned status);

}  // namespace vellmor::lora
