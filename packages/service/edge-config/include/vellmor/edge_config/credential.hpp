#pragma once

// The Edge installation credential: a JSON file issued at enrollment, naming the controller
// devices this Edge Server may speak for. Provisioned from outside; only read here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::edge {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

struct EdgeCredentialFile {
  std::string credential_id;
  std::string installation_id;
  std::string token;  // secret: never logged nor part of an error text
  std::vector<std::string> device_ids;
  std::string org_id;
  std::optional<std::string> site_id;
  std::chrono::sys_time<std::chrono::nanoseconds> expires_at{};
  // The expiry as the file wrote it, for messages.
  std::string expires_at_text;
  std::uint8_t version = 0;
};

struct EdgeCredentialError {
  enum class Kind : std::uint8_t { Access, Json, Version, Invalid, Expired, NotAuthorized, Permissions };
  Kind kind = Kind::Access;
  std::filesystem::path path;  // Access, Json, Permissions
  // Access: the system's error; Json: the parser's; Invalid: the reason; Expired: the instant as
  // "2026-01-31 12:00:00 UTC"; NotAuthorized: the device id.
  std::string detail;
  std::uint32_t number = 0;  // Version: the version read; Permissions: the bits & 0777

  std::string to_string() const;
};

// Reads and checks the file at `path`: opened once, owner and mode checked on that descriptor
// (no group or other bits), read from it with a size cap, then format, version, fields and expiry.
expected<EdgeCredentialFile, EdgeCredentialError> load_edge_credential(const std::filesystem::path& path,
                                                                       const SystemClock& now);

// The credential's own checks again (it may have expired since), then whether it lists
// `device_id` exactly.
expected<void, EdgeCredentialError> check_credential_scope(const EdgeCredentialFile& credential,
                                                           const std::string& device_id, const SystemClock& now);

}  // namespace vellmor::edge
