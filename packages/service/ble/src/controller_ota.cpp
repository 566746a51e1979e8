/*
 * Delivers a firmware image to the controller over Bluetooth and picks up again after a lost link.
 * Delivery first checks the image, opens the OTA link and sends BEGIN, then streams the image in
 * windows of chunks once the bank is erased, and finally sends END and waits for the verdict.
 * Answers to both control and data frames arrive on the control characteristic and are sorted out
 * by next_control. offset_ is the shared position: chunks advance it, acknowledgements overwrite
 * it, and a reconnect keeps it. A failure after the link was first opened is followed by an ABORT.
 */
#include "vellmor/ble/controller_ota.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/sensor_ota.hpp"
#include "vellmor/ble/transfer_link.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/protocol/wired_ota.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Result = expected<void, BleError>;

constexpr std::string_view target = "vellmor_core::ble::controller_ota";
constexpr std::uint8_t op_begin = 0x01;
constexpr std::uint8_t op_end = 0x02;
constexpr std::uint8_t data_ack = 0x10;
constexpr std::uint8_t status_ok = 0;
constexpr std::uint8_t status_offset = 4;

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The control frames have the byte layout of the wired update's requests.
Bytes control_frame(const protocol::WiredOtaRequest& request) {
  Bytes out(protocol::kWiredOtaEndLength);
  auto written = protocol::encode_wired_ota_request(request, out);
  // Cuts the buffer to the length the encoder wrote; a failed encoding leaves an empty frame.
  out.resize(written ? *written : 0);
  return out;
}

Bytes data_frame(std::uint32_t offset, const std::uint8_t* chunk, std::size_t length) {
  Bytes out(protocol::kWiredOtaChunkHeaderLength + length);
  auto written = protocol::encode_wired_ota_chunk(offset, proto::Bytes(chunk, length), out);
  out.resize(written ? *written : 0);
  return out;
}

// Byte 0 is the opcode, byte 1 the status, and bytes 2 to 5 hold the value with its lowest byte
// first: 10 00 00 04 00 00 gives 1,024. A shorter notification has no value and gives 0.
std::uint32_t value_of(const Bytes& notification) {
  return notification.size() >= 6 ? proto::get_u32_le(&notification[2]) : 0;
}

// The logging calls live outside the coroutines: g++ 12 mishandles field lists in their frames.
void log_starting(const KyzOtaRequest& request) {
  log::info(target, "ble_kyz_ota: starting exclusive OTA delivery",
            {{"serial", request.serial}, {"bytes", request.image.size()}, {"image_id", request.image_id}});
}
void log_begin_sent(const KyzOtaRequest& request) {
  log::info(target, "OTA BEGIN sent; waiting for bank erase",
            {{"image_bytes", request.image.size()}, {"image_id", request.image_id}});
}
void log_reconnecting(std::uint32_t reconnects, std::uint64_t offset, std::size_t total) {
  log::info(target, "OTA link dropped — reconnecting to resume",
            {{"reconnects", reconnects}, {"confirmed", offset}, {"total", total}});
}
void log_streamed(std::uint64_t offset) { log::debug(target, "image streamed", {{"sent", offset}}); }
void log_end_sent(std::uint32_t crc) {
  log::info(target, "OTA END sent; device verifying", {{"crc", fmt::format("{:08X}", crc)}});
}

// The connection's OTA characteristics and its notification stream, subscribed to the control.
struct OtaLink {
  KyzOtaCharacteristics characteristics;
  std::unique_ptr<NotificationStream> notifications;
};

// Used for the first connection and again after a reconnect, since characteristics and stream
// belong to one connection. The stream is taken before the subscription, so it exists when the
// first notification arrives.
asio::awaitable<expected<OtaLink, BleError>> open_ota_link(const PeripheralHandle& peripheral) {
  using Out = expected<OtaLink, BleError>;
  auto found = find_ota_characteristics(peripheral);
  if (!found) co_return Out(make_unexpected(std::move(found.error())));
  auto stream = co_await notification_stream(peripheral);
  if (!stream) co_return Out(make_unexpected(BleError::ble("notification stream failed: " + stream.error().text())));
  auto subscribed = co_await subscribe(peripheral, found->control);
  if (!subscribed) {
    co_return Out(make_unexpected(BleError::ble("subscribe to OTA control failed: " + subscribed.error().text())));
  }
  co_return Out(OtaLink{std::move(*found), std::move(*stream)});
}

