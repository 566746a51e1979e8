#pragma once

#include "vellmor/protocol/sensor_reading.hpp"

namespace vellmor::lora {

// The row of the time-series API's bulk body is the system's one reading record.
using ReadingTime = protocol::ReadingTime;
using BulkReading = protocol::SensorReading;
using protocol::bulk_body_json;
using protocol::format_reading_time;
using protocol::parse_reading_time;

}  // namespace vellmor::lora
