/*
 * Tests COV subscriptions from the request octets to the notification octets. A SubscribeCOV
 * request goes through handle_subscribe_cov, which answers it and adds, renews or removes an entry
 * in the table; collect_cov_notifications then compares the entries with the registry's present
 * values and returns what is due. Collecting also changes the table: it remembers what was
 * reported and drops expired entries, so the number and order of those calls decide what a test
 * sees. Time is passed in, so lifetimes need no waiting.
 */
#include "vellmor/bacnet_stack/cov.hpp"

#include <gtest/gtest.h>

#include <string>

#include "octets.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::bacnet {
namespace cov_test {

using std::chrono::seconds;
using testing::hex;

const MonotonicTime t0{seconds(500)};

class Cov : public ::testing::Test {
 protected:
  Cov() : registry_("GH", "/tmp/unused.json", 3145729, {}) {
    registry_.analog_inputs[1] = AnalogObject{"A", "a", 1, 21.5F, 64, 0.0F};
    registry_.binary_outputs[3] = BinaryOutputObject{"B", "b", "k", 2, {}, 3, false, true};
    settings_.device_id = 3145729;
  }
  // The third octet of the APDU is the invoke id, which comes back in the answer, so the request
  // must have at least three octets. No value means the request was dropped without a reply.
  std::optional<Octets> subscribe(const std::string& apdu, UdpSource from, MonotonicTime now = t0) {
    apdu_ = hex(apdu);
    const RequestContext request{apdu_, apdu_[2], from, std::nullopt, settings_, registry_};
    return handle_subscribe_cov(request, table_, now);
  }
  const UdpSource client_{IpAddress::v4(192, 168, 1, 20), 47808};
  std::vector<std::uint8_t> apdu_;
  ObjectRegistry registry_;
  BacnetServerSettings settings_;
  CovTable table_;
};

// Process 0x12, analog-input 1, unconfirmed, lifetime 0.
const char* const kSubscribeAi = "00 05 01 05 09 12 1c 00 00 00 01 29 00 39 00";

TEST_F(Cov, SubscriptionIsAcknowledgedAndReportedAtOnceThenOnlyOnChange) {
  EXPECT_EQ(subscribe(kSubscribeAi, client_), hex("81 0a 00 09 01 00 20 01 05"));
  auto due = collect_cov_notifications(table_, registry_, t0);
  ASSERT_EQ(due.size(), 1U);
  // The value is 44 41 ac 00 00, the real 21.5. The invoke id passed in does not appear, since an
  // unconfirmed request has none.
  EXPECT_EQ(encode_cov_notification(due[0], 1, 3145729),
            hex("81 0a 00 28 01 00 10 02 09 12 1c 02 30 00 01 2c 00 00 00 01 39 00"
                " 4e 09 55 2e 44 41 ac 00 00 2f 09 6f 2e 82 04 00 2f 4f"));
  EXPECT_TRUE(collect_cov_notifications(table_, registry_, t0 + seconds(100000)).empty());  // lifetime 0 stays

  // The same request again: one entry, reported again.
  subscribe(kSubscribeAi, client_);
  // The same client, process and object renew the entry instead of adding one, and the value is
  // due again although it has not changed.
  EXPECT_EQ(table_.subscriptions.size(), 1U);
  EXPECT_EQ(collect_cov_notifications(table_, registry_, t0).size(), 1U);
}

TEST_F(Cov, IncrementsDecideWhatIsReported) {
  subscribe(kSubscribeAi, client_);
  registry_.analog_inputs[1].present_value = 20.0F;
  // Called for its effect: 20.0 becomes the last reported value that the steps below are measured
  // against.
  collect_cov_notifications(table_, registry_, t0);
  registry_.analog_inputs[1].cov_increment = 0.5F;
  registry_.analog_inputs[1].present_value = 20.4F;
  EXPECT_TRUE(collect_cov_notifications(table_, registry_, t0).empty());
  // A difference equal to the increment is enough. It counts from the last reported 20.0, not from
  // the unreported 20.4, which would give only 0.1.
  registry_.analog_inputs[1].present_value = 20.5F;
  EXPECT_EQ(collect_cov_notifications(table_, registry_, t0).size(), 1U);
  // With an increment of 0 any change is reported, however small.
  registry_.analog_inputs[1].cov_increment = 0.0F;
  registry_.analog_inputs[1].present_value = 20.50001F;
  EXPECT_EQ(collect_cov_notifications(table_, registry_, t0).size(), 1U);
}

TEST_F(Cov, ConfirmedBinaryNotificationsAndLifetimes) {
  // Process 7, binary-output 3, confirmed, lifetime 60.
  subscribe("00 05 02 05 09 07 1c 01 00 00 03 29 01 39 3c", client_);
  auto first = collect_cov_notifications(table_, registry_, t0);
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].time_remaining, 60U);
  registry_.binary_outputs[3].present_value = true;
  auto change = collect_cov_notifications(table_, registry_, t0 + seconds(60));
  ASSERT_EQ(change.size(), 1U);
  EXPECT_EQ(change[0].time_remaining, 0U);
  // The confirmed form carries invoke id 255 as ff, and the new state is the enumerated value 1,
  // 91 01.
  EXPECT_EQ(encode_cov_notification(change[0], 255, 3145729),
            hex("81 0a 00 27 01 00 00 05 ff 01 09 07 1c 02 30 00 01 2c 01 00 00 03 39 00"
                " 4e 09 55 2e 91 01 2f 09 6f 2e 82 04 00 2f 4f"));
  EXPECT_EQ(table_.subscriptions.size(), 1U);  // exactly 60 s: still there
  // Expired entries are removed while collecting, so the call is needed before the table is looked
  // at.
  collect_cov_notifications(table_, registry_, t0 + seconds(61));
  EXPECT_TRUE(table_.subscriptions.empty());
}

