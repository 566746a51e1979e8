// The service event channel, the command channel and the event logger's lines.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "vellmor/edge_daemon/channels.hpp"
#include "vellmor/edge_daemon/lifecycle_tasks.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/log_capture.hpp"

namespace vellmor::edge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The serial 0xAB12 is fixed, so the logger cases built from this helper expect the eight-digit
// form "0000AB12" in their lines.
ServiceEvent progress(std::uint32_t received, std::uint32_t total) { return event::SyncProgress{0xAB12, received, total}; }

TEST(ServiceEventChannel, AReceiverThatFellBehindIsToldHowManyItLostThenGetsTheRest) {
  fixtures::IoThreads io(1);
  // Held by pointer so that the test can end this sender at a chosen point with reset() while the
  // receivers live on.
  auto sender = std::make_unique<ServiceEventSender>(256);
  auto receiver = sender->subscribe(io.executor());
  sender->send(event::ScanStarted{});  // before the second subscription: not seen by it
  auto late = sender->subscribe(io.executor());
  for (std::uint32_t i = 0; i < 299; ++i) sender->send(progress(i, 1000));

  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Lagged>(*first));
  // The receiver was due 300 events, ScanStarted plus 299 progress reports, and the channel keeps
  // the newest 256, so 300 - 256 = 44 are lost. Those are ScanStarted and progress 0 to 42, which
  // is why the loop below starts at 43 and reads exactly 256 events up to 298.
  EXPECT_EQ(std::get<Lagged>(*first).skipped, 44U);
  for (std::uint32_t i = 43; i < 299; ++i) {
    auto next = receiver.try_receive();
    ASSERT_TRUE(next && std::holds_alternative<ServiceEvent>(*next)) << i;
    EXPECT_EQ(std::get<event::SyncProgress>(std::get<ServiceEvent>(*next)).received, i);
  }
  // An empty result means nothing is waiting while a sender still exists. A channel without
  // senders answers with ChannelClosed instead, as checked at the end.
  EXPECT_FALSE(receiver.try_receive());

  auto late_first = late.try_receive();
  ASSERT_TRUE(late_first && std::holds_alternative<Lagged>(*late_first));
  // Lag is counted per receiver: this one subscribed after ScanStarted, so it was due 299 events
  // and lost 299 - 256 = 43. That the other receiver has already drained the channel makes no
  // difference to it.
  EXPECT_EQ(std::get<Lagged>(*late_first).skipped, 43U);

  // Closed once the last sender, copies included, is gone; what was sent is still delivered.
  auto copy = std::make_unique<ServiceEventSender>(*sender);
  // The copy keeps the channel open past this reset. Its own event, sent just before it goes too,
  // must reach the receiver ahead of ChannelClosed.
  sender.reset();
  copy->send(event::ScanStarted{});
  copy.reset();
  auto last = receiver.try_receive();
  ASSERT_TRUE(last && std::holds_alternative<ServiceEvent>(*last));
  auto closed = receiver.try_receive();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(*closed));
}

TEST(ServiceEventChannel, AReceiverLeavesTheChannelWhenItEndsEvenWithNothingSent) {
  fixtures::IoThreads io(1);
  ServiceEventSender sender(16);
  {
    std::vector<ServiceEventReceiver> receivers;
    for (int i = 0; i < 2000; ++i) receivers.push_back(sender.subscribe(io.executor()));
    EXPECT_EQ(sender.receiver_count(), 2000U);
    // Erasing at the front move-assigns the last 500 receivers over the first 500 and then
    // destroys the 1500 elements left at the tail. The count comes out at 500 only if a receiver
    // that is assigned over leaves once and a moved-from one does not leave again.
    receivers.erase(receivers.begin(), receivers.begin() + 1500);
    EXPECT_EQ(sender.receiver_count(), 500U);
    // The one assigned over leaves; the one moved from is no receiver.
    receivers[0] = std::move(receivers[1]);
    EXPECT_EQ(sender.receiver_count(), 499U);
  }
  // The vector still held 500 objects, one of them moved from. Its destruction must not lower the
  // count a second time, or 499 would not end at 0.
  EXPECT_EQ(sender.receiver_count(), 0U);
  // Those that remain still get what is sent.
  auto receiver = sender.subscribe(io.executor());
  sender.send(event::ScanStarted{});
  auto got = receiver.try_receive();
  ASSERT_TRUE(got && std::holds_alternative<ServiceEvent>(*got));
}

