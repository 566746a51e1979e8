#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellmor/expected.hpp"
#include "vellmor/pg/error.hpp"

namespace vellmor::pg {

// libpq connect options (keyword, value) taken from a postgres:// URL or a key=value conninfo.
// Only the options the text names are kept; libpq fills in its defaults when connecting.
class ConnectOptions {
 public:
  ConnectOptions() = default;
  ConnectOptions(const ConnectOptions& other) = default;
  ConnectOptions& operator=(const ConnectOptions& other);
  ConnectOptions(ConnectOptions&& other) noexcept = default;
  ConnectOptions& operator=(ConnectOptions&& other) noexcept;
  ~ConnectOptions();  // wipes the password

  // Parses without connecting. The error is InvalidOptions; its text never quotes a password.
  static expected<ConnectOptions, Error> parse(std::string_view url_or_conninfo);

  std::optional<std::string_view> get(std::string_view keyword) const;
  void set(std::string_view keyword, std::string_view value);
  void erase(std::string_view keyword);

  // TLS becomes mandatory: sslmode disable/allow/prefer (or none) turns into "require"; the
  // stricter verify-ca and verify-full stay, so forcing TLS never weakens a URL's own choice.
  void require_tls();

  // "host=db port=6432 dbname=vellmor user=api": for logs and error texts; no secret in it.
  std::string describe() const;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  void wipe_secrets();

  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace vellmor::pg
