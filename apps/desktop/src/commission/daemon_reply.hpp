#pragma once

// What the commands that call the Edge daemon share: their HTTP client, how a reply's fields are
// read and named when they do not fit, and how the daemon's address and status are shown.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vellmor/ble/lora_config.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"

namespace vellmor::desktop {

// Replies are read up to this size; a longer error page is cut there.
inline constexpr std::size_t daemon_reply_cap = 64 * 1024;

// One client for a run's daemon requests: the given time-outs, no redirects, the reply cap.
expected<http::HttpClient, http::ClientError> daemon_client(std::chrono::milliseconds connect_timeout,
                                                            std::chrono::milliseconds request_timeout);

// The reader's words, as "missing field `dev_eui`" or "invalid type: integer `1`, expected a string".
using ReplyField = expected<const nlohmann::json*, std::string>;
// The member `key`; null when it is absent and not required.
ReplyField reply_field(const nlohmann::json& body, const char* key, bool required);
expected<void, std::string> read_reply_text(const nlohmann::json& body, const char* key, std::string& out);
// An absent optional flag leaves `out` as it was.
expected<void, std::string> read_reply_flag(const nlohmann::json& body, const char* key, bool required, bool& out);

// The non-empty text of the member "error" when the body is a JSON object holding one.
std::optional<std::string> reply_error_member(std::string_view body);

// "500 Internal Server Error"; just the code when it has no standard phrase.
std::string status_with_reason(unsigned status);

// The base URL as a sentence may show it: without any user-info.
std::string shown_url(std::string url);

// The system JoinEUI as bytes.
ble::Eui system_join_eui();

}  // namespace vellmor::desktop
