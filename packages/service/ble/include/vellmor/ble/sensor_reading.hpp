#pragma once

#include "vellmor/protocol/sensor_reading.hpp"

namespace vellmor::ble {

// One measurement of one sensor at one instant, as a downloaded log holds it: the same record
// that every program posts to the time-series API.
using SensorReading = protocol::SensorReading;
using protocol::ReadingTime;

}  // namespace vellmor::ble
