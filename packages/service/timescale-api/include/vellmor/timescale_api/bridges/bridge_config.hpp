#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/json/value.hpp"
#include "vellmor/pg/pool.hpp"
#include "vellmor/pg/result.hpp"
#include "vellmor/timescale_api/spine/field_errors.hpp"

// The central configuration of the BACnet and Modbus bridges: one row each in bacnet_config and
// modbus_config, polled by the bridges and edited by the front end.
namespace vellmor::timescale_api {

struct AppState;

// The columns that later bridge versions added to bacnet_config and bacnet_status, added on the
// first request that needs them. Success is kept for the life of the state; a failed attempt is
// not, so the next request tries again. Concurrent callers wait for the attempt in progress.
class BacnetColumns {
 public:
  BacnetColumns();
  ~BacnetColumns();
  BacnetColumns(const BacnetColumns&) = delete;
  BacnetColumns& operator=(const BacnetColumns&) = delete;

  // The failure's display text on error.
  boost::asio::awaitable<expected<void, std::string>> ensure(pg::Pool& pool);
  bool done() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// state.bacnet_columns over the main pool; called before any statement on the BACnet tables.
boost::asio::awaitable<expected<void, std::string>> ensure_bacnet_columns(AppState& state);

// 200 {"success":true}: the reply of every successful bridge configuration or status write.
http::Response success_response();

// One column of a configuration row and the SQL of its value when a PUT creates the row without it.
struct ConfigColumn {
  std::string_view name;
  std::string_view initial;
};

// The PUT statement of a configuration table: it creates row 1 when it is missing (the columns
// not given take their `initial` values) and otherwise sets only the given columns. The given
// columns take the parameters $1, $2, ... in the order of `columns`; updated_at is always NOW().
std::string config_upsert_statement(std::string_view table, std::span<const ConfigColumn> columns,
                                    const std::vector<bool>& given);

// A json or jsonb column of a result as the service's JSON value; NULL gives JSON null.
expected<json::Value, std::string> json_column(const pg::Result& result, int row, int column);

// The entries of a PUT /api/v1/bacnet/config object body, in the order found.
std::vector<FieldError> validate_bacnet_config(const json::Value& body);
// The entries of a PUT /api/v1/modbus/config object body.
std::vector<FieldError> validate_modbus_config(const json::Value& body);

// GET /api/v1/bacnet/config
boost::asio::awaitable<http::Response> get_bacnet_config(std::shared_ptr<AppState> state, http::Request request);
// PUT /api/v1/bacnet/config
boost::asio::awaitable<http::Response> put_bacnet_config(std::shared_ptr<AppState> state, http::Request request);
// GET /api/v1/modbus/config
boost::asio::awaitable<http::Response> get_modbus_config(std::shared_ptr<AppState> state, http::Request request);
// PUT /api/v1/modbus/config
boost::asio::awaitable<http::Response> put_modbus_config(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
