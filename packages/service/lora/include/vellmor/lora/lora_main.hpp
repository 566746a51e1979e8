#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vellmor/log/logger.hpp"

namespace vellmor::lora {

inline constexpr std::string_view kSensorTopic = "application/+/device/+/event/up";
// MQTT_URL, else "mqtt://" + MQTT_HOST + ":" + MQTT_PORT with their defaults.
std::string broker_url_from_env();

// The standard log-filter variable when it is set and all of it parses, else LOG_LEVEL
// (default "info") read leniently; JSON lines on standard output, never coloured.
log::Options log_options_from_env();

// The program: mode from the first argument ("healthcheck", "kyz-ingest", anything else the
// sensor consumer), settings from the environment; returns the exit status.
int lora_main(int argc, const char* const* argv);

}  // namespace vellmor::lora
