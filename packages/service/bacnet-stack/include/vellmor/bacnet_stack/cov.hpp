#pragma once

// Change-of-value subscriptions: the table, SubscribeCOV, and the check that finds what to report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vellmor/bacnet_stack/framing.hpp"
#include "vellmor/bacnet_stack/log_summary.hpp"
#include "vellmor/bacnet_stack/reading_updates.hpp"
#include "vellmor/bacnet_stack/registry.hpp"
#include "vellmor/bacnet_stack/server_settings.hpp"

namespace vellmor::bacnet {

struct CovSubscription {
  std::optional<float> last_value;  // none: report at the next check
  MonotonicTime created{};
  UdpSource subscriber;
  std::optional<NetworkAddress> route;  // SNET/SADR of a routed subscriber
  std::uint32_t process_id = 0;
  std::uint32_t instance = 0;
  std::uint32_t lifetime = 0;  // seconds; 0 never expires
  std::uint16_t object_type = 0;
  bool issue_confirmed = false;
};

inline constexpr std::size_t kCovTableCapacity = 256;
// So that one client cannot take the whole table.
inline constexpr std::size_t kCovSubscriptionsPerSource = 64;

// What SubscribeCOV writes to the log, once per subscriber address and window.
struct CovLogs {
  CovLogs();
  LogSummary added;
  LogSummary cancelled;
  LogSummary table_full;
  LogSummary source_full;

  void flush(MonotonicTime now);
};

struct CovTable {
  std::vector<CovSubscription> subscriptions;  // in the order they were added
  CovLogs logs;
};

struct SubscribeCovRequest {
  std::uint8_t invoke_id = 0;
  std::uint32_t process_id = 0;
  std::uint16_t object_type = 0;
  std::uint32_t instance = 0;
  std::uint32_t lifetime = 0;
  bool issue_confirmed = true;
  bool cancellation = true;  // no issueConfirmedNotifications
};

std::optional<SubscribeCovRequest> decode_subscribe_cov(Bytes apdu);

// The answer, or nothing for a request that cannot be read.
std::optional<Octets> handle_subscribe_cov(const RequestContext& request, CovTable& table, MonotonicTime now);

bool cov_subscription_expired(const CovSubscription& subscription, MonotonicTime now);
void prune_cov_subscriptions(CovTable& table, MonotonicTime now);

struct CovNotification {
  UdpSource subscriber;
  std::optional<NetworkAddress> route;
  std::uint32_t process_id = 0;
  std::uint16_t object_type = 0;
  std::uint32_t instance = 0;
  float value = 0.0F;
  std::uint32_t time_remaining = 0;
  bool issue_confirmed = false;
};

// What is due: prunes, compares each subscribed object's value with the last one reported and
// marks it reported. The caller sends the notifications after releasing its locks.
std::vector<CovNotification> collect_cov_notifications(CovTable& table, const ObjectRegistry& registry,
                                                       MonotonicTime now);

// A confirmed (with `invoke_id`) or unconfirmed COVNotification from the device.
Octets encode_cov_notification(const CovNotification& notification, std::uint8_t invoke_id, std::uint32_t device_id);

}  // namespace vellmor::bacnet
