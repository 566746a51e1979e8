/*
 * Encodes LoRa settings as short byte frames and writes them to a sensor's command characteristic.
 * The frame builders touch no radio; the profile and sub-band writes log first and then send
 * through write_lora_frame. Reading the DevEUI is a request and a reply: it listens for
 * notifications, writes the identity frame, then filters what arrives until a matching reply or
 * the deadline. The caller supplies the peripheral; nothing here connects or disconnects it.
 */
#include "vellmor/ble/lora_config.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/hex.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view target = "vellmor_core::ble::lora_config";

struct KindName {
  LoraNetworkKind kind;
  std::string_view name;
};
constexpr KindName kind_names[] = {
    {LoraNetworkKind::Disabled, "DISABLED"}, {LoraNetworkKind::Vellmor, "VELLMOR"},
    {LoraNetworkKind::Helium, "HELIUM"},     {LoraNetworkKind::Ttn, "TTN"},
    {LoraNetworkKind::Chirpstack, "CHIRPSTACK"}, {LoraNetworkKind::Other, "OTHER"},
};

constexpr std::uint8_t code_l = 0x4C;
constexpr std::uint8_t code_i = 0x49;
// Two code bytes and the eight bytes of an EUI.
constexpr std::size_t identity_reply_size = 10;

// Head bytes first, then the body; with no body the frame is the head alone.
std::vector<std::uint8_t> frame_of(std::initializer_list<std::uint8_t> head, std::span<const std::uint8_t> body = {}) {
  std::vector<std::uint8_t> frame(head);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Outside the coroutines: g++ 12 cannot keep a field list's initializer list in a coroutine frame.
void log_notification(const Notification& n) {
  const auto uuid = n.characteristic.to_string();
  const auto bytes = proto::hex_encode(n.value);
  log::debug(target, "control notification received",
             {{"uuid", uuid}, {"len", static_cast<std::uint64_t>(n.value.size())}, {"bytes", bytes}});
}

void log_dev_eui(const Eui& dev_eui) {
  const auto text = proto::hex_encode(dev_eui);
  log::info(target, "read factory DevEUI", {{"dev_eui", text}});
}

void log_profile(std::uint8_t kind) { log::info(target, "add/activate LoRa network profile", {{"network", kind}}); }

void log_sub_band(std::uint8_t sub_band) {
  log::info(target, "set LoRa sub-band (device will reboot to rejoin)", {{"subband", sub_band}});
}

// Waits for the identity reply until the deadline; other notifications are dropped without
// moving it.
asio::awaitable<expected<Eui, BleError>> await_identity(NotificationStream& stream, Clock::time_point deadline) {
  for (;;) {
    // The deadline is fixed by the caller: with 5 s in all, an unrelated notification after 2 s
    // leaves 3 s for the next wait.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto next = co_await stream.next(left);
    if (!next) {
      // An empty result means either a wait that ran out or a closed stream; only the closed
      // stream ends the loop here, as the time check above handles the other.
      if (stream.ended()) {
        co_return make_unexpected(BleError::ble("notification stream ended before DevEUI reply"));
      }
      continue;
    }
    log_notification(*next);
    if (next->characteristic != sensor::command) continue;
    // A command notification that is not an identity reply is skipped, not treated as an error.
    if (auto dev_eui = parse_identity_reply(next->value)) co_return *dev_eui;
  }
  co_return make_unexpected(BleError::ble("timed out waiting for DevEUI reply"));
}

}  // namespace

// A kind missing from the table gives UNKNOWN, which lora_network_kind_from_name() does not map
// back.
std::string_view lora_network_kind_name(LoraNetworkKind kind) {
  for (const auto& k : kind_names) {
    if (k.kind == kind) return k.name;
  }
  return "UNKNOWN";
}