TEST_F(Cov, CancellationUnknownObjectsAndUnreadableRequests) {
  subscribe(kSubscribeAi, client_);
  // Without issueConfirmedNotifications but with a lifetime: a cancellation.
  EXPECT_EQ(subscribe("00 05 03 05 09 12 1c 00 00 00 01 39 3c", client_), hex("81 0a 00 09 01 00 20 03 05"));
  EXPECT_TRUE(table_.subscriptions.empty());
  // Object 9 does not exist, so the answer is an error with class 1 and code 31 (0x1f).
  EXPECT_EQ(subscribe("00 05 04 05 09 12 1c 00 00 00 09 29 00", client_), hex("81 0a 00 0d 01 00 50 04 05 91 01 91 1f"));
  // The first tag is 1 where the process id needs tag 0; below, the object identifier has 3 octets
  // instead of 4. Neither gets a reply.
  EXPECT_FALSE(subscribe("00 05 05 05 19 12", client_));
  EXPECT_FALSE(subscribe("00 05 05 05 09 12 1b 00 00 01", client_));
}

TEST_F(Cov, TheTableAndEachSourceHaveLimits) {
  fixtures::LogCapture capture;
  // The process id changes each time, because repeating one would renew its entry and the count
  // would not grow.
  for (std::uint32_t i = 0; i < kCovSubscriptionsPerSource; ++i) {
    ASSERT_EQ(subscribe(fmt::format("00 05 01 05 0a {:04x} 1c 00 00 00 01 29 00", i), client_),
              hex("81 0a 00 09 01 00 20 01 05"));
  }
  EXPECT_EQ(subscribe("00 05 01 05 0a ff ff 1c 00 00 00 01 29 00", client_), hex("81 0a 00 0d 01 00 50 01 05 91 05 91 2b"));
  EXPECT_EQ(capture.count_containing("max subscriptions per source reached"), 1U);

  // Other sources fill the table to 256; the 257th gets 5/43 too.
  for (std::uint8_t host = 1; table_.subscriptions.size() < kCovTableCapacity; ++host) {
    const UdpSource other{IpAddress::v4(10, 0, 0, host), 47808};
    // Both limits are tested so that filling stops exactly at the table's capacity, even partway
    // through a source.
    for (std::uint32_t i = 0; i < kCovSubscriptionsPerSource && table_.subscriptions.size() < kCovTableCapacity; ++i) {
      subscribe(fmt::format("00 05 01 05 0a {:04x} 1c 00 00 00 01 29 00", i), other);
    }
  }
  // This source has no subscriptions yet, so the refusal can come only from the full table.
  EXPECT_EQ(subscribe("00 05 01 05 09 01 1c 00 00 00 01 29 00", UdpSource{IpAddress::v4(10, 9, 9, 9), 1}),
            hex("81 0a 00 0d 01 00 50 01 05 91 05 91 2b"));
  EXPECT_EQ(capture.count_containing("COV subscription failed: max subscriptions reached"), 1U);
}

}  // namespace cov_test
}  // namespace vellmor::bacnet
