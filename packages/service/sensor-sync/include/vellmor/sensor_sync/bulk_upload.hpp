#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/sensor_reading.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::sensor_sync {

using ble::SensorReading;

// The HTTP client pinned to an Edge Server's certificate for an origin: none when no pin is
// stored for it; an error (never a silent fall-back to the system's trust) when the pin store
// cannot be read.
using PinnedClientSource =
    std::function<expected<std::shared_ptr<http::HttpClient>, std::string>(const std::string& origin)>;

struct UploadTarget {
  enum class Kind : std::uint8_t { Edge, Cloud };
  Kind kind = Kind::Edge;
  std::string url;           // Edge: the time-series API's base URL; cloud: the function's address
  std::string access_token;  // sent as a bearer token when not blank
  std::string api_key;       // Edge only: sent as x-api-key when not empty (the daemon's writer)
  PinnedClientSource pinned_client;  // Edge only; unset: no pins (an https Edge then fails)
};

struct UploadLimits {
  std::size_t batch = 1000;
  std::chrono::milliseconds edge_bound{30'000};  // all batches together
  std::chrono::milliseconds cloud_timeout{60'000};
};

// Posts the readings and returns how many the target confirmed: a partial confirmation of a
// batch is an error, and an Edge upload counts only the rows the store keeps apart (readings
// sharing a serial number and a time replace each other there). Edge: batches of the bulk
// route, each confirmed by its count, over the origin's pinned client; an https Edge target
// without one fails with "This Edge has no trusted certificate" before any request. Cloud: one
// document of points keyed by age.
boost::asio::awaitable<expected<std::uint64_t, std::string>> post_bulk_readings(const UploadTarget& target,
                                                                                const std::vector<SensorReading>& readings,
                                                                                std::uint32_t serial_number,
                                                                                UploadLimits limits = {});

// The readings the store keeps apart: one row per serial number and time (to the millisecond,
// the precision at which the time-series API reads times).
std::size_t distinct_stored_rows(const std::vector<SensorReading>& readings);

// One cloud point per reading whose whole-second age is new; the others are counted as dropped.
// Keys in byte order.
std::vector<std::string> build_cloud_upload_rows(const std::vector<SensorReading>& readings,
                                                 std::chrono::sys_time<std::chrono::nanoseconds> reference,
                                                 std::set<std::int64_t>& used_buckets, std::size_t& dropped);

}  // namespace vellmor::sensor_sync
