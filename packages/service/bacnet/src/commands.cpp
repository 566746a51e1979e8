/*
 * Delivers BACnet output writes to the command API as HTTP POST requests. The worker takes one
 * command at a time from the queue, builds its JSON body, sends it and answers the command with
 * success or a reason. A success status alone is not enough, since the reply body must also
 * confirm the command. The worker ends when the queue gives no more commands, or at once if the
 * HTTP client cannot be built.
 */
#include "vellmor/bacnet/commands.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/bridge_core/reporting_policy.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/log/redact.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kCommandsTarget = "vellmor_bacnet::commands";

// Returns the text quoted and escaped, ready to be placed in a hand-built body: `a"b` becomes
// `"a\"b"`.
std::string json_string(std::string_view text) {
  // Names come from configuration the API also stores; a stray byte must not end the command.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The shortest text that reads back as the same float; whole numbers keep a ".0".
std::string float_text(float value) {
  // JSON has no infinity or NaN, so these become `null`. For finite values, 50 gives "50" and then
  // "50.0", 0.1f stays "0.1", and 1e10f gives "1e+10", which already reads as a floating-point
  // number and gets no suffix.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Level leaves the switch and shares the final return, so every path returns a name and the switch
// needs no default case.
std::string_view command_type(OutputCommandKind kind) {
  switch (kind) {
    case OutputCommandKind::On:
      return "output_on";
    case OutputCommandKind::Off:
      return "output_off";
    case OutputCommandKind::Level:
      break;
  }
  return "output_level";
}

// The top-level member, else the member of `data`.
const nlohmann::json* member_or_data(const nlohmann::json& body, const char* name) {
  if (const auto it = body.find(name); it != body.end()) return &*it;
  if (const auto data = body.find("data"); data != body.end() && data->is_object()) {
    if (const auto it = data->find(name); it != data->end()) return &*it;
  }
  return nullptr;
}

// A command may come without a reply callback; its outcome is then dropped.
void answer(WritePropertyCommand& command, CommandOutcome outcome) {
  if (command.reply) command.reply(std::move(outcome));
}

}  // namespace

std::string command_endpoint_url(std::string_view endpoint_url) { return bridge_core::reporting_base_url(endpoint_url); }

std::string command_request_body(const WritePropertyCommand& command, std::string_view source) {
  // The payload carries a value only for a level: channel 2 at level 50 gives
  // `{"ch":2,"value":50.0}`, while on and off give `{"ch":2}`. The level sent to the device and
  // the value in the `bacnet` part are separate fields of the command. Doubled braces in the
  // format strings print as single ones.
  std::string payload = fmt::format(R"({{"ch":{})", command.channel);
  if (command.kind == OutputCommandKind::Level) payload += fmt::format(R"(,"value":{})", float_text(command.level));
  payload += '}';
  return fmt::format(
      R"({{"device_id":{},"source":{},"command":{{"type":"{}","payload":{}}},"bacnet":{{"object_type":{},"instance":{},"value":{}}}}})",
      json_string(command.kyz_device_id), json_string(source), command_type(command.kind), payload,
      command.object_type, command.instance, float_text(command.value));
}

// Returns nothing when the command was accepted, else the text for the client. An explicit refusal
// is looked for before a missing field, so the most telling reason wins:
// `{"accepted":false,"reason":"busy"}` reports "busy" and not the missing `success`. Parsing runs
// without exceptions, so bad JSON is an ordinary rejection.
std::optional<std::string> command_reply_rejection(std::string_view text) {
  const auto body = nlohmann::json::parse(text, nullptr, false);
  // Only an answer that says both success and accepted means the command was queued; a 2xx
  // without them may come from anything in between (a proxy, a login page).
  if (body.is_discarded() || !body.is_object()) return std::string("command endpoint reply is not a JSON object");
  const auto success = body.find("success");
  if (success != body.end() && success->is_boolean() && !success->get<bool>()) {
    const auto error = body.find("error");
    if (error != body.end() && error->is_string()) return error->get<std::string>();
    return std::string("command endpoint returned success=false");
  }
  const nlohmann::json* accepted = nullptr;
  // A boolean at the top level wins over one inside `data`. A value of another type is passed
  // over, so the text "true" does not count as acceptance.
  if (const auto it = body.find("accepted"); it != body.end() && it->is_boolean()) {
    accepted = &*it;
  } else if (const auto data = body.find("data"); data != body.end() && data->is_object()) {
    if (const auto inner = data->find("accepted"); inner != data->end() && inner->is_boolean()) accepted = &*inner;
  }
  if (accepted != nullptr && !accepted->get<bool>()) {
    const auto* reason = member_or_data(body, "reason");
    const auto* detail = member_or_data(body, "detail");
    const std::string reason_text = reason != nullptr && reason->is_string() ? reason->get<std::string>() : "rejected";
    if (detail != nullptr && detail->is_string()) {
      return fmt::format("command endpoint rejected command: {} ({})", reason_text, detail->get<std::string>());
    }
    return fmt::format("command endpoint rejected command: {}", reason_text);
  }
  // Reached only when nothing said no. For example, `{"success":true}` passes this line and fails
  // the next, because acceptance must be stated.
  if (success == body.end() || !success->is_boolean()) return std::string("command endpoint reply lacks success=true");
  if (accepted == nullptr) return std::string("command endpoint reply lacks accepted=true");
  return std::nullopt;
}

boost::asio::awaitable<void> run_command_worker(CommandConfig config, std::shared_ptr<CommandQueue> queue,
                                                CommandWorkerOptions options) {
  http::ClientOptions client_options;
  const std::chrono::milliseconds limit = std::chrono::seconds(config.timeout_secs);
  client_options.request_timeout = limit;
  // Connecting may not take longer than the whole request: with a limit of 3 s, a connect timeout
  // of 10 s is cut to 3 s.
  client_options.connect_timeout = std::min(options.connect_timeout, limit);
  // The key must not follow a redirect to another host.
  client_options.follow_redirects = false;
  client_options.workers = 1;
  auto client = http::HttpClient::create(std::move(client_options));
  if (!client) {
    log::error(kCommandsTarget, fmt::format("failed to build BACnet command HTTP client: {}", client.error().to_string()));
    // Nothing will pop from this queue any more, so it is closed rather than left to collect
    // commands that no one answers.
    queue->close();
    co_return;
  }
  const std::string url = command_endpoint_url(config.endpoint_url);
  // The configured URL may contain a user name and password, so they are removed before it is
  // logged.
  log::info(kCommandsTarget, fmt::format("BACnet WriteProperty commands enqueue to {}", log::redact_url_userinfo(url)));

  // The next command is taken only after this one is answered. This keeps the order of writes, so
  // an "off" cannot overtake an earlier "on", but a slow endpoint delays all that wait behind it.
  // Each path through the loop body answers the command once; a new early `continue` must do so
  // too.
  while (auto command = co_await queue->pop()) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.set("content-type", "application/json");
    if (!config.api_key.empty()) request.headers.set("x-api-key", config.api_key);
    request.body = command_request_body(*command, config.source);
    auto reply = co_await client->request(std::move(request));
    const std::string& device = command->kyz_device_id;
    const std::uint64_t channel = command->channel;
    if (!reply) {
      log::warn(kCommandsTarget, "BACnet command endpoint request failed",
                {{"device", device}, {"channel", channel}, {"error", reply.error().to_string()}});
      answer(*command, CommandOutcome{false, reply.error().to_string()});
      continue;
    }
    if (!bridge_core::success_status(reply->status)) {
      log::warn(kCommandsTarget, "BACnet command endpoint rejected command",
                {{"device", device}, {"channel", channel}, {"status", std::uint64_t{reply->status}}, {"body", reply->body}});
      answer(*command, CommandOutcome{false, fmt::format("command endpoint returned {}: {}",
                                                         bridge_core::status_line(reply->status), reply->body)});
      continue;
    }
    // The HTTP status was a success, but the body may still refuse the command or be something
    // other than an API reply.
    if (auto rejection = command_reply_rejection(reply->body)) {
      log::warn(kCommandsTarget, "BACnet command endpoint returned an application-level rejection",
                {{"device", device}, {"channel", channel}, {"body", reply->body}});
      answer(*command, CommandOutcome{false, std::move(*rejection)});
      continue;
    }
    log::info(kCommandsTarget, "queued BACnet WriteProperty Kyz command",
              {{"device", device},
               {"channel", channel},
               {"object_type", std::uint64_t{command->object_type}},
               {"instance", std::uint64_t{command->instance}}});
    // Success means that the endpoint took the command into its queue, not that the output has
    // already changed.
    answer(*command, CommandOutcome{true, {}});
  }
}

}  // namespace vellmor::bacnet