// The first notification of the OTA control characteristic that `wanted` takes, within `limit`
// (fixed when the wait starts): none when the time ran out, the error when the stream ended.
asio::awaitable<expected<std::optional<Bytes>, BleError>> next_control(NotificationStream& stream,
                                                                       std::chrono::nanoseconds limit,
                                                                       std::function<bool(const Bytes&)> wanted) {
  using Out = expected<std::optional<Bytes>, BleError>;
  // Unwanted notifications are dropped, not kept for a later wait, and they do not extend the
  // deadline. `wanted` is held by value, so the lambda passed in lives as long as this coroutine.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return Out(std::nullopt);
    auto notification = co_await stream.next(left);
    if (!notification) {
      // An empty result has two causes that callers treat differently, so an ended stream becomes
      // an error while a timeout stays an empty value.
      if (stream.ended()) co_return Out(make_unexpected(BleError::ble("notification stream ended mid-OTA")));
      co_return Out(std::nullopt);
    }
    if (notification->characteristic == controller::ota_control && wanted(notification->value)) {
      co_return Out(std::move(notification->value));
    }
  }
}

// The answer to `opcode`: its value, or the rejection (of whatever opcode), the time-out or the
// stream's end.
asio::awaitable<expected<std::uint32_t, BleError>> wait_ota_answer(NotificationStream& stream, std::uint8_t opcode,
                                                                   std::chrono::nanoseconds limit) {
  using Out = expected<std::uint32_t, BleError>;
  // While waiting for END (0x02), a late data acknowledgement 10 00 is skipped, but 10 05 is taken
  // and reported as a rejection with ERR_CRC. Success therefore needs the right opcode, failure
  // does not.
  auto value = co_await next_control(stream, limit, [opcode](const Bytes& bytes) {
    return bytes.size() >= 2 && (bytes[1] != status_ok || bytes[0] == opcode);
  });
  if (!value) co_return Out(make_unexpected(std::move(value.error())));
  if (!*value) {
    co_return Out(make_unexpected(BleError::ble(fmt::format("timed out waiting for OTA ack 0x{:02X}", opcode))));
  }
  // The first star opens the expected and the second the optional; both were checked above.
  const auto& bytes = **value;
  if (bytes[1] != status_ok) {
    co_return Out(make_unexpected(BleError::ble(fmt::format("device rejected OTA op 0x{:02X}: {} ({})", bytes[0],
                                                            kyz_ota_status_name(bytes[1]), bytes[1]))));
  }
  co_return Out(value_of(bytes));
}

struct DataAck {
  std::uint8_t status = 0;
  std::uint32_t value = 0;
};

asio::awaitable<expected<DataAck, BleError>> wait_ota_data_ack(NotificationStream& stream,
                                                               std::chrono::nanoseconds limit) {
  using Out = expected<DataAck, BleError>;
  // Asks for the full six bytes, because the value becomes the next offset and a short frame would
  // read as 0. The status is passed on unjudged, as stream_chunk treats two of them as normal.
  auto value = co_await next_control(stream, limit,
                                     [](const Bytes& bytes) { return bytes.size() >= 6 && bytes[0] == data_ack; });
  if (!value) co_return Out(make_unexpected(std::move(value.error())));
  if (!*value) co_return Out(make_unexpected(BleError::ble("timed out waiting for OTA data ack")));
  co_return Out(DataAck{(**value)[1], value_of(**value)});
}

// What the stream loop does after a DATA write or an acknowledgement.
struct Step {
  enum class Kind : std::uint8_t { Continue, LinkDropped, Failed };
  Kind kind = Kind::Continue;
  // Set for LinkDropped and Failed, and deliver() dereferences it in both cases without a check.
  std::optional<BleError> error{};
};

// One delivery from check to verdict, meant for a single run(). It keeps references, so handle,
// request and progress callback must outlive it. The handle is the caller's own, and a reconnect
// replaces it, so the caller ends up with the current one.
class Delivery {
 public:
  Delivery(PeripheralHandle& peripheral, const KyzOtaRequest& request, KyzOtaProgress& progress)
      : peripheral_(peripheral), request_(request), progress_(progress), size_(request.image.size()) {}

