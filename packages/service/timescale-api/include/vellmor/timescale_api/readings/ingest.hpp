#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"

// The two routes that store readings: the single insert and the bulk upsert.
namespace vellmor::timescale_api {

struct AppState;

// Rows per bulk statement; a larger request is a statement per 3000 readings, in one transaction.
inline constexpr std::size_t kBulkChunkRows = 3000;

// POST /api/v1/data
boost::asio::awaitable<http::Response> insert_reading(std::shared_ptr<AppState> state, http::Request request);
// POST /api/v1/data/bulk
boost::asio::awaitable<http::Response> bulk_ingest(std::shared_ptr<AppState> state, http::Request request);

}  // namespace vellmor::timescale_api
