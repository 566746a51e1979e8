#pragma once

// Reading a controller firmware image and its detached signature from the files the installer
// picked, for the update over BLE and over USB-RS485. Each read is bounded, so a wrong file
// cannot fill memory, yet one byte past the limit is read so that the size checks that come
// after connecting can still name a file that is too large.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vellmor/expected.hpp"

namespace vellmor::protocol {

// The controller's update bank plus one byte.
inline constexpr std::size_t gbl_read_limit = 1'572'865;
// The 64-byte signature plus one byte.
inline constexpr std::size_t signature_read_limit = 65;

// At most `limit` bytes of the file at `path`; the operating system's error text on failure.
expected<std::vector<std::uint8_t>, std::string> read_file_prefix(const std::string& path, std::size_t limit);

// "Cannot read signature {path}: {reason}" on failure.
expected<std::vector<std::uint8_t>, std::string> read_signature_file(const std::string& path);
// "Cannot read GBL {path}: {reason}" on failure.
expected<std::vector<std::uint8_t>, std::string> read_gbl_file(const std::string& path);

}  // namespace vellmor::protocol
