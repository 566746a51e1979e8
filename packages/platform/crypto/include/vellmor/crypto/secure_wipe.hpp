#pragma once

#include <cstdint>
#include <span>

namespace vellmor::crypto {

// Overwrites the bytes with zeros in a way the optimiser may not drop (OPENSSL_cleanse).
void secure_wipe(std::span<std::uint8_t> bytes);

}  // namespace vellmor::crypto
