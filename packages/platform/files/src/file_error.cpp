/*
 * Words a failed file call as operation, path and the errno's message, adding the second path when
 * one is set.
 */
#include "vellmor/files/file_error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace vellmor::files {

std::string FileError::to_string() const {
  const std::string reason = std::generic_category().message(code);
  if (destination.empty()) return fmt::format("{} {}: {}", operation, path, reason);
  return fmt::format("{} {} to {}: {}", operation, path, destination, reason);
}

}  // namespace vellmor::files
