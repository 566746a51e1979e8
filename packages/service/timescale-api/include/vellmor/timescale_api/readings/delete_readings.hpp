#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"
#include "vellmor/pg/error.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/pg/pool.hpp"

namespace vellmor::timescale_api {

struct AppState;

// Runs one statement on a pooled connection, outside any transaction; the affected row count.
boost::asio::awaitable<expected<std::uint64_t, pg::Error>> execute_statement(pg::Pool& pool, std::string sql,
                                                                            pg::Params params);

// DELETE /api/v1/data
boost::asio::awaitable<http::Response> delete_readings(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
