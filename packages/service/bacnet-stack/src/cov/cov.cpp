/*
 * Keeps change-of-value subscriptions and turns value changes into notification datagrams.
 * handle_subscribe_cov decodes a request, adds, renews or cancels an entry in the CovTable and
 * returns the encoded answer. collect_cov_notifications walks the same table, compares each
 * object's present value with the one last reported and returns what is due, and
 * encode_cov_notification turns one such item into bytes. The table is the shared state, and time
 * comes in as an argument, so calls on one table should use the same clock.
 */
#include "vellmor/bacnet_stack/cov.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "vellmor/bacnet_stack/services.hpp"
#include "vellmor/log/logger.hpp"
#include "append_octets.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kCovServerTarget = "vellmor_bacnet_stack::server";
constexpr std::string_view kCovTarget = "vellmor_bacnet_stack::cov";
// Answers both a full table and a source over its quota; only the log messages tell the two apart.
constexpr BacnetError kCovSubscriptionFailed{5, 43};

// These four values are the identity of a subscription. Lifetime, confirmation and route are left
// out, so a request that differs only in those renews the entry instead of adding another.
bool same(const CovSubscription& s, const UdpSource& subscriber, const SubscribeCovRequest& r) {
  return s.subscriber == subscriber && s.process_id == r.process_id && s.object_type == r.object_type &&
         s.instance == r.instance;
}

// Current value and COV increment of a monitored object, or nothing when it is not there.
std::optional<std::pair<float, float>> monitored_value(const ObjectRegistry& registry, std::uint16_t type,
                                                       std::uint32_t instance) {
  switch (type) {
    case object_type::kAnalogInput:
    case object_type::kAnalogValue: {
      const auto& map = type == object_type::kAnalogInput ? registry.analog_inputs : registry.analog_values;
      const auto found = map.find(instance);
      if (found == map.end()) return std::nullopt;
      return std::pair{found->second.present_value, found->second.cov_increment};
    }
    case object_type::kAnalogOutput: {
      const auto found = registry.analog_outputs.find(instance);
      if (found == registry.analog_outputs.end()) return std::nullopt;
      // A zero increment makes due() report any change at all. Analog outputs and both binary
      // types use it.
      return std::pair{found->second.present_value, 0.0F};
    }
    case object_type::kBinaryInput: {
      const auto found = registry.stale_flags.find(instance);
      if (found == registry.stale_flags.end()) return std::nullopt;
      return std::pair{found->second.present_value ? 1.0F : 0.0F, 0.0F};
    }
    case object_type::kBinaryOutput: {
      const auto found = registry.binary_outputs.find(instance);
      if (found == registry.binary_outputs.end()) return std::nullopt;
      return std::pair{found->second.present_value ? 1.0F : 0.0F, 0.0F};
    }
    default:
      return std::nullopt;
  }
}

// The change is measured from the last reported value, not the last seen one, so slow drift adds
// up until it is sent. With 20.0 reported and an increment of 0.5, 20.4 is held back and 20.5 is
// due.
bool due(const std::optional<float>& last, float current, float increment) {
  if (!last) return true;
  // NaN compares unequal even to itself, so without this line an object stuck at NaN would be
  // reported on every pass when its increment is zero. Only a step into or out of NaN counts.
  if (std::isnan(*last) || std::isnan(current)) return std::isnan(*last) != std::isnan(current);
  if (increment > 0.0F) return std::fabs(current - *last) >= increment;
  return current != *last;
}

}  // namespace

std::optional<SubscribeCovRequest> decode_subscribe_cov(Bytes apdu) {
  // The four header octets of an unsegmented confirmed request are skipped below, with the invoke
  // id in the third. The size test has to come before those reads.
  if (apdu.size() <= 5) return std::nullopt;
  SubscribeCovRequest request;
  request.invoke_id = apdu[2];
  proto::ByteCursor in(apdu.subspan(4));
  auto process = read_tagged_item(in);
  if (!process || !process->tag.is_context || process->tag.is_opening || process->tag.is_closing ||
      process->tag.tag_number != 0) {
    return std::nullopt;
  }
  request.process_id = read_be_unsigned(process->content, process->content.size());
  auto object = read_tagged_item(in);
  if (!object || !object->tag.is_context || object->tag.tag_number != 1 || object->content.size() != 4) {
    return std::nullopt;
  }
  // The upper 10 bits hold the type and the lower 22 the instance: 0x00800007 splits into type 2
  // and instance 7.
  const std::uint32_t word = read_be_unsigned(object->content, 4);
  request.object_type = static_cast<std::uint16_t>(word >> 22);
  request.instance = word & 0x3FFFFFU;
  // The remaining items are optional. An unreadable or unexpected one ends the loop, and the
  // request is kept with what was read so far.
  while (in.remaining() > 0) {
    auto item = read_tagged_item(in);
    if (!item || !item->tag.is_context || item->tag.is_opening || item->tag.is_closing) break;
    const std::uint32_t number = read_be_unsigned(item->content, item->content.size());
    if (item->tag.tag_number == 2) {
      request.issue_confirmed = number != 0;
      // Only the confirmation flag, context tag 2, marks the request as a subscription. Its value
      // does not matter for that, and a lifetime alone leaves cancellation as it was initialized.
      request.cancellation = false;
    } else if (item->tag.tag_number == 3) {
      request.lifetime = number;
    } else {
      break;
    }
  }
  return request;
}

