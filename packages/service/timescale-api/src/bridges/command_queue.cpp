/*
 * Checks a controller command and inserts it into kyz_command_queue with status pending. The
 * handler runs in fixed steps, each of which can end the request: read_controller_command, a check
 * that both tables exist, a look-up of the device's channel, and the insert. Field errors are
 * answered together and missing tables with 503. An unknown or unconfigured channel gets a 200
 * that says the command was not accepted. Database errors are logged with the name of their step,
 * while the client sees one fixed text.
 */
#include "vellmor/timescale_api/bridges/command_queue.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "vellmor/json/stringify.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/pg/params.hpp"
#include "vellmor/timescale_api/spine/app_error.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"
#include "vellmor/timescale_api/spine/body_layer.hpp"
#include "vellmor/timescale_api/spine/reply.hpp"

namespace vellmor::timescale_api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kCommandQueueTarget = "vellmor_timescale_api::app";

// to_regclass gives NULL for a missing table instead of an error, so the query returns one row
// either way and the handler tests its two columns.
constexpr std::string_view kSchemaCheck =
    "SELECT to_regclass('public.kyz_command_queue')::text queue_table,"
    "to_regclass('public.kyz_channels')::text channel_table";
constexpr std::string_view kChannelLookup =
    "SELECT device_type::text AS device_type FROM public.kyz_channels WHERE device_id=$1 AND ch=$2 LIMIT 1";
// The id is cast to text so that it can be read as a string whatever its column type is.
constexpr std::string_view kEnqueue =
    "INSERT INTO public.kyz_command_queue (device_id,command,source,status) VALUES ($1,$2,$3,'pending') "
    "RETURNING id::text AS id";

constexpr std::string_view kSchemaMissing = "kyz_command_queue schema is not installed for this API database";
constexpr std::string_view kEnqueueFailed = "Failed to enqueue command";

// The first entry is also the default for a body without a source, so reordering this list changes
// that default.
constexpr std::array<std::string_view, 3> kSources = {"lora", "ble", "rs485"};
constexpr std::array<std::string_view, 3> kCommandTypes = {"output_on", "output_off", "output_level"};

bool is_one_of(const json::Value* value, std::span<const std::string_view> texts) {
  if (value == nullptr || !value->is_string()) return false;
  for (const auto text : texts) {
    if (value->as_string() == text) return true;
  }
  return false;
}

// Only a JSON number counts: a text or a boolean that would convert to one is refused, so the
// consumer never meets a channel or a level in another form.
std::optional<double> finite_command_number(const json::Value* value) {
  if (value == nullptr || !value->is_number() || !std::isfinite(value->as_number().value)) return std::nullopt;
  return value->as_number().value;
}

// The full error text goes to the log only. The step tells apart failures that share a message,
// such as the channel look-up and the insert.
http::Response enqueue_failed(std::string_view message, std::string_view step, pg::Error error) {
  const std::string text = db_error_text(AppError(std::move(error)));
  log::error(kCommandQueueTarget, message, {{"step", step}, {"error", text}});
  return error_response(500, kEnqueueFailed);
}

// The request itself succeeded but nothing was queued, so a caller has to look at accepted and not
// just at the 200 status or at success.
http::Response capability_mismatch() {
  json::Value reply = json::Value::object();
  reply.set("success", true);
  reply.set("accepted", false);
  reply.set("reason", "CAPABILITY_MISMATCH");
  return json_response(200, reply);
}

}  // namespace