TEST(ServiceEventChannel, AWaitingReceiverWakesForASendFromAnotherThread) {
  fixtures::IoThreads io(2);
  ServiceEventSender sender(256);
  auto receiver = sender.subscribe(io.executor());
  auto got = asio::co_spawn(io.executor(), receiver.receive(), asio::use_future);
  // Gives the coroutine time to reach its wait, so that the send has to wake it. The result does
  // not hang on this timing, because the receiver subscribed before the send and would find the
  // event queued.
  std::this_thread::sleep_for(20ms);
  sender.send(event::ScanCompleted{3});
  // The bounded wait turns a missed wake-up into a failed assertion; get() alone would block.
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(std::get<event::ScanCompleted>(std::get<ServiceEvent>(got.get())).device_count, 3U);
}

TEST(CommandChannel, AFullOrClosedChannelRefusesAtOnce) {
  fixtures::IoThreads io(1);
  auto [sender, receiver] = CommandChannel::make(io.executor(), 32);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(sender.try_send(command::SyncDevice{static_cast<std::uint32_t>(i)})) << i;
  // Unlike the event channel, which drops its oldest entries for a slow receiver, this one refuses
  // the 33rd command and keeps the 32 already queued.
  EXPECT_FALSE(sender.try_send(command::ScanNow{}));
  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  // Commands come out in the order they were sent, so the first is serial 0. Taking it frees one
  // slot, which the next send fills.
  EXPECT_EQ(std::get<command::SyncDevice>(*first).serial_number, 0U);
  EXPECT_TRUE(sender.try_send(command::ScanNow{}));
  {
    // The local takes over the receiving end and is destroyed at the closing brace, before the
    // next send.
    auto gone = std::move(receiver);
  }
  EXPECT_FALSE(sender.try_send(command::ScanNow{}));
}

TEST(EventLogger, ProgressIsInfoAtEachTenPerCentStepAndAtTheEnd) {
  struct Case {
    std::uint32_t received, total;
    ProgressLine line;
  };
  // Each row gives the whole expected line. Off a step the text is empty and only the counts are
  // set: 3/20 is 15 %. A received count above the total is cut to it, so 15/10 reads as 10/10, and
  // a total of 0 reports 0 % without dividing by it. In the last row received * 100 exceeds 32
  // bits; the share is about 93 %, so it is no step.
  const std::vector<Case> cases = {
      {1, 20, {false, "", 1, 20}},       {2, 20, {true, "2/20 (10%)", 2, 20}}, {3, 20, {false, "", 3, 20}},
      {4, 20, {true, "4/20 (20%)", 4, 20}}, {19, 20, {false, "", 19, 20}},   {20, 20, {true, "20/20 (100%)", 20, 20}},
      {0, 0, {true, "0/0 (0%)", 0, 0}},     {15, 10, {true, "10/10 (100%)", 10, 10}},
      {0, 100, {false, "", 0, 100}},        {10, 100, {true, "10/100 (10%)", 10, 100}},
      {11, 100, {false, "", 11, 100}},      {25, 100, {false, "", 25, 100}},  // skipped past the 20 % step
      {7, 3, {true, "3/3 (100%)", 3, 3}},   {1, 1, {true, "1/1 (100%)", 1, 1}},
      {4000000000U, 4294967295U, {false, "", 4000000000U, 4294967295U}},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.received, c.total), c.line) << c.received << "/" << c.total;
  // One report per point of 20: INFO at every even count, DEBUG at every odd one.
  for (std::uint32_t r = 1; r <= 20; ++r) EXPECT_EQ(progress_line(r, 20).milestone, r % 2 == 0) << r;
}

// Sets just the advertising fields that the "device discovered" line prints; the others keep their
// defaults.
DiscoveredDevice sighted(std::uint32_t serial, std::string hex, std::string fw, std::uint16_t points,
                         std::uint8_t battery) {
  DiscoveredDevice device;
  device.advertising.serial_number = serial;
  device.advertising.hex_serial_number = std::move(hex);
  device.advertising.derived_fw_version = std::move(fw);
  device.advertising.point_count = points;
  device.advertising.battery_level = battery;
  return device;
}

