/*
 * Reads a sensor's stored log over BLE by writing a start command and then polling one data
 * characteristic, which yields first a description and then the records. download_sensor_log runs
 * the whole exchange: live frame, optional multi-point request, description, records, disconnect.
 * read_log_head stops at the description and the first record, which is enough to tell whether a
 * log has changed since it was downloaded. Both share start_and_describe and multi_point_records,
 * so they agree on packet layout and on the first record being the newest.
 */
#include "vellmor/sensor_sync/log_download.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::sensor_sync {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view download_target = "vellmor_core::ble::sync";
// The loops go on while the count is at or below this value, so a download stops once 50,000
// records are in.
constexpr std::uint32_t kRecordCap = 49'999;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Little-endian: bytes 0x34 0x12 give 0x1234. The caller must make sure that at + 1 is inside the
// buffer.
std::uint16_t u16_at(const ble::Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

asio::awaitable<expected<ble::SyncDescription, BleError>> start_and_describe(const ble::PeripheralHandle& connection,
                                                                            std::chrono::milliseconds wait) {
  // Named first: g++ 12 cannot place a braced list inside a co_await expression.
  ble::Bytes start_command{0x53};
  auto started = co_await ble::write_characteristic(connection, std::move(start_command), ble::sensor_log::service,
                                                    ble::sensor_log::control);
  if (!started) co_return tl::unexpected(started.error());
  // The description arrives on the same characteristic as the records, so the pause belongs
  // between the write and this read.
  co_await pause(wait);
  auto raw = co_await ble::read_characteristic(connection, ble::sensor_log::service, ble::sensor_log::data);
  if (!raw) co_return tl::unexpected(raw.error());
  co_return ble::parse_sync_description(*raw);
}

// The records of a multi-point packet (byte 0 is 0x01): the declared payload length and record
// count, limited to the bytes present.
expected<std::vector<ble::SensorLogRecord>, BleError> multi_point_records(const ble::Bytes& p) {
  std::vector<ble::SensorLogRecord> out;
  // Missing header bytes count as a zero length, so a packet of one byte yields no records instead
  // of an out-of-range read.
  const std::size_t length = p.size() >= 2 ? p[1] : 0;
  const std::size_t payload = p.size() >= 2 ? std::min(p.size() - 2, length) : 0;
  // At least four payload bytes are needed: it keeps the unsigned subtraction below from wrapping
  // and p[3] inside the packet.
  if (payload <= 3) return out;
  // Two packet bytes and four payload bytes precede the first record, hence offset 6. A payload of
  // 44 gives (44 - 4) / 20 = 2 records, at offsets 6 and 26; a trailing partial record is ignored.
  std::size_t n = (payload - 4) / 20;
  // The declared count can only lower the number that fits. Zero means no declaration, and the
  // length alone decides.
  if (p[3] != 0 && p[3] < n) n = p[3];
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t at = 6 + 20 * k;
    if (at + 20 > payload + 2) continue;
    auto record = ble::parse_log_record(p, at);
    if (!record) return tl::unexpected(record.error());
    out.push_back(*record);
  }
  return out;
}

}  // namespace

// The minor byte packs two numbers, low half first: major 4 with minor 0x21 reads as "4.1.2".
std::string sensor_firmware_version(std::uint8_t fw_major, std::uint8_t fw_minor) {
  return fmt::format("{}.{}.{}", fw_major, fw_minor & 0x0F, fw_minor >> 4);
}

