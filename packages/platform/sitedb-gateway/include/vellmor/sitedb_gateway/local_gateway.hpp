#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vellmor/expected.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/runtime/trigger.hpp"
#include "vellmor/sitedb_gateway/gateway.hpp"

namespace vellmor::sitedb_gateway {

// For tests: a fresh database `database_name` with the site schema on the test binary's shared
// PostgreSQL, and the gateway over it on a free loopback port with threads of its own.
class LocalGateway {
 public:
  static expected<std::unique_ptr<LocalGateway>, std::string> start(std::string_view database_name,
                                                                     std::string service_key);
  ~LocalGateway();
  LocalGateway(const LocalGateway&) = delete;
  LocalGateway& operator=(const LocalGateway&) = delete;

  // http://127.0.0.1:{port}, without a trailing "/".
  std::string url() const;
  const std::string& service_key() const { return service_key_; }
  // Runs SQL on the database (PgServer::sql); the unaligned, tuples-only output.
  expected<std::string, std::string> sql(std::string_view statement) const;

 private:
  LocalGateway() = default;

  std::string database_;
  std::string service_key_;
  unsigned short port_ = 0;
  runtime::Trigger shutdown_;
  std::optional<std::future<void>> done_;
  // Last, so its threads are joined before what runs on them goes away.
  fixtures::IoThreads io_{2};
};

}  // namespace vellmor::sitedb_gateway