CovLogs::CovLogs()
    : added(log::Level::Info, kCovServerTarget, "COV subscription added"),
      cancelled(log::Level::Info, kCovServerTarget, "COV subscription cancelled"),
      table_full(log::Level::Warn, kCovServerTarget, "COV subscription failed: max subscriptions reached"),
      source_full(log::Level::Warn, kCovServerTarget, "COV subscription failed: max subscriptions per source reached") {}

// A summary added to CovLogs has to join this list too, or this call will not flush it.
void CovLogs::flush(MonotonicTime now) {
  for (LogSummary* summary : {&added, &cancelled, &table_full, &source_full}) summary->flush(now);
}

bool cov_subscription_expired(const CovSubscription& subscription, MonotonicTime now) {
  // Zero stands for a subscription without an end. Otherwise the entry lives through its last
  // instant: a lifetime of 60 still holds at exactly 60 s and expires just after.
  if (subscription.lifetime == 0) return false;
  return now - subscription.created > std::chrono::seconds(subscription.lifetime);
}

void prune_cov_subscriptions(CovTable& table, MonotonicTime now) {
  const auto before = table.subscriptions.size();
  std::erase_if(table.subscriptions, [&](const CovSubscription& s) { return cov_subscription_expired(s, now); });
  const auto pruned = before - table.subscriptions.size();
  if (pruned > 0) log::debug(kCovTarget, fmt::format("pruned {} expired COV subscriptions", pruned));
}

std::optional<Octets> handle_subscribe_cov(const RequestContext& request, CovTable& table, MonotonicTime now) {
  const auto decoded = decode_subscribe_cov(request.apdu);
  // A request that cannot be decoded produces no answer at all, not an error PDU.
  if (!decoded) return std::nullopt;
  const std::string subscriber = request.source.to_string();
  const auto fail = [&](BacnetError error) {
    return encode_error_pdu(decoded->invoke_id, service::kSubscribeCov, error.error_class, error.error_code,
                            request.route);
  };
  // Handled before the object lookup, so a subscription can still be cancelled after its object
  // has left the registry. Cancelling something that was never subscribed is acknowledged as well.
  if (decoded->cancellation) {
    std::erase_if(table.subscriptions, [&](const CovSubscription& s) { return same(s, request.source, *decoded); });
    table.logs.cancelled.log(
        request.source.address, now,
        {{"subscriber", subscriber}, {"object_type", decoded->object_type}, {"object_instance", decoded->instance}});
    return encode_subscribe_cov_ack(decoded->invoke_id, request.route);
  }
  if (decoded->object_type > object_type::kBinaryOutput ||
      !monitored_value(request.registry, decoded->object_type, decoded->instance)) {
    return fail(errors::kUnknownObject);
  }
  auto existing = std::find_if(table.subscriptions.begin(), table.subscriptions.end(),
                               [&](const CovSubscription& s) { return same(s, request.source, *decoded); });
  if (existing != table.subscriptions.end()) {
    existing->lifetime = decoded->lifetime;
    existing->issue_confirmed = decoded->issue_confirmed;
    existing->created = now;
    // Clearing the last value makes the next collection report the current one at once, just as
    // for a new entry. Renewal skips the capacity checks because the table does not grow.
    existing->last_value.reset();
    existing->route = request.route;
  } else {
    // A lambda because the count is needed again after pruning has changed the table. It compares
    // the address alone, whereas same() compares the whole subscriber.
    const auto from_source = [&] {
      return static_cast<std::size_t>(std::count_if(
          table.subscriptions.begin(), table.subscriptions.end(),
          [&](const CovSubscription& s) { return s.subscriber.address == request.source.address; }));
    };
    // Expired entries still occupy slots until they are pruned, so they are cleared before a
    // request is refused. Below both limits the pass is skipped.
    if (table.subscriptions.size() >= kCovTableCapacity || from_source() >= kCovSubscriptionsPerSource) {
      prune_cov_subscriptions(table, now);
    }
    if (table.subscriptions.size() >= kCovTableCapacity) {
      table.logs.table_full.log(request.source.address, now, {{"subscriber", subscriber}});
      return fail(kCovSubscriptionFailed);
    }
    if (from_source() >= kCovSubscriptionsPerSource) {
      table.logs.source_full.log(request.source.address, now, {{"subscriber", subscriber}});
      return fail(kCovSubscriptionFailed);
    }
    // The values are matched to members by position, so a change in the order of the struct's
    // members must be followed here.
    table.subscriptions.push_back(CovSubscription{std::nullopt, now, request.source, request.route, decoded->process_id,
                                                  decoded->instance, decoded->lifetime, decoded->object_type,
                                                  decoded->issue_confirmed});
  }
  table.logs.added.log(request.source.address, now,
                       {{"subscriber", subscriber},
                        {"object_type", decoded->object_type},
                        {"object_instance", decoded->instance},
                        {"lifetime", decoded->lifetime}});
  return encode_subscribe_cov_ack(decoded->invoke_id, request.route);
}