std::optional<LoraNetworkKind> lora_network_kind_from_name(std::string_view name) {
  // The match is exact and case-sensitive: HELIUM is found, helium is not.
  for (const auto& k : kind_names) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> lora_identity_read_frame() { return frame_of({code_l, code_i}); }

// Layout is 0x4C, 0x2B, the kind, the join EUI, then the key, with the EUI and key bytes in the
// order they are given.
std::vector<std::uint8_t> lora_network_profile_frame(std::uint8_t kind, const Eui& join_eui, const AppKey& key) {
  auto frame = frame_of({code_l, 0x2B, kind}, join_eui);
  frame.insert(frame.end(), key.begin(), key.end());
  return frame;
}

std::vector<std::uint8_t> lora_sub_band_frame(std::uint8_t sub_band) { return frame_of({code_l, 0x42, sub_band}); }

std::vector<std::uint8_t> lora_app_eui_frame(const Eui& app_eui) { return frame_of({code_l, 0x45}, app_eui); }

std::vector<std::uint8_t> lora_app_key_frame(const AppKey& key) { return frame_of({code_l, 0x4B}, key); }

std::vector<std::uint8_t> lora_network_frame(std::uint8_t kind) { return frame_of({code_l, 0x43, kind}); }

// One byte carries the minutes, so 255 is the longest interval; 15 minutes gives 56 0F.
std::vector<std::uint8_t> uplink_interval_frame(std::uint8_t minutes) { return frame_of({0x56, minutes}); }

std::vector<std::uint8_t> sensor_restart_frame() { return frame_of({0x5A}); }

std::optional<Eui> parse_identity_reply(std::span<const std::uint8_t> value) {
  // The size is tested before the bytes are read; a longer reply passes and what follows the EUI
  // is ignored.
  if (value.size() < identity_reply_size || value[0] != code_l || value[1] != code_i) return std::nullopt;
  Eui dev_eui{};
  std::copy_n(value.begin() + 2, dev_eui.size(), dev_eui.begin());
  return dev_eui;
}

asio::awaitable<expected<void, BleError>> write_lora_frame(const PeripheralHandle& peripheral,
                                                           std::vector<std::uint8_t> frame) {
  co_return co_await write_characteristic(peripheral, std::move(frame), sensor::service, sensor::command);
}

asio::awaitable<expected<Eui, BleError>> read_factory_dev_eui(const PeripheralHandle& peripheral,
                                                              IdentityReadTimings timings) {
  auto control = find_characteristic(peripheral, sensor::service, sensor::command);
  if (!control) co_return make_unexpected(BleError::ble("live-environment control characteristic not found"));
  // Opened before subscribing, so the stream is already there when notifications start.
  auto stream = co_await notification_stream(peripheral);
  if (!stream) co_return make_unexpected(BleError::ble("notification stream failed: " + stream.error().text()));
  if (auto subscribed = co_await subscribe(peripheral, *control); !subscribed) {
    co_return make_unexpected(BleError::ble("subscribe to control failed: " + subscribed.error().text()));
  }
  log::debug(target, "subscribed to live control; settling before identity read");
  // Gives the subscription time to take effect; a reply sent before that could be missed.
  co_await sleep_for(timings.settle);

  // A placeholder only: both branches below replace it. A single outcome lets a failed write and a
  // missing reply go through the same unsubscribe.
  expected<Eui, BleError> outcome = make_unexpected(BleError::ble(std::string()));
  if (auto written = co_await write_lora_frame(peripheral, lora_identity_read_frame()); !written) {
    outcome = make_unexpected(std::move(written.error()));
  } else {
    log::debug(target, "wrote 'L','I' identity read; awaiting notification");
    // The reply time starts after the write, so neither settling nor a slow write uses it up.
    outcome = co_await await_identity(**stream, Clock::now() + timings.reply);
  }

  // A failed unsubscribe changes nothing for the caller: the link is about to be dropped anyway.
  (void)co_await unsubscribe(peripheral, *control);
  stream->reset();
  if (outcome) log_dev_eui(*outcome);
  co_return outcome;
}

asio::awaitable<expected<void, BleError>> write_lora_network_profile(const PeripheralHandle& peripheral,
                                                                     std::uint8_t kind, const Eui& join_eui,
                                                                     const AppKey& key) {
  // Only the kind is logged; the join EUI and the key stay out of the log.
  log_profile(kind);
  // The write wipes the frame's one copy.
  co_return co_await write_lora_frame(peripheral, lora_network_profile_frame(kind, join_eui, key));
}

asio::awaitable<expected<void, BleError>> write_lora_sub_band(const PeripheralHandle& peripheral,
                                                              std::uint8_t sub_band) {
  log_sub_band(sub_band);
  // Success means that the frame was written; nothing here waits for the reboot or the rejoin.
  co_return co_await write_lora_frame(peripheral, lora_sub_band_frame(sub_band));
}

}  // namespace vellmor::ble