  asio::awaitable<Result> run() {
    log_starting(request_);
    // Runs before the link is opened, so a bad image or signature never puts the controller into
    // its update mode. deliver() relies on the sizes checked here.
    if (auto checked = check_kyz_ota_image(request_.image, request_.signature, request_.options); !checked) {
      co_return checked;
    }
    auto opened = co_await open_ota_link(peripheral_);
    if (!opened) co_return Result(make_unexpected(std::move(opened.error())));
    link_ = std::move(*opened);
    auto delivered = co_await deliver();
    if (!delivered) {
      // The write has its own time bound, and its result is dropped, so the caller gets the error
      // that stopped the delivery and not one from the ABORT.
      co_await write_characteristic_core(request_.timings.abort_bound, peripheral_, control_frame(protocol::WiredOtaThirdForm{}),
                                         controller::service, controller::ota_control);
      log::info(target, "OTA aborted — asked device to exit exclusive mode");
    }
    co_await unsubscribe(peripheral_, link_.characteristics.control);
    co_return delivered;
  }

 private:
  // From BEGIN to the END answer; any failure here is followed by ABORT.
  asio::awaitable<Result> deliver() {
    const protocol::WiredOtaBegin begin{request_.options.bank, request_.image_id, static_cast<std::uint32_t>(size_)};
    auto begun = co_await write_characteristic(peripheral_, control_frame(begin), controller::service,
                                               controller::ota_control);
    if (!begun) co_return Result(make_unexpected(std::move(begun.error())));
    log_begin_sent(request_);
    // Streaming must wait for this answer, since it reports that the bank has been erased.
    auto erased = co_await wait_ota_answer(*link_.notifications, op_begin, request_.timings.erase_wait);
    if (!erased) co_return Result(make_unexpected(std::move(erased.error())));
    log::info(target, "bank erased — streaming image");

    bool first = true;
    while (offset_ < size_) {
      // Pauses before each chunk but the first, also after a reconnect.
      if (!first) co_await sleep_for(request_.options.pacing);
      first = false;
      auto step = co_await stream_chunk();
      if (step.kind == Step::Kind::Failed) co_return Result(make_unexpected(std::move(*step.error)));
      if (step.kind == Step::Kind::LinkDropped) {
        // BEGIN is not sent again after a reconnect; the loop simply goes on at offset_. If the
        // controller is at another position, its answer to a coming window moves offset_ there.
        auto resumed = co_await reconnect(std::move(*step.error));
        if (!resumed) co_return resumed;
      }
    }

    log_streamed(offset_);
    std::array<std::uint8_t, kyz_ota_signature_bytes> signature{};
    // The copy fits because check_kyz_ota_image has already held the signature to exactly this
    // array's length.
    std::copy(request_.signature.begin(), request_.signature.end(), signature.begin());
    const auto end = protocol::make_wired_ota_end(request_.image, signature);
    auto ended = co_await write_characteristic(peripheral_, control_frame(end), controller::service,
                                               controller::ota_control);
    if (!ended) co_return Result(make_unexpected(std::move(ended.error())));
    log_end_sent(end.image_crc32);
    auto verified = co_await wait_ota_answer(*link_.notifications, op_end, request_.timings.verify_wait);
    if (!verified) co_return Result(make_unexpected(std::move(verified.error())));
    // Full size is reported only after the verdict. A last window that was not filled gets no
    // acknowledgement of its own, so progress may have stopped short of the end until now.
    report(size_);
    log::info(target, "image verified and staged — device will reboot into the bootloader");
    co_return Result{};
  }

