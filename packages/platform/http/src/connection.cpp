/*
 * Turns the service's callbacks into replies without letting their exceptions escape, and checks
 * or formats text that goes on the wire. For each request the HTTP/1 connection runs check_head
 * before call_handler, so a refused request never reaches the handler. A check that throws falls
 * back on error_reply, which in turn falls back on a bare status. The only state kept between
 * calls is the date cache, one per thread.
 */
#include "connection.hpp"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"

namespace vellmor::http::detail {

boost::asio::awaitable<Response> call_handler(const Handler& handler, Request request) {
  try {
    // Awaiting inside the try is what catches exceptions thrown while the handler's coroutine
    // runs; handing back its awaitable would let them pass.
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    log::error(log_target, "request handler failed", {{"error", e.what()}});
  } catch (...) {
    log::error(log_target, "request handler failed", {{"error", "unknown exception"}});
  }
  // Both catch blocks end up here; this 500 is bare and does not go through the service's
  // error_reply.
  co_return Response(500);
}

std::optional<Response> check_head(const ServerContext& context, Request& head) {
  if (!context.options.head_check) return std::nullopt;
  try {
    return context.options.head_check(head);
  } catch (const std::exception& e) {
    log::error(log_target, "request head check failed", {{"error", e.what()}});
  } catch (...) {
    log::error(log_target, "request head check failed", {{"error", "unknown exception"}});
  }
  return error_reply(context, 500);
}

Response error_reply(const ServerContext& context, unsigned status) {
  if (context.options.error_reply) {
    try {
      return context.options.error_reply(status);
    } catch (...) {
      // A bare status still answers the client.
    }
  }
  return Response(status);
}

// "gzip, chunked" gives true and "chunked, gzip" false. Empty pieces are skipped, so "chunked,"
// still counts as chunked, and an empty string gives false.
bool chunked_is_last(std::string_view transfer_encoding) {
  std::string_view rest = transfer_encoding;
  std::string_view last;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) last = piece;
    // npos + 1 wraps to 0, so without this break remove_prefix would drop nothing and the loop
    // would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return iequals(last, "chunked");
}

std::string format_peer(const boost::asio::ip::tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

std::string_view http_date_now() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  // The returned view points into this thread's buffer, which a call in a later second overwrites;
  // copy the text before suspending.
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    const auto end = fmt::format_to_n(cache.text, sizeof cache.text, "{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
                                      days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                                      tm.tm_min, tm.tm_sec);
    cache.size = end.size;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

bool valid_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool token = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  // A line break would end the field early and let the rest of the value pass as another field. An
  // empty value is accepted.
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void trace_failure(std::string_view error) {
  if (log::enabled(log::Level::Trace, log_target)) {
    log::trace(log_target, fmt::format("failed to serve connection: {}", error));
  }
}

}  // namespace vellmor::http::detail