// Gathers the errors of independent fields in one go. The payload is examined only under a valid
// command type, because the type decides which payload fields are needed.
expected<ControllerCommand, std::vector<FieldError>> read_controller_command(const json::Value& body) {
  std::vector<FieldError> errors;

  const json::Value* device_id = body.find("device_id");
  // Trimming serves the emptiness test alone; the id is kept with any surrounding white space and
  // is looked up in that form.
  if (device_id == nullptr || !device_id->is_string() ||
      json::trim_unicode_white_space(device_id->as_string()).empty()) {
    errors.push_back({"device_id", "must be a non-empty string"});
  }

  const json::Value* source = body.find("source");
  // An absent source is allowed, but an explicit null is not, as is_one_of accepts only strings.
  if (source != nullptr && !is_one_of(source, kSources)) {
    errors.push_back({"source", "must be lora, ble, or rs485"});
  }

  const json::Value* command = body.find("command");
  const json::Value* type = command != nullptr ? command->find("type") : nullptr;
  const bool type_ok = is_one_of(type, kCommandTypes);
  if (!type_ok) errors.push_back({"command.type", "must be output_on, output_off, or output_level"});

  const json::Value* payload = command != nullptr ? command->find("payload") : nullptr;
  std::optional<double> channel;
  if (type_ok) {
    channel = finite_command_number(payload != nullptr ? payload->find("ch") : nullptr);
    // 2.0 passes, while 2.5, -1 and 4 are cleared. Clearing the value lets a missing, mistyped or
    // out-of-range channel share the one error below.
    if (channel && (std::trunc(*channel) != *channel || *channel < 0 || *channel > 3)) channel.reset();
    if (!channel) errors.push_back({"command.payload.ch", "must be an integer in range 0-3"});
  }

  // type may be a null pointer; type_ok has to be tested first. Unlike the channel, a level may
  // have a fraction, so 12.5 is accepted.
  const bool level = type_ok && type->as_string() == "output_level";
  if (level) {
    std::optional<double> value = finite_command_number(payload != nullptr ? payload->find("value") : nullptr);
    if (value && (*value < 0 || *value > 100)) value.reset();
    if (!value) errors.push_back({"command.payload.value", "must be a number in range 0-100"});
  }

  // With no errors, device_id and command are known to be non-null and channel to hold a value.
  // The dereferences below depend on this return.
  if (!errors.empty()) return make_unexpected(std::move(errors));

  ControllerCommand checked;
  checked.device_id = device_id->as_string();
  checked.source = source != nullptr ? source->as_string() : std::string(kSources[0]);
  // The whole command object is taken over, including keys that were not checked above.
  checked.command = *command;
  checked.channel = static_cast<std::int32_t>(*channel);
  return checked;
}

awaitable<http::Response> enqueue_controller_command(std::shared_ptr<AppState> state, http::Request request) {
  auto checked = read_controller_command(take_parsed_json(request));
  if (!checked) co_return field_errors_response(checked.error());

  // Without a controller database the queue may live in the readings database itself.
  pg::Pool& database = state->controller_pool ? *state->controller_pool : state->pool;

  auto schema = co_await database.query(std::string(kSchemaCheck));
  if (!schema) {
    co_return enqueue_failed("controller schema availability check failed", "schema check", std::move(schema.error()));
  }
  // Both tables are needed: the look-up reads the channels and the insert writes the queue.
  if (schema->is_null(0, 0) || schema->is_null(0, 1)) co_return error_response(503, kSchemaMissing);

  // A text column cannot hold a NUL, so no channel row can match such an id (and the server
  // would refuse the parameter rather than find nothing).
  if (checked->device_id.find('\0') != std::string::npos) co_return capability_mismatch();

  pg::Params lookup;
  lookup.text(checked->device_id).int4(checked->channel);
  auto channel = co_await database.query(std::string(kChannelLookup), std::move(lookup));
  if (!channel) {
    co_return enqueue_failed("controller command enqueue failed", "channel lookup", std::move(channel.error()));
  }
  if (channel->row_count() == 0) co_return capability_mismatch();
  auto device_type = channel->get<std::string>(0, 0);
  if (!device_type) {
    co_return enqueue_failed("controller command enqueue failed", "channel lookup", std::move(device_type.error()));
  }
  // A channel row alone is not enough: one marked unconfigured is answered like a channel that
  // does not exist.
  if (*device_type == "unconfigured") co_return capability_mismatch();

  // Rendered from the numbers' values (2.0 and 5e1 go in as 2 and 50), the form that was checked.
  pg::Params row;
  row.text(checked->device_id).jsonb(json::json_stringify(checked->command)).text(checked->source);
  auto inserted = co_await database.query(std::string(kEnqueue), std::move(row));
  // A statement that succeeds without exactly one row is turned into an error, so that it takes
  // the same failure branch as a failed query.
  if (inserted && inserted->row_count() != 1) {
    inserted = make_unexpected(pg::Error::make(pg::ErrorKind::Protocol, "the insert returned no row"));
  }
  if (!inserted) {
    co_return enqueue_failed("controller command enqueue failed", "insert", std::move(inserted.error()));
  }
  auto id = inserted->get_optional<std::string>(0, 0);
  if (!id) co_return enqueue_failed("controller command enqueue failed", "insert", std::move(id.error()));

  json::Value reply = json::Value::object();
  reply.set("success", true);
  reply.set("accepted", true);
  // A NULL id is reported as a null queue_id and not as a failure.
  reply.set("queue_id", *id ? json::Value(std::move(**id)) : json::Value());
  co_return json_response(200, reply);
}

}  // namespace vellmor::timescale_api