  // Sends one chunk and, when that fills the window, waits for the acknowledgement. With a window
  // of 4 and ten chunks it waits after the fourth and the eighth; the last two are covered by the
  // answer to END.
  asio::awaitable<Step> stream_chunk() {
    // The last chunk is cut to what is left: 1,000 bytes in chunks of 244 make four full ones and
    // one of 24.
    const auto length = std::min<std::size_t>(size_ - offset_, request_.options.chunk_size);
    const auto kind = request_.options.acknowledged_data ? WriteKind::WithResponse : WriteKind::WithoutResponse;
    auto written = co_await write_value(peripheral_, link_.characteristics.data,
                                        data_frame(static_cast<std::uint32_t>(offset_), &request_.image[offset_], length),
                                        kind);
    // offset_ has not moved yet, so after the reconnect the same chunk is sent again.
    if (!written) {
      co_return Step{Step::Kind::LinkDropped,
                     BleError::ble(fmt::format("OTA data write failed at {}: {}", offset_, written.error().text()))};
    }
    // Inside a window the position advances on trust. The chunk that fills the window does not add
    // its length, because the acknowledgement below sets offset_ itself. A window of 1 therefore
    // waits after each chunk.
    if (++unacknowledged_ < request_.options.window) {
      offset_ += length;
      co_return Step{};
    }
    unacknowledged_ = 0;
    auto ack = co_await wait_ota_data_ack(*link_.notifications, request_.timings.data_ack_wait);
    // A timeout is handled like a lost link as well, so silence leads to a reconnect rather than
    // to the end of the delivery.
    if (!ack) co_return Step{Step::Kind::LinkDropped, std::move(ack.error())};
    if (ack->status != status_ok && ack->status != status_offset) {
      co_return Step{Step::Kind::Failed, BleError::ble(fmt::format("device rejected OTA data: {} ({})",
                                                                   kyz_ota_status_name(ack->status), ack->status))};
    }
    // Status 4 asks to resume from the controller's offset, earlier or later; it confirms nothing.
    offset_ = ack->value;
    // Status 4 moves the position without reporting progress. The minimum keeps the reported
    // figure from passing the image size.
    if (ack->status == status_ok) report(std::min<std::uint64_t>(ack->value, size_));
    // Progress means a value above the highest so far. With acknowledgements of 400, 800, 400 and
    // 800, the last two both count as stalled, so a controller that keeps sending the position
    // back cannot hold the loop forever.
    if (ack->value > highest_acknowledged_) {
      highest_acknowledged_ = ack->value;
      stalled_windows_ = 0;
    } else if (++stalled_windows_ >= kyz_ota_stalled_windows) {
      co_return Step{Step::Kind::Failed, BleError::ble(fmt::format("OTA made no progress at {}/{} after {} windows",
                                                                   offset_, size_, stalled_windows_))};
    }
    co_return Step{};
  }

  asio::awaitable<Result> reconnect(BleError cause) {
    // The count covers the whole delivery and is not reset by progress in between. Past the limit,
    // the error quotes the cause of the latest drop.
    if (reconnects_ >= kyz_ota_max_reconnects) {
      co_return Result(make_unexpected(BleError::ble(
          fmt::format("OTA link dropped {} times, last at {}/{}: {}", reconnects_, offset_, size_, cause.text()))));
    }
    ++reconnects_;
    log_reconnecting(reconnects_, offset_, size_);
    const auto& timings = request_.timings;
    // The old link's stream and subscription go with it.
    link_.notifications.reset();
    co_await disconnect_peripheral(peripheral_);
    auto adapter = co_await scanner_adapter(request_.adapter_timings);
    if (!adapter) co_return Result(make_unexpected(std::move(adapter.error())));
    // Looks for the controller by its serial and not by the old handle, then resolves the id that
    // was found into a new handle.
    auto found = co_await find_peripheral_by_serial(*adapter, request_.serial, timings.reconnect_scan_window,
                                                    timings.reconnect_scan_windows);
    if (!found) co_return Result(make_unexpected(std::move(found.error())));
    auto resolved = co_await peripheral_by_id(*adapter, found->peripheral_id);
    if (!resolved) co_return Result(make_unexpected(std::move(resolved.error())));
    // Writes through the reference, so the ABORT and the unsubscribe in run() also use the new
    // connection.
    peripheral_ = std::move(*resolved);
    auto connected = co_await connect_peripheral(peripheral_, timings.reconnect_attempts);
    if (!connected) co_return Result(make_unexpected(std::move(connected.error())));
    auto secured = co_await run_security_step(peripheral_, timings.reconnect_settle, timings.security_ack);
    if (!secured) co_return secured;
    auto opened = co_await open_ota_link(peripheral_);
    if (!opened) co_return Result(make_unexpected(std::move(opened.error())));
    link_ = std::move(*opened);
    // The window is counted afresh on the new link, while offset_ and the stall count carry over.
    unacknowledged_ = 0;
    co_return Result{};
  }

