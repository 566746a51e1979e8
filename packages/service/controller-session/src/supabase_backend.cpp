/*
 * Connects Controller links to Supabase over its REST interface: it stores telemetry, claims
 * commands under a lease and records how they ended. Sensor readings take another path, through an
 * upload function supplied in the settings. Requests go through one helper that adds the key and
 * headers, and failures come back as error values. A command must be fetched before it is
 * completed, because completion needs the lease token.
 */
#include "vellmor/controller_session/supabase_backend.hpp"

#include <fmt/format.h>

#include "vellmor/controller_link/backend_http.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::controller_session {

namespace {

using nlohmann::json;

constexpr std::string_view kSupabaseTarget = "vellmor_controller_link::backend::supabase";
// Sent with each claim as the length of the lease; a completion that comes too late for it is
// refused below.
constexpr int kLeaseSeconds = 60;

LinkError link_error(LinkError::Kind kind, std::string text) {
  LinkError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

}  // namespace

SupabaseLinkBackend::SupabaseLinkBackend(SupabaseSettings settings) : settings_(std::move(settings)) {}

// Strings are taken by value because callers store the task and await it in a later statement,
// when the temporaries they passed are already gone. An empty `query` or `prefer` leaves that part
// out of the request.
controller_link::ControllerLinkBackend::Task<http::ClientResponse> SupabaseLinkBackend::post(
    std::string path, std::string query, std::string prefer, std::string body, std::string method) const {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = settings_.rest_url + "/rest/v1/" + path + (query.empty() ? "" : "?" + query);
  controller_link::add_supabase_auth(request, settings_.service_key);
  if (!prefer.empty()) request.headers.set("Prefer", prefer);
  request.headers.set("Content-Type", "application/json");
  // Every body the link sends has its keys sorted: nlohmann's objects keep them so.
  request.body = std::move(body);
  auto sending = controller_link::backend_request(*settings_.client, std::move(request));
  co_return co_await std::move(sending);
}

controller_link::ControllerLinkBackend::Task<void> SupabaseLinkBackend::publish_telemetry(
    const TelemetrySnapshot& snapshot) const {
  // A row that matches an existing one in all four columns is ignored and not reported as an
  // error, so sending the same snapshot twice stores it once. The commas between the columns are
  // percent-encoded as %2C.
  auto inserting =
      post(settings_.telemetry_table, "on_conflict=device_id%2Ctransport%2Cseq%2Clora_session_id",
           "return=minimal,resolution=ignore-duplicates", controller_link::telemetry_document_text(snapshot));
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return make_unexpected(inserted.error());
  log::debug(kSupabaseTarget, "telemetry published", {{"device", snapshot.device_id}, {"table", settings_.telemetry_table}});

  const std::string now = controller_link::format_utc_timestamp(settings_.clock());
  const json seen = {{"last_seen", now}, {"wired_link_seen_at", now}};
  // Only the row of this device is patched. The filter value is percent-encoded so that characters
  // such as & in an id cannot change the query.
  auto patching = post("kyz_devices", "device_id=" + controller_link::percent_encode("eq." + snapshot.device_id),
                       "return=minimal", seen.dump(), "PATCH");
  auto patched = co_await std::move(patching);
  // The telemetry is already stored by now, so a failed heartbeat is logged and the publish still
  // succeeds.
  if (!patched) {
    log::warn(kSupabaseTarget, "wired-link heartbeat failed",
              {{"device", snapshot.device_id}, {"error", patched.error().to_string()}});
  }
  co_return expected<void, LinkError>{};
}

controller_link::ControllerLinkBackend::Task<void> SupabaseLinkBackend::publish_sensor_readings(
    const std::string&, const std::vector<ble::SensorReading>& readings) const {
  // The upload function is optional in the settings; without it the call fails here before
  // anything is started.
  if (!settings_.readings) co_return make_unexpected(link_error(LinkError::Kind::Backend, "timescale-api write failed: no readings writer"));
  auto uploading = settings_.readings(readings);
  // The result has two layers: the outer one is empty when the deadline passed, and the inner one
  // holds the upload's own success or error.
  auto uploaded = co_await runtime::with_timeout(std::move(uploading), settings_.readings_deadline);
  if (!uploaded) {
    LinkError error;
    error.kind = LinkError::Kind::Timeout;
    error.timeout_ms = static_cast<std::uint64_t>(settings_.readings_deadline.count());
    co_return make_unexpected(std::move(error));
  }
  if (!*uploaded) {
    co_return make_unexpected(link_error(LinkError::Kind::Backend, "timescale-api write failed: " + uploaded->error()));
  }
  co_return expected<void, LinkError>{};
}

controller_link::ControllerLinkBackend::Task<std::vector<LeasedCommand>> SupabaseLinkBackend::fetch_commands(
    const std::string& device_id) const {
  // The claim is a database call that both picks a command and leases it to this device.
  const json claim = {{"p_device_id", device_id}, {"p_lease_seconds", kLeaseSeconds}};
  auto claiming = post("rpc/kyz_claim_wired_command", "", "", claim.dump());
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return make_unexpected(claimed.error());
  // The answer of nearly every poll, no command waiting: nothing to read.
  if (claimed->body == "[]") co_return std::vector<LeasedCommand>{};
  // The reply is an array of rows: read as the one-element form of a commands reply.
  auto rows = controller_link::parse_commands_response("[" + claimed->body + "]");
  if (!rows) co_return make_unexpected(link_error(LinkError::Kind::Http, "error decoding response body: " + rows.error()));
  // At most one command is claimed per call. This check and the device check below come before the
  // leasing step, so an unexpected reply hands out no command at all, not even the rows that
  // match.
  if (rows->size() > 1) {
    co_return make_unexpected(
        LinkError::config(fmt::format("kyz_claim_wired_command returned {} rows; expected at most one", rows->size())));
  }
  for (const auto& row : *rows) {
    if (row.device_id != device_id) {
      co_return make_unexpected(LinkError::config(
          fmt::format("backend returned command {} for device {} while polling {}", row.id, row.device_id, device_id)));
    }
  }
  // Receives this back end as well as the rows, so it must outlive the awaited task.
  auto leasing = controller_link::lease_parsed_commands(*this, device_id, std::move(*rows));
  co_return co_await std::move(leasing);
}

controller_link::ControllerLinkBackend::Task<void> SupabaseLinkBackend::complete_command(
    const std::string& device_id, const std::string& command_id, const std::optional<std::string>& lease_token,
    CommandOutcome outcome) const {
  // The token is optional in the shared interface but required here, so a missing one is refused
  // before any request is sent.
  if (!lease_token) {
    co_return make_unexpected(
        LinkError::config(fmt::format("Supabase command {} is missing its required lease token", command_id)));
  }
  // Both begin as null and at most one is filled: an ack sets the result, while a nack or a
  // pending outcome sets the error text. Both keys are sent either way.
  json result = nullptr;
  json last_error = nullptr;
  if (auto* ack = std::get_if<controller_link::CommandAck>(&outcome)) {
    result = ack->result;
  } else if (auto* nack = std::get_if<controller_link::CommandNack>(&outcome)) {
    last_error = nack->reason;
  } else {
    last_error = std::get<controller_link::CommandPending>(outcome).reason;
  }
  const json body = {{"p_device_id", device_id},  {"p_id", command_id},      {"p_last_error", last_error},
                     {"p_lease_token", *lease_token}, {"p_result", result},
                     {"p_status", std::string(controller_link::status_word(outcome))}};
  auto completing = post("rpc/kyz_complete_wired_command", "", "", body.dump());
  auto completed = co_await std::move(completing);
  if (!completed) co_return make_unexpected(completed.error());
  // Parsing with exceptions turned off gives a discarded value for malformed text, which is not an
  // array and so falls into the error below.
  const json rows = json::parse(completed->body, nullptr, false);
  if (!rows.is_array()) co_return make_unexpected(link_error(LinkError::Kind::Http, "error decoding response body: expected an array of rows"));
  std::vector<std::string> statuses;
  for (const auto& row : rows) {
    auto status = controller_link::parse_completion_row(row.dump());
    if (!status) co_return make_unexpected(link_error(LinkError::Kind::Http, "error decoding response body: " + status.error()));
    statuses.push_back(std::move(*status));
  }
  // An empty array is a well-formed reply that means no row was updated, so it is reported as a
  // lost lease and not as a decoding error.
  if (statuses.empty()) {
    co_return make_unexpected(LinkError::config(
        fmt::format("command {} completion was rejected because its lease is stale or expired", command_id)));
  }
  // One command must match exactly one row. This is found only after the server has answered, so
  // the error does not undo what was recorded there.
  if (statuses.size() > 1) {
    co_return make_unexpected(
        LinkError::config(fmt::format("kyz_complete_wired_command returned {} rows; expected one", statuses.size())));
  }
  log::debug(kSupabaseTarget, "command completion recorded",
             {{"device", device_id}, {"command", command_id}, {"status", statuses.front()}});
  co_return expected<void, LinkError>{};
}

}  // namespace vellmor::controller_session
