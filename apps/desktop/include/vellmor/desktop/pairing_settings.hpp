#pragma once

// How the pairing commands wait on a sensor and on the keyring. The defaults are the product's;
// tests shrink them.

#include <chrono>

namespace vellmor::desktop {

struct PairingSettings {
  // The sensor needs these to have its nonce, then its result, ready after the write before.
  std::chrono::milliseconds nonce_wait{100};
  std::chrono::milliseconds result_wait{500};
  // The longest the keyring may take to give the sensor pairing key, an unlock prompt included.
  std::chrono::milliseconds keyring_timeout{120'000};
};

}  // namespace vellmor::desktop
