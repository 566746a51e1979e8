/*
 * Fuzzes the config body encoder and the reader of the requested config version with strictly
 * parsed JSON. Both are called twice on the same command, and differing outcomes abort, as does a
 * body above the transfer limit or an empty error.
 */
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "vellmor/json/strict_reader.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"
#include "vellmor/protocol/config_body.hpp"

namespace {

// Encoding is pure: a second run must give the same bytes or the same sentence.
void check_body(const nlohmann::json& command, std::optional<std::uint32_t> token) {
  const auto first = vellmor::protocol::encode_config_body(command, token);
  const auto second = vellmor::protocol::encode_config_body(command, token);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    if (first->size() > vellmor::protocol::kTransferBodyMax) std::abort();
    if (*first != *second) std::abort();
  } else if (first.error().empty() || first.error() != second.error()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto command = vellmor::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!command) return 0;

  // The encoder sees no token, an ordinary one and zero; zero is a present token, not the same as
  // nullopt.
  check_body(*command, std::nullopt);
  check_body(*command, 77);
  check_body(*command, 0);

  const auto first = vellmor::protocol::requested_config_version(*command);
  const auto second = vellmor::protocol::requested_config_version(*command);
  if (first.has_value() != second.has_value()) std::abort();
  // Both results are known to be of the same kind here, so one test suffices to choose between
  // values and errors.
  if (first ? *first != *second : first.error() != second.error()) std::abort();
  return 0;
}