TEST(EventLogger, EveryEventGivesItsLine) {
  fixtures::LogCapture capture;
  // The raw strings need the delimiter j because texts such as "2/20 (10%)" contain a parenthesis
  // followed by a quote, which would end a plain raw string. Discovery prints the serial as a
  // number, 43794, which is 0xAB12, with the hex form beside it; the sync and storage lines print
  // only the hex form.
  const std::vector<std::pair<ServiceEvent, std::string>> cases = {
      {event::ScanStarted{}, R"j({"level":"INFO","message":"BLE scan started"})j"},
      {event::DeviceDiscovered{sighted(43794, "0000AB12", "1.4.2", 120, 87)},
       R"j({"level":"INFO","message":"device discovered","serial":43794,"hex":"0000AB12","fw":"1.4.2","points":120,"battery":87})j"},
      {event::ScanCompleted{2}, R"j({"level":"INFO","message":"BLE scan completed","device_count":2})j"},
      {event::SyncStarted{0xAB12}, R"j({"level":"INFO","message":"sync started","serial":"0000AB12"})j"},
      {progress(2, 20), R"j({"level":"INFO","message":"sync progress","serial":"0000AB12","progress":"2/20 (10%)"})j"},
      {progress(0, 100), R"j({"level":"DEBUG","message":"sync progress","serial":"0000AB12","received":0,"total":100})j"},
      {event::SyncCompleted{0xF1000001, 20},
       R"j({"level":"INFO","message":"sync completed","serial":"F1000001","points":20})j"},
      {event::SyncFailed{0xAB12, "radio busy"},
       R"j({"level":"ERROR","message":"sync failed","serial":"0000AB12","error":"radio busy"})j"},
      {event::StorageWriteCompleted{0xAB12, 18},
       R"j({"level":"INFO","message":"storage write completed","serial":"0000AB12","count":18})j"},
      {event::StatusChanged{ServiceStatus{ServiceStatus::State::Syncing, 43794}},
       R"j({"level":"INFO","message":"service status changed","status":"Syncing { serial_number: 43794 }"})j"},
      {event::StatusChanged{ServiceStatus{ServiceStatus::State::Idle, 0}},
       R"j({"level":"INFO","message":"service status changed","status":"Idle"})j"},
  };
  for (const auto& [event, expected] : cases) log_service_event(event);
  const auto events = capture.target_events("vellmor_edge_daemon");
  // Lines are matched to cases by index below, so a differing count has to stop the test here.
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto line = nlohmann::json::parse(cases[i].second);
    nlohmann::json fields = line;
    // The capture keeps the level apart from the fields. With it removed, the comparison covers
    // the whole object, so an extra or missing field fails as well as a wrong value.
    fields.erase("level");
    EXPECT_EQ(events[i]["level"], line["level"]) << i;
    EXPECT_EQ(events[i]["fields"], fields) << i;
  }
}

TEST(EventLogger, AStalledLoggerWarnsOnceWithTheCountThenLogsWhatIsLeftAndEndsWithTheChannel) {
  // Declared before io and therefore destroyed after it, as the logger writes its lines from io's
  // thread.
  fixtures::LogCapture capture;
  fixtures::IoThreads io(1);
  auto sender = std::make_unique<ServiceEventSender>(256);
  auto receiver = sender->subscribe(io.executor());
  for (std::uint32_t i = 0; i < 300; ++i) sender->send(event::SyncStarted{i});
  // Closing the channel before the logger starts leaves it 256 queued events and then the end.
  // With a sender still alive the coroutine would go on waiting and the future would not become
  // ready.
  sender.reset();
  auto done = asio::co_spawn(io.executor(), service_event_logger(std::move(receiver)), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the logger did not end with the channel";
  const auto events = capture.target_events("vellmor_edge_daemon");
  // One warning for the gap plus the 256 events kept. Serials 0 to 43 were lost, so the first
  // logged is 44, hex 2C, and the last is 299, hex 12B.
  ASSERT_EQ(events.size(), 257U);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["fields"]["message"], "event logger lagged, skipped 44 events");
  EXPECT_EQ(events[1]["fields"]["serial"], "0000002C");
  EXPECT_EQ(events[256]["fields"]["serial"], "0000012B");
}

}  // namespace
}  // namespace vellmor::edge
