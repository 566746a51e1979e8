// The rules the API applies to what a client sends before anything else: the Host header, the
// query string of the event stream, the sync route's serial and, from the configuration, the
// bind address.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_router.hpp"
#include "vellmor/edge_daemon/api_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vellmor::edge::detail::host_names_listener(text, "127.0.0.1", 9090, true, false);
  (void)vellmor::edge::detail::host_names_listener(text, "[::1]", 443, true, true);
  const auto query = vellmor::edge::detail::query_parameter(text, "token");
  if (query.value && query.value->size() > size) __builtin_trap();
  if (const auto serial = vellmor::edge::detail::parse_path_serial(text)) {
    // What was taken reads back from its own decimal text.
    if (vellmor::edge::detail::parse_path_serial(std::to_string(*serial)) != serial) __builtin_trap();
  }
  (void)vellmor::edge::parse_socket_address(text);
  (void)vellmor::edge::is_insecure_api_token(text);
  return 0;
}
