#pragma once

// The controller link's back ends as the start-up builds them. Their operations belong to the
// controller link; here they are what the link receives.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vellmor/edge_config/link_error.hpp"
#include "vellmor/edge_config/storage_writer.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::http {
class HttpClient;
}

namespace vellmor::edge {

class ControllerLinkBackend {
 public:
  virtual ~ControllerLinkBackend() = default;
  // "supabase" or "firebase"
  virtual std::string_view name() const = 0;
};

class SupabaseBackend : public ControllerLinkBackend {
 public:
  SupabaseBackend(std::string rest_url, std::string service_key, std::string telemetry_table,
                  std::shared_ptr<http::HttpClient> client, StorageWriter readings);

  std::string_view name() const override { return "supabase"; }
  // Without trailing "/".
  const std::string& rest_url() const { return rest_url_; }
  const std::string& service_key() const { return service_key_; }
  const std::string& telemetry_table() const { return telemetry_table_; }
  const std::shared_ptr<http::HttpClient>& client() const { return client_; }
  // Writer of readings relayed by controllers.
  const StorageWriter& readings() const { return readings_; }

 private:
  std::string rest_url_;
  std::string service_key_;
  std::string telemetry_table_;
  std::shared_ptr<http::HttpClient> client_;
  StorageWriter readings_;
};

class FirebaseBackend : public ControllerLinkBackend {
 public:
  FirebaseBackend(std::string function_url, std::filesystem::path credential_path,
                  std::shared_ptr<http::HttpClient> client);

  std::string_view name() const override { return "firebase"; }
  const std::string& function_url() const { return function_url_; }
  // Read again by the back end at every call, so a re-issued credential takes effect.
  const std::filesystem::path& credential_path() const { return credential_path_; }
  const std::shared_ptr<http::HttpClient>& client() const { return client_; }

 private:
  std::string function_url_;
  std::filesystem::path credential_path_;
  std::shared_ptr<http::HttpClient> client_;
};

// The client both back ends share: 8 s to connect, 25 s for a whole request.
// Error: Config "failed to build wired-backend HTTP client: {}".
expected<std::shared_ptr<http::HttpClient>, LinkError> build_backend_http_client();

}  // namespace vellmor::edge
