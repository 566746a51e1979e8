/*
 * Holds one confirmed sensor identity in a process-wide slot guarded by a mutex. Recording
 * overwrites the slot, and taking empties it before any check, so a take with the wrong serial
 * spends the record too.
 */
#include "confirmed_identity.hpp"

#include <mutex>
#include <utility>

namespace vellmor::desktop {
namespace {

struct ConfirmedSensorIdentity {
  std::uint32_t serial = 0;
  ble::Eui dev_eui{};
  std::chrono::steady_clock::time_point read_at;
};

std::mutex confirmed_mutex;
std::optional<ConfirmedSensorIdentity> confirmed;

}  // namespace

void record_confirmed_identity(std::uint32_t serial, const ble::Eui& dev_eui, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(confirmed_mutex);
  confirmed = ConfirmedSensorIdentity{serial, dev_eui, now};
}

std::optional<ble::Eui> take_confirmed_identity(std::int64_t serial, std::chrono::steady_clock::time_point now) {
  std::optional<ConfirmedSensorIdentity> taken;
  {
    std::lock_guard lock(confirmed_mutex);
    // Emptied under the lock, so of two simultaneous takes only one can get the record.
    taken = std::exchange(confirmed, std::nullopt);
  }
  if (!taken || static_cast<std::int64_t>(taken->serial) != serial) return std::nullopt;
  // A read instant after `now` counts as age 0.
  const auto age = taken->read_at > now ? std::chrono::steady_clock::duration::zero() : now - taken->read_at;
  // An age of exactly 300 s still passes; anything longer is refused.
  if (age > confirmed_identity_lifetime) return std::nullopt;
  return taken->dev_eui;
}

}  // namespace vellmor::desktop
