#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellmor/expected.hpp"

namespace vellmor::config {

// The whole configuration file as UTF-8 text, following symbolic links (mounted configuration is
// often a link); the error is the system's text, or "stream did not contain valid UTF-8". Files
// beyond 16 MiB are refused (a path like /dev/zero must not fill the memory).
expected<std::string, std::string> read_text_file(const std::string& path);

struct TextFile {
  std::string text;
  // Permission bits (07777) of the file that was read, taken from its open descriptor.
  std::uint32_t mode = 0;
};

// The same, with the file's mode, for callers that warn about files others can read.
expected<TextFile, std::string> read_text_file_with_mode(const std::string& path);

// The same, or nothing when there is no file at `path` (only that: a path that cannot be looked
// at is an error, not a missing file).
expected<std::optional<std::string>, std::string> read_text_file_if_present(const std::string& path);

}  // namespace vellmor::config