// Leaves the link connected, because the erase that follows uses it. An empty log returns at once
// with no newest record.
asio::awaitable<expected<DownloadedLog, BleError>> read_log_head(const ble::PeripheralHandle& connection,
                                                                 std::chrono::milliseconds before_description,
                                                                 std::chrono::milliseconds idle_poll,
                                                                 std::chrono::milliseconds record_wait) {
  auto description = co_await start_and_describe(connection, before_description);
  if (!description) co_return tl::unexpected(description.error());
  DownloadedLog head{description->point_count, std::nullopt};
  if (head.points == 0) co_return head;
  const auto until = Clock::now() + record_wait;
  for (;;) {
    auto packet = co_await ble::read_characteristic(connection, ble::sensor_log::service, ble::sensor_log::data);
    if (!packet) co_return tl::unexpected(packet.error());
    const auto& p = *packet;
    if (!p.empty() && p[0] == 0x01) {
      auto records = multi_point_records(p);
      if (!records) co_return tl::unexpected(records.error());
      if (!records->empty()) {
        head.newest = records->front();
        co_return head;
      }
    } else if (p.size() >= 20) {
      auto record = ble::parse_log_record(p, 0);
      if (!record) co_return tl::unexpected(record.error());
      // A record of kind 4 ends the log. The head then returns with its point count but no newest
      // record.
      if (record->kind != 4) head.newest = *record;
      co_return head;
    }
    // The time is tested after the read, so at least one read happens even with a zero
    // record_wait. Empty, short and recordless multi-point packets all come here and are polled
    // again.
    if (Clock::now() >= until) {
      co_return tl::unexpected(BleError::ble(fmt::format(
          "the sensor sent no log record within {}ms of declaring {} points", record_wait.count(), head.points)));
    }
    co_await pause(idle_poll);
  }
}

