#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::edge_trust {

// Where a socket's frames go, in order: {"type":"open","protocol"}, {"type":"text","data"},
// {"type":"binary","dataBase64"}, {"type":"error","message"}, {"type":"close","code","reason"}.
// False: the page is gone.
using EdgeFrameSink = std::function<bool(nlohmann::json frame)>;

inline constexpr std::size_t edge_socket_message_limit = 64 * 1024 * 1024;

// Deadlines of a socket's opening and closing.
struct EdgeSocketTimeouts {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds tls_handshake{5000};
  std::chrono::milliseconds websocket_handshake{10000};  // the opening and the closing one
};

// edge_ws_open: checks the wss URL (pinned origin) and the protocols, then starts the socket's
// relay on a strand of the caller's executor and answers its identifier at once; the connection,
// the handshake and everything after reach `sink` as frames, the last one always "close".
// Errors: those of resolve_pinned_edge_url, "WebSocket URL is not valid", "WebSocket protocol is
// not valid".
boost::asio::awaitable<expected<std::uint32_t, std::string>> edge_ws_open(
    std::string url, std::optional<std::vector<std::string>> protocols, EdgeFrameSink sink,
    EdgeSocketTimeouts timeouts = {});

// edge_ws_send: queues exactly one of the two for the socket's relay; it never waits. Errors:
// "Send text or binary data", "WebSocket data is not valid", "WebSocket is closed".
expected<void, std::string> edge_ws_send(std::uint32_t id, std::optional<std::string> text,
                                         std::optional<std::string> binary_base64);

// edge_ws_close: queues a close with the code (1000 when none, and in place of any code a page
// may not send: only 1000 and 3000 to 4999 pass) and the reason cut to 123 bytes at a UTF-8
// boundary. An unknown or ended socket is no error.
void edge_ws_close(std::uint32_t id, std::optional<std::int64_t> code, std::optional<std::string> reason);

// The identifiers of the sockets whose relays have not ended.
std::vector<std::uint32_t> open_edge_sockets();

}  // namespace vellmor::edge_trust
