// parse_dsn on any text: a DSN it accepts has a key, a host and a numeric project id, and its
// envelope address carries no character a URL or a header could not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vellmor/crash_report/dsn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dsn = vellmor::crash_report::parse_dsn(text);
  if (!dsn) return 0;
  if (dsn->public_key.empty() || dsn->host.empty() || dsn->project_id.empty()) std::abort();
  if (dsn->project_id.find_first_not_of("0123456789") != std::string::npos) std::abort();
  for (const char c : dsn->envelope_url()) {
    if (c <= ' ' || c == 0x7F) std::abort();
  }
  return 0;
}
