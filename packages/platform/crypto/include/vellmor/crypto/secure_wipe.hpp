#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vellmor::crypto {

// Overwrites the bytes with zeros in a way the optimiser may not drop (OPENSSL_cleanse).
void secure_wipe(std::span<std::uint8_t> bytes);
// The same for a text's characters; its length stays.
void secure_wipe(std::string& text);

}  // namespace vellmor::crypto
