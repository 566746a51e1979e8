/*
 * Relays the page's HTTP requests and websocket traffic to edge_trust. A fetch is one request and
 * one answer. A websocket starts with edge_ws_open, which ties incoming frames to the page's
 * channel and answers an id; edge_ws_send and edge_ws_close then name the socket by that id.
 * Fetching and opening are awaited as tasks, while sending and closing run in place.
 */
#include "edge_relay_commands.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "vellmor/desktop/arguments.hpp"
#include "vellmor/edge_trust/edge_fetch.hpp"
#include "vellmor/edge_trust/edge_socket.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The page's request object; the reader's message for a value of another shape.
expected<edge_trust::EdgeFetchRequest, std::string> fetch_request_of(const json& value) {
  // Checks run in a fixed order (url, method, headers, bodyBase64) and the first failure is the
  // one reported. A partly filled request is dropped with the return, so the caller sees a
  // complete request or an error.
  if (!value.is_object()) return make_unexpected(invalid_type_text(value, "struct EdgeFetchRequest"));
  edge_trust::EdgeFetchRequest request;
  // Each key is paired with the address of the field it fills, so both required strings share the
  // same missing and wrong-type checks.
  for (auto [key, slot] : {std::pair{"url", &request.url}, std::pair{"method", &request.method}}) {
    const auto found = value.find(key);
    if (found == value.end()) return make_unexpected(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return make_unexpected(invalid_type_text(*found, "a string"));
    *slot = found->get<std::string>();
  }
  const auto headers = value.find("headers");
  if (headers == value.end()) return make_unexpected(std::string("missing field `headers`"));
  if (!headers->is_array()) return make_unexpected(invalid_type_text(*headers, "a sequence"));
  // Headers come as pairs, not as an object, so order and repeated names survive. ["Accept",
  // "text/html"] is taken; ["Accept"] fails the size check and refuses the whole request. The size
  // is tested before pair[0] and pair[1] are read.
  for (const auto& pair : *headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return make_unexpected(invalid_type_text(pair, "a tuple of size 2"));
    }
    request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  // An absent body and a null one both leave body_base64 unset, while an empty string still sets
  // it. The text is not decoded here.
  if (const auto body = value.find("bodyBase64"); body != value.end() && !body->is_null()) {
    if (!body->is_string()) return make_unexpected(invalid_type_text(*body, "a string"));
    request.body_base64 = body->get<std::string>();
  }
  return request;
}

asio::awaitable<CommandAnswer> edge_fetch(const DesktopApp&, CommandCall& call) {
  ArgumentReader args(call);
  auto value = args.value("request");
  if (!value) co_return make_unexpected(value.error());
  auto request = fetch_request_of(*value);
  if (!request) co_return make_unexpected(args.refusal("request", request.error()));
  auto answer = co_await edge_trust::edge_fetch(std::move(*request));
  if (!answer) co_return make_unexpected(std::move(answer.error()));
  co_return answer->to_json();
}

asio::awaitable<CommandAnswer> edge_ws_open(const DesktopApp&, CommandCall& call) {
  ArgumentReader args(call);
  auto url = args.text("url");
  if (!url) co_return make_unexpected(url.error());
  auto protocols = args.optional_text_list("protocols");
  if (!protocols) co_return make_unexpected(protocols.error());
  // The channel travels beside the JSON arguments, so it is looked up in call.channels and not
  // through the reader.
  const auto channel = call.channels.find("onEvent");
  if (channel == call.channels.end()) co_return make_unexpected(args.refusal("onEvent", "expected a channel"));
  // Captures its own copy of the channel handle, not the call or the iterator, because frames can
  // arrive after this command has answered and the call is gone.
  auto sink = [page = channel->second](json frame) { return page->send(std::move(frame)); };
  auto id = co_await edge_trust::edge_ws_open(std::move(*url), std::move(*protocols), std::move(sink));
  if (!id) co_return make_unexpected(std::move(id.error()));
  // The decimal digits are already valid JSON, so id 7 is answered as the number 7.
  co_return std::to_string(*id);
}

CommandAnswer edge_ws_send(const DesktopApp&, const CommandCall& call) {
  ArgumentReader args(call);
  auto id = args.u32("id");
  if (!id) return make_unexpected(id.error());
  auto text = args.optional_text("text");
  if (!text) return make_unexpected(text.error());
  auto binary = args.optional_text("binaryBase64");
  if (!binary) return make_unexpected(binary.error());
  // Both forms are read as optional and handed over together; choosing between text and binary is
  // left to edge_trust.
  if (auto sent = edge_trust::edge_ws_send(*id, std::move(*text), std::move(*binary)); !sent) {
    return make_unexpected(std::move(sent.error()));
  }
  return std::string("null");
}

CommandAnswer edge_ws_close(const DesktopApp&, const CommandCall& call) {
  ArgumentReader args(call);
  auto id = args.u32("id");
  if (!id) return make_unexpected(id.error());
  std::optional<std::int64_t> code;
  // A missing or null code leaves `code` empty, but a present one of the wrong type is refused.
  // The contains test must come before the index: on a const json object, [] requires the key to
  // exist.
  if (call.args.is_object() && call.args.contains("code") && !call.args["code"].is_null()) {
    auto given = args.integer("code");
    if (!given) return make_unexpected(given.error());
    code = *given;
  }
  auto reason = args.optional_text("reason");
  if (!reason) return make_unexpected(reason.error());
  // No outcome is checked here, so once the arguments are valid the page gets null.
  edge_trust::edge_ws_close(*id, code, std::move(*reason));
  return std::string("null");
}

constexpr std::array edge_relay_entries = {
    task_command("edge_fetch", edge_fetch),
    task_command("edge_ws_open", edge_ws_open),
    in_place_command("edge_ws_send", edge_ws_send),
    in_place_command("edge_ws_close", edge_ws_close),
};

}  // namespace

std::span<const CommandEntry> edge_relay_commands() { return edge_relay_entries; }

}  // namespace vellmor::desktop