std::vector<CovNotification> collect_cov_notifications(CovTable& table, const ObjectRegistry& registry,
                                                       MonotonicTime now) {
  std::vector<CovNotification> out;
  if (table.subscriptions.empty()) return out;
  prune_cov_subscriptions(table, now);
  for (auto& s : table.subscriptions) {
    const auto value = monitored_value(registry, s.object_type, s.instance);
    // The subscription stays in place while its object is missing, and its last value is kept for
    // comparison if the object returns.
    if (!value) continue;
    const auto [current, increment] = *value;
    if (!due(s.last_value, current, increment)) continue;
    std::uint32_t remaining = 0;
    if (s.lifetime != 0) {
      const auto left = s.created + std::chrono::seconds(s.lifetime) - now;
      if (left > std::chrono::nanoseconds(0)) {
        // Rounds up so that 0.4 s left is sent as 1; zero is what an unlimited subscription sends.
        const auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
        remaining = static_cast<std::uint32_t>(
            std::min<std::int64_t>(whole, std::numeric_limits<std::uint32_t>::max()));
      }
    }
    out.push_back(CovNotification{s.subscriber, s.route, s.process_id, s.object_type, s.instance, current, remaining,
                                  s.issue_confirmed});
    // Recorded when the notification is queued, not when it is sent, so a failed send is not
    // repeated by the next collection unless the value changes again.
    s.last_value = current;
  }
  return out;
}

Octets encode_cov_notification(const CovNotification& n, std::uint8_t invoke_id, std::uint32_t device_id) {
  Octets out = encode_bvlc_npdu_header(bvlc::kOriginalUnicastNpdu, n.route);
  if (n.issue_confirmed) {
    // 0x05 is the sizes octet, whose code 5 announces APDUs of up to 1476 octets. The unconfirmed
    // form below has no place for an invoke id and ignores the argument.
    out.insert(out.end(), {0x00, 0x05, invoke_id, 0x01});
  } else {
    out.insert(out.end(), {0x10, 0x02});
  }
  append(out, encode_context_unsigned(0, n.process_id));
  append(out, encode_context_object_id(1, object_type::kDevice, device_id));
  append(out, encode_context_object_id(2, n.object_type, n.instance));
  append(out, encode_context_unsigned(3, n.time_remaining));
  // 0x4e and 0x4f open and close context tag 4 around the list of values, and each 0x2e and 0x2f
  // pair encloses one value under tag 2. Each opening octet needs its closing one, or the receiver
  // cannot parse the list.
  out.push_back(0x4e);
  append(out, encode_context_unsigned(0, property::kPresentValue));
  out.push_back(0x2e);
  const bool binary = n.object_type == object_type::kBinaryInput || n.object_type == object_type::kBinaryOutput;
  // Undoes the conversion in monitored_value, where a binary state became 1.0 or 0.0.
  append(out, binary ? encode_application_enumerated(n.value >= 0.5F ? 1 : 0) : encode_application_real(n.value));
  out.push_back(0x2f);
  append(out, encode_context_unsigned(0, 111));
  out.push_back(0x2e);
  append(out, encode_application_bit_string({false, false, false, false}));
  out.push_back(0x2f);
  out.push_back(0x4f);
  patch_bvlc_length(out);
  return out;
}

}  // namespace vellmor::bacnet