  void report(std::uint64_t confirmed) {
    // An empty callback is allowed and skipped.
    if (progress_) progress_(static_cast<std::uint32_t>(confirmed), static_cast<std::uint32_t>(size_));
  }

  PeripheralHandle& peripheral_;
  const KyzOtaRequest& request_;
  KyzOtaProgress& progress_;
  const std::size_t size_;
  OtaLink link_{};
  // Next byte to send. Within a window it runs ahead of what the controller has confirmed, and
  // status 4 may set it back.
  std::uint64_t offset_ = 0;
  std::uint32_t unacknowledged_ = 0;
  std::uint32_t reconnects_ = 0;
  // Only ever rises, unlike offset_, and serves to detect stalled windows.
  std::uint64_t highest_acknowledged_ = 0;
  std::uint32_t stalled_windows_ = 0;
};

}  // namespace

// The position in the table is the status value, so the order must not change: 4 gives ERR_OFFSET,
// and 11 or more gives ERR_UNKNOWN.
std::string kyz_ota_status_name(std::uint8_t status) {
  static constexpr std::array<std::string_view, 11> names = {
      "OK",         "ERR_STATE", "ERR_SIZE",  "ERR_BANK",      "ERR_OFFSET", "ERR_CRC",
      "ERR_INCOMPLETE", "ERR_ARG", "ERR_FLASH", "ERR_SIGNATURE", "ERR_TRIAL"};
  return std::string(status < names.size() ? names[status] : "ERR_UNKNOWN");
}

expected<void, BleError> check_kyz_ota_image(const Bytes& image, const Bytes& signature,
                                             const KyzBleOtaOptions& options) {
  // The length is tested first, because reading the magic takes four bytes and a shorter image
  // would be read past its end.
  if (image.size() < 4 || proto::get_u32_le(image.data()) != gbl_magic) {
    return make_unexpected(BleError::ble("image is not a GBL (bad magic) — refusing to send"));
  }
  // An image of exactly the bank's size is accepted.
  if (image.size() > kyz_ota_bank_bytes) {
    return make_unexpected(
        BleError::ble(fmt::format("image {} bytes exceeds the {} byte OTA bank", image.size(), kyz_ota_bank_bytes)));
  }
  if (signature.size() != kyz_ota_signature_bytes) {
    return make_unexpected(BleError::ble(
        fmt::format("detached signature must be {} bytes (got {})", kyz_ota_signature_bytes, signature.size())));
  }
  // A chunk size of 0 would send empty chunks that never advance offset_, and a window needs at
  // least one chunk to be acknowledged.
  if (options.chunk_size == 0 || options.window == 0) return make_unexpected(BleError::ble("invalid OTA options"));
  return {};
}

// Both characteristics must be present. Control is looked up first, so firmware that has neither
// gets the message that hints at the missing OTA support.
expected<KyzOtaCharacteristics, BleError> find_ota_characteristics(const PeripheralHandle& peripheral) {
  auto control = find_characteristic(peripheral, controller::service, controller::ota_control);
  if (!control) {
    return make_unexpected(
        BleError::ble("Controller OTA control characteristic not found — firmware without the OTA GATT?"));
  }
  auto data = find_characteristic(peripheral, controller::service, controller::ota_data);
  if (!data) return make_unexpected(BleError::ble("Controller OTA data characteristic not found"));
  return KyzOtaCharacteristics{std::move(*control), std::move(*data)};
}

asio::awaitable<Result> run_ble_ota(PeripheralHandle& peripheral, const KyzOtaRequest& request,
                                    KyzOtaProgress progress) {
  Delivery delivery(peripheral, request, progress);
  // Awaits here instead of handing the inner awaitable back, because `delivery` and `progress`
  // live in this frame and run() uses them until it ends.
  co_return co_await delivery.run();
}

}  // namespace vellmor::ble
