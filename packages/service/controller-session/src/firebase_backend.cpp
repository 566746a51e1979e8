/*
 * Implements the link's back end as JSON requests to a single function address, where the "op"
 * field selects the operation. Telemetry, sensor readings, command fetches and completions all
 * pass through one send step, which loads the edge credential and checks it against the device
 * before anything leaves. Readings count as stored only when the reply confirms their exact
 * number. Fetched commands must belong to the polled device, and completing one needs the lease
 * token that came with it.
 */
#include "vellmor/controller_session/firebase_backend.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vellmor/controller_link/backend_http.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::controller_session {

namespace {

using nlohmann::json;
using namespace controller_link;

constexpr std::string_view kFirebaseTarget = "vellmor_controller_link::backend::firebase";

LinkError backend_error(std::string text) {
  LinkError error;
  error.kind = LinkError::Kind::Backend;
  error.text = std::move(text);
  return error;
}

// JSON has no NaN or infinity, so those become null just like a missing value. The key stays in
// the row either way.
json measurement(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

}  // namespace

json reading_row(const ble::SensorReading& r) {
  return json{{"air_temp", measurement(r.air_temp)},     {"battery_level", measurement(r.battery_level)},
              {"bulk_ec", measurement(r.bulk_ec)},       {"cal_ec", measurement(r.cal_ec)},
              {"cal_vwc", measurement(r.cal_vwc)},       {"co2", measurement(r.co2)},
              {"humidity", measurement(r.humidity)},     {"pore_ec", measurement(r.pore_ec)},
              {"raw_ec", measurement(r.raw_ec)},         {"raw_vwc", measurement(r.raw_vwc)},
              {"rssi", measurement(r.rssi)},             {"serial_number", r.serial_number},
              {"snr", measurement(r.snr)},               {"soil_temp", measurement(r.soil_temp)},
              {"soil_vwc", measurement(r.soil_vwc)},     {"source", r.source},
              {"time", format_utc_timestamp(UtcTime{r.time.seconds} + std::chrono::nanoseconds(r.time.nanos))},    {"vpd", measurement(r.vpd)}};
}

FirebaseLinkBackend::FirebaseLinkBackend(FirebaseSettings settings) : settings_(std::move(settings)) {
  // An empty clock function would throw when called, so the system clock fills in. The same clock
  // serves both loading the credential and checking its scope.
  if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
}

ControllerLinkBackend::Task<http::ClientResponse> FirebaseLinkBackend::send(const std::string& device_id,
                                                                           json body) const {
  // Loaded on every request, with no copy kept in this object. The device id is held by reference,
  // so a caller must await the send before that string goes away.
  auto credential = edge::load_edge_credential(settings_.credential_path, settings_.now);
  expected<void, edge::EdgeCredentialError> scope;
  if (credential) scope = edge::check_credential_scope(*credential, device_id, settings_.now);
  // The scope result starts out as success and is only replaced once a credential has loaded. That
  // is why the credential must be tested first, here and when choosing which error to report.
  if (!credential || !scope) {
    const auto& error = credential ? scope.error() : credential.error();
    co_return make_unexpected(
        LinkError::config("edge credential unavailable for device " + device_id + ": " + error.to_string()));
  }
  http::ClientRequest request;
  request.method = "POST";
  request.url = settings_.function_url;
  request.headers.set("authorization", "Bearer " + credential->token);
  request.headers.set("Content-Type", "application/json");
  request.body = body.dump();
  auto sending = backend_request(*settings_.client, std::move(request));
  co_return co_await std::move(sending);
}

ControllerLinkBackend::Task<void> FirebaseLinkBackend::publish_telemetry(const TelemetrySnapshot& snapshot) const {
  json body = {{"device_id", snapshot.device_id}, {"op", "telemetry"}, {"row", build_telemetry_document(snapshot)}};
  auto sending = send(snapshot.device_id, std::move(body));
  auto sent = co_await std::move(sending);
  if (!sent) co_return make_unexpected(sent.error());
  log::debug(kFirebaseTarget, "telemetry published to firebase", {{"device", snapshot.device_id}});
  co_return expected<void, LinkError>{};
}

ControllerLinkBackend::Task<void> FirebaseLinkBackend::publish_sensor_readings(
    const std::string& device_id, const std::vector<ble::SensorReading>& readings) const {
  json rows = json::array();
  for (const auto& r : readings) rows.push_back(reading_row(r));
  // An empty list is sent as well, and the reply must then confirm a count of 0.
  json body = {{"device_id", device_id}, {"op", "sensor_readings"}, {"readings", std::move(rows)}};
  auto sending = send(device_id, std::move(body));
  auto sent = co_await std::move(sending);
  if (!sent) co_return make_unexpected(sent.error());
  json reply;
  try {
    reply = json::parse(sent->body);
  } catch (const json::exception& e) {
    co_return make_unexpected(backend_error(std::string("sensor_readings response was not JSON: ") + e.what()));
  }
  const auto count = reply.is_object() ? reply.find("count") : reply.end();
  // The object test comes first because the iterator means nothing for other JSON types. The count
  // must be a non-negative integer: 3 passes, while -1, 3.0 and "3" are treated as a missing
  // count.
  if (!reply.is_object() || count == reply.end() || !count->is_number_unsigned()) {
    co_return make_unexpected(backend_error("sensor_readings response omitted the confirmed count"));
  }
  const auto confirmed = count->get<std::uint64_t>();
  // Any difference fails the whole publication: 2 confirmed of 3 sent is an error, even though
  // some rows may already be stored.
  if (confirmed != readings.size()) {
    co_return make_unexpected(backend_error(
        fmt::format("sensor_readings partially stored: confirmed {} of {}", confirmed, readings.size())));
  }
  co_return expected<void, LinkError>{};
}

ControllerLinkBackend::Task<std::vector<LeasedCommand>> FirebaseLinkBackend::fetch_commands(
    const std::string& device_id) const {
  auto sending = send(device_id, json{{"device_id", device_id}, {"op", "fetch_commands"}});
  auto sent = co_await std::move(sending);
  if (!sent) co_return make_unexpected(sent.error());
  auto rows = parse_commands_response(sent->body);
  if (!rows) {
    LinkError error;
    error.kind = LinkError::Kind::Http;
    error.text = "error decoding response body: " + rows.error();
    co_return make_unexpected(std::move(error));
  }
  std::vector<LeasedCommand> leased;
  for (auto& row : *rows) {
    // Rows before a foreign one keep their completions; nothing is returned.
    if (row.device_id != device_id) {
      co_return make_unexpected(LinkError::config("backend returned command " + row.id + " for device " +
                                                  row.device_id + " while polling " + device_id));
    }
    // Rows are leased one at a time, so each row's device is checked before that row is processed.
    // The check must precede this move, which empties the row. Results keep the order of the
    // reply.
    std::vector<CommandRow> one{std::move(row)};
    auto leasing = lease_parsed_commands(*this, device_id, std::move(one));
    auto parsed = co_await std::move(leasing);
    if (!parsed) co_return make_unexpected(parsed.error());
    for (auto& command : *parsed) leased.push_back(std::move(command));
  }
  co_return leased;
}

ControllerLinkBackend::Task<void> FirebaseLinkBackend::complete_command(const std::string& device_id,
                                                                       const std::string& command_id,
                                                                       const std::optional<std::string>& lease_token,
                                                                       CommandOutcome outcome) const {
  // Refused before any request is made, because the completion body always carries the token.
  if (!lease_token) {
    co_return make_unexpected(
        LinkError::config("firebase command " + command_id + " for " + device_id + " is missing its lease_token"));
  }
  json body = {{"device_id", device_id},
               {"id", command_id},
               {"lease_token", *lease_token},
               {"op", "complete_command"},
               {"status", std::string(status_word(outcome))}};
  // An ack sends only its result. A nack puts its reason in both "result" and "last_error", while
  // a pending outcome sets "last_error" alone and sends no result, as the command has not ended.
  if (auto* ack = std::get_if<CommandAck>(&outcome)) {
    body["result"] = ack->result;
  } else if (auto* nack = std::get_if<CommandNack>(&outcome)) {
    body["result"] = json{{"error", nack->reason}};
    body["last_error"] = nack->reason;
  } else {
    body["last_error"] = std::get<CommandPending>(outcome).reason;
  }
  auto sending = send(device_id, std::move(body));
  auto sent = co_await std::move(sending);
  // The reply's body is not examined, so a request that succeeds counts as a recorded outcome.
  if (!sent) co_return make_unexpected(sent.error());
  co_return expected<void, LinkError>{};
}

}  // namespace vellmor::controller_session