// Runs one full download on a connected peripheral. The deadline is checked between steps and
// shortens the pauses; a BLE call already under way is not interrupted by it. The log itself is
// not erased here.
asio::awaitable<expected<SyncDownload, BleError>> download_sensor_log(SyncExchangeInput in) {
  const auto& link = in.connection;
  auto expired = [&] { return in.deadline && Clock::now() >= *in.deadline; };
  auto wait = [&](std::chrono::milliseconds d) {
    if (in.deadline) {
      // Rounding up keeps a shortened pause from ending before the deadline: 0.4 ms left becomes 1
      // ms, not 0. A deadline already past gives a zero pause.
      d = std::min(d, std::chrono::ceil<std::chrono::milliseconds>(std::max(*in.deadline - Clock::now(), Clock::duration::zero())));
    }
    return pause(d);
  };
  auto report = [&](std::uint32_t received, std::uint32_t total) {
    if (in.progress) in.progress(received, total);
  };
  SyncDownload out;
  out.firmware_version = sensor_firmware_version(in.fw_major, in.fw_minor);
  const bool legacy = in.fw_major < 4;

  co_await wait(in.pauses.settle);
  if (expired()) co_return tl::unexpected(BleError::sync_cancelled());
  auto live_raw = co_await ble::read_characteristic(link, ble::sensor::service, ble::sensor::live_environment);
  if (!live_raw) co_return tl::unexpected(live_raw.error());
  auto live = ble::parse_live_environment(*live_raw);
  if (!live) co_return tl::unexpected(live.error());
  // The log keeps calibrated values only; the live frame tells how far raw values sit from them.
  const std::int32_t vwc_correction = std::int32_t{u16_at(*live_raw, 14)} - std::int32_t{u16_at(*live_raw, 5)};
  const std::int32_t ec_correction = std::int32_t{u16_at(*live_raw, 16)} - std::int32_t{u16_at(*live_raw, 7)};

  if (!legacy) {
    ble::Bytes multi_point{0x4D, 0x08};
    auto requested = co_await ble::write_characteristic(link, std::move(multi_point), ble::sensor_log::service,
                                                        ble::sensor_log::control);
    // A refused request is only logged, because the record loop accepts single-record packets as
    // well.
    if (requested) {
      log::debug(download_target, "requested multi-point sync");
    } else {
      log::warn(download_target, fmt::format("multi-point request failed: {}", requested.error().to_string()));
    }
    co_await wait(in.pauses.after_request);
  }

  if (expired()) co_return tl::unexpected(BleError::sync_cancelled());
  auto description = co_await start_and_describe(link, in.pauses.before_description);
  if (!description) co_return tl::unexpected(description.error());
  const std::uint32_t total = description->point_count;
  log::info(download_target, "sync description received",
            {{"point_count", total}, {"interval", description->interval}, {"up_time", description->up_time}});
  // Progress is reported before the checks below, so a callback may see a total that is then
  // rejected.
  report(0, total);

  if (auto allowed = ble::check_declared_point_count(total); !allowed) {
    co_await ble::disconnect_peripheral(link);
    co_return tl::unexpected(allowed.error());
  }
  if (total > 1 && description->interval == 0) {
    // Every point would get the same time: the store would keep one of them and the erase
    // would destroy the rest.
    co_await ble::disconnect_peripheral(link);
    co_return tl::unexpected(BleError::invalid_packet(
        fmt::format("sensor log of {} points declares an interval of 0 seconds; its points cannot be dated", total)));
  }
  out.total_points = total;
  out.interval = description->interval;
  if (total == 0) {
    co_await ble::disconnect_peripheral(link);
    co_return out;
  }

  co_await wait(in.pauses.before_records);
  // One reference time serves all records. Taking it anew for each would let the transfer's own
  // duration shift the spacing between points.
  const auto reference = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto last_progress = Clock::now();
  std::uint32_t counter = 0;
  // The counter passed on is the record's position, 0 for the first, and together with the
  // interval it dates the reading. Only this lambda moves last_progress, so packets without
  // records count towards a stall.
  auto add = [&](const ble::SensorLogRecord& record) {
    if (!out.newest_record) out.newest_record = record;
    out.readings.push_back(ble::reading_from_log_record(record, in.serial_number, reference, description->interval,
                                                        counter, ec_correction, vwc_correction, in.source));
    ++counter;
    last_progress = Clock::now();
  };

  for (;;) {
    if (expired()) co_return tl::unexpected(BleError::sync_cancelled());
    if (Clock::now() - last_progress > std::chrono::seconds(in.stall_secs)) {
      log::warn(download_target, fmt::format("sync stalled after {}s at {}/{} points", in.stall_secs, counter, total));
      co_await ble::disconnect_peripheral(link);
      co_return tl::unexpected(BleError::sync_stall(in.stall_secs));
    }
    auto packet = co_await ble::read_characteristic(link, ble::sensor_log::service, ble::sensor_log::data);
    if (!packet) co_return tl::unexpected(packet.error());
    const auto& p = *packet;
    if (p.empty()) {
      co_await wait(in.pauses.idle_poll);
      continue;
    }
    if (p[0] == 0x01) {
      auto records = multi_point_records(p);
      if (!records) co_return tl::unexpected(records.error());
      for (const auto& record : *records) add(record);
      report(counter, total);
      // A whole packet is added before this test, so the count may pass the total: with 5 declared
      // and packets of 4, the loop ends at 8.
      if (counter <= kRecordCap && counter < total) {
        co_await wait(in.pauses.after_records);
        continue;
      }
      log::info(download_target, fmt::format("sync complete, received {} points (multi)", counter));
      break;
    }
    if (p.size() < 20) {
      co_await wait(in.pauses.idle_poll);
      continue;
    }
    auto record = ble::parse_log_record(p, 0);
    if (!record) co_return tl::unexpected(record.error());
    // The end shows on the packet after the last record: with a total of 3, the fourth full packet
    // ends the loop and is not kept. Kind 4 may end it earlier, with fewer points than declared.
    if (record->kind == 4 || counter > kRecordCap || counter >= total) {
      log::info(download_target, fmt::format("sync complete, received {} points", counter));
      break;
    }
    add(*record);
    report(counter, total);
    co_await wait(in.pauses.after_records);
  }

  co_await ble::disconnect_peripheral(link);
  out.points_received = static_cast<std::uint32_t>(out.readings.size());
  if (out.points_received > total) {
    // Every record is kept; the count no longer matches, so nothing erases this log.
    log::warn(download_target,
              fmt::format("sync received {} points, more than the {} the sensor declared; the log is kept on the sensor",
                          out.points_received, total),
              {{"received", out.points_received}, {"declared", total}});
  }
  co_return out;
}

}  // namespace vellmor::sensor_sync
