#include "vellmor/edge_config/backend.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vellmor/http/client.hpp"

namespace vellmor::edge {

SupabaseBackend::SupabaseBackend(std::string rest_url, std::string service_key, std::string telemetry_table,
                                 std::shared_ptr<http::HttpClient> client, StorageWriter readings)
    : rest_url_(std::move(rest_url)),
      service_key_(std::move(service_key)),
      telemetry_table_(std::move(telemetry_table)),
      client_(std::move(client)),
      readings_(std::move(readings)) {}

FirebaseBackend::FirebaseBackend(std::string function_url, std::filesystem::path credential_path,
                                 std::shared_ptr<http::HttpClient> client)
    : function_url_(std::move(function_url)), credential_path_(std::move(credential_path)), client_(std::move(client)) {}

expected<std::shared_ptr<http::HttpClient>, LinkError> build_backend_http_client() {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(8);
  options.request_timeout = std::chrono::seconds(25);
  // The links await their calls on the daemon's task loop, which only waits on I/O: run there, a
  // call never hands over to another thread and back.
  options.run_on_caller_loop = true;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) {
    return make_unexpected(
        LinkError::config(fmt::format("failed to build wired-backend HTTP client: {}", client.error().to_string())));
  }
  return std::make_shared<http::HttpClient>(std::move(*client));
}

StorageWriter new_storage_writer(std::string_view base_url, std::optional<std::string_view> api_key,
                                 bool run_on_caller_loop) {
  http::ClientOptions options;
  options.run_on_caller_loop = run_on_caller_loop;
  options.follow_redirects = false;
  // The upload's own 30-second deadline bounds every call.
  options.request_timeout = std::chrono::milliseconds(0);
  // A confirmation is a few bytes; of an error page only its start is shown.
  options.max_response_bytes = 64 * 1024;
  options.cut_long_error_bodies = true;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) {
    // Only fixed options go in: a failure here is a broken build or system, not a setting.
    std::fprintf(stderr, "static storage HTTP client configuration is valid: %s\n", client.error().to_string().c_str());
    std::abort();
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  StorageWriter writer;
  writer.base_url = std::string(base_url);
  if (api_key && !api_key->empty()) writer.api_key = std::string(*api_key);
  writer.client = std::make_shared<http::HttpClient>(std::move(*client));
  return writer;
}

}  // namespace vellmor::edge
