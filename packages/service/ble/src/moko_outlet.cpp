/*
 * Sets up an outlet over BLE in one session: connect, subscribe, log in with a password, read
 * three identity values, then write the settings and read back those marked for verification. Each
 * request is a framed message sent by outlet_exchange, which waits for a reply with the same key
 * on a shared stream, so requests must not overlap. link_outlet checks its input before it touches
 * the radio and owns the connection from start to finish. A refusal by the outlet is kept apart
 * from a transport failure until the session turns it into an error.
 */
#include "vellmor/ble/moko_outlet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view target = "vellmor_core::ble::moko_outlet";
constexpr std::size_t header_length = 4;
constexpr std::size_t password_length = 8;

OutletError fail(OutletErrorKind kind, std::string message) { return {kind, std::move(message)}; }

std::string key_text(std::uint8_t key) { return fmt::format("0x{:02x}", key); }

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Secrets never reach a log line: the password request and the AppKey reply show their header only.
std::string loggable(std::uint8_t key, std::uint8_t secret_key, std::span<const std::uint8_t> frame) {
  // A frame shorter than the header is shown whole, since first() may not exceed the size.
  if (key == secret_key) return hex_text(frame.first(std::min(frame.size(), header_length)));
  return hex_text(frame);
}

std::string_view label_of(const OutletWrite& write) { return write.label ? std::string_view(*write.label) : "setting"; }

// A frame whose byte 3 promises more than it holds is no frame.
bool complete_frame(std::span<const std::uint8_t> value) {
  // The size test comes first because value[0] and value[3] are read after it. With 2 in byte 3
  // the frame needs 6 bytes; extra bytes at the end are allowed.
  return value.size() >= header_length && value[0] == outlet_frame_marker && value.size() >= header_length + value[3];
}

// Wipes a buffer that held the password when it goes, on every way out.
struct Wiped {
  // A reference, so the buffer must be declared before this guard and outlive it.
  Bytes& bytes;
  ~Wiped() { crypto::secure_wipe(bytes); }
};

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// All four must be present and subscribed before the login; a missing one ends the session.
constexpr Uuid link_characteristics[] = {outlet::login, outlet::notice, outlet::low_key, outlet::high_key};

// Everything of a link between its connection and its disconnection, which is the caller's.
asio::awaitable<expected<OutletLinkResult, OutletError>> run_connected(OutletLink& link, Bytes& password,
                                                                       const std::vector<OutletWrite>& writes) {
  for (const auto& c : link.peripheral.characteristics()) link.characteristics.emplace(c.uuid, c);

  auto stream = co_await notification_stream(link.peripheral);
  if (!stream)
    co_return make_unexpected(fail(OutletErrorKind::Protocol, "notifications failed: " + stream.error().text()));
  link.notifications = std::move(*stream);

  for (const auto& uuid : link_characteristics) {
    auto found = link.characteristics.find(uuid);
    if (found == link.characteristics.end()) {
      co_return make_unexpected(fail(OutletErrorKind::Protocol, "this device is not an LW005-MP outlet"));
    }
    auto subscribed = co_await subscribe(link.peripheral, found->second);
    if (!subscribed) {
      co_return make_unexpected(fail(OutletErrorKind::Protocol, "subscribe failed: " + subscribed.error().text()));
    }
  }
  co_await sleep_for(link.timings.settle);

  auto accepted = co_await outlet_write_key(link, outlet_key::password, password, true);
  // The login is over, so the password need not stay in memory during the reads and writes that
  // follow.
  crypto::secure_wipe(password);
  if (!accepted) co_return make_unexpected(std::move(accepted.error()));
  // An expected holding false means that the outlet answered and refused; a missing answer was
  // returned just above.
  if (!*accepted) co_return make_unexpected(fail(OutletErrorKind::Password, "the outlet refused the password"));

  OutletLinkResult result;
  Bytes* const identity[] = {&result.dev_eui, &result.app_eui, &result.app_key};
  // Relies on the three keys being consecutive from dev_eui and on identity[] listing the fields
  // in that same order.
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto value = co_await outlet_read_key(link, static_cast<std::uint8_t>(outlet_key::dev_eui + i));
    if (!value) co_return make_unexpected(std::move(value.error()));
    *identity[i] = std::move(*value);
  }

  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& write = writes[i];
    auto written = co_await outlet_write_key(link, write.key, write.bytes, false);
    if (!written) {
      const bool last = i + 1 == writes.size();
      // Of three writes only the third may go unanswered. A timeout or disconnect there counts as
      // success, while a Protocol error, such as a failed write, is still returned.
      if (!last || written.error().kind == OutletErrorKind::Protocol)
        co_return make_unexpected(std::move(written.error()));
      // Plugs reboot on some settings and may do so before they answer the last one.
      log::info(target, "outlet dropped the link on its last write: " + written.error().message, {{"key", write.key}});
      written = true;
    }
    if (!*written) {
      co_return make_unexpected(
          fail(OutletErrorKind::Rejected, fmt::format("the outlet refused: {}", label_of(write))));
    }
    // A last write accepted without an answer is read back too if it asks for verification, so it
    // then needs a live link.
    if (!write.verify) continue;
    auto kept = co_await outlet_read_key(link, write.key);
    if (!kept) co_return make_unexpected(std::move(kept.error()));
    if (*kept != write.bytes) {
      co_return make_unexpected(
          fail(OutletErrorKind::Rejected, fmt::format("the outlet did not keep: {}", label_of(write))));
    }
  }
  co_return result;
}

}  // namespace

std::string_view outlet_error_kind_name(OutletErrorKind kind) {
  switch (kind) {
    case OutletErrorKind::NotFound:
      return "not_found";
    case OutletErrorKind::Connect:
      return "connect";
    case OutletErrorKind::Password:
      return "password";
    case OutletErrorKind::Rejected:
      return "rejected";
    case OutletErrorKind::Timeout:
      return "timeout";
    case OutletErrorKind::Disconnected:
      return "disconnected";
    case OutletErrorKind::Protocol:
      return "protocol";
  }
  return "protocol";
}

std::string_view outlet_error_kind_variant(OutletErrorKind kind) {
  switch (kind) {
    case OutletErrorKind::NotFound:
      return "NotFound";
    case OutletErrorKind::Connect:
      return "Connect";
    case OutletErrorKind::Password:
      return "Password";
    case OutletErrorKind::Rejected:
      return "Rejected";
    case OutletErrorKind::Timeout:
      return "Timeout";
    case OutletErrorKind::Disconnected:
      return "Disconnected";
    case OutletErrorKind::Protocol:
      return "Protocol";
  }
  return "Protocol";
}

std::string OutletError::to_json() const {
  // ordered_json keeps the insertion order, so kind is written before message.
  nlohmann::ordered_json out = {{"kind", outlet_error_kind_name(kind)}, {"message", message}};
  return out.dump();
}

std::string OutletLinkResult::to_json() const {
  nlohmann::ordered_json out = {{"dev_eui", dev_eui}, {"app_eui", app_eui}, {"app_key", app_key}};
  return out.dump();
}

bool outlet_reply_for(std::span<const std::uint8_t> value, std::uint8_t key) {
  // Matches on the key alone; the operation byte is left to the caller to check.
  return complete_frame(value) && value[2] == key;
}

bool outlet_write_accepted(std::span<const std::uint8_t> reply) {
  // Byte 4 is read only when byte 3 promises at least one payload byte, which complete_frame() has
  // already found present. A payload starting with 01 is acceptance; any other value or an empty
  // payload is refusal.
  return complete_frame(reply) && reply[1] == outlet_write && reply[3] >= 1 && reply[4] == 1;
}

expected<Bytes, OutletError> decode_outlet_read_reply(std::span<const std::uint8_t> reply, std::uint8_t key) {
  if (!outlet_reply_for(reply, key) || reply[1] != outlet_read) {
    return make_unexpected(fail(OutletErrorKind::Protocol, fmt::format("unexpected reply for key {}", key_text(key))));
  }
  // Byte 3 sets the length: a 9-byte reply with 3 in it yields bytes 4 to 6 and drops the last
  // two.
  const auto value = reply.subspan(header_length, reply[3]);
  return Bytes(value.begin(), value.end());
}

Bytes build_outlet_frame(std::uint8_t operation, std::uint8_t key, std::span<const std::uint8_t> payload) {
  // Sized first: g++ 12 takes an insert after four bytes for an overflow.
  Bytes frame(header_length + payload.size());
  frame[0] = outlet_frame_marker;
  frame[1] = operation;
  frame[2] = key;
  // One byte holds the length, so a payload must not exceed 255 bytes; validate_outlet_writes()
  // checks this for settings.
  frame[3] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + header_length);
  return frame;
}

// Run before connecting, so a bad entry anywhere in the list stops the whole session before the
// first write.
expected<void, OutletError> validate_outlet_writes(const std::vector<OutletWrite>& writes) {
  for (const auto& w : writes) {
    // Both ends of the range count, so neither the password nor the AppKey can be changed through
    // this list.
    const bool reserved =
        (w.key >= outlet_key::password && w.key <= outlet_key::app_key) || w.key == outlet_key::reserved;
    if (reserved) {
      return make_unexpected(
          fail(OutletErrorKind::Protocol, fmt::format("key {} is not a network setting", key_text(w.key))));
    }
    if (w.bytes.size() > 255) {
      return make_unexpected(
          fail(OutletErrorKind::Protocol, fmt::format("key {} payload is too long", key_text(w.key))));
    }
  }
  return {};
}

asio::awaitable<expected<Bytes, OutletError>> outlet_exchange(OutletLink& link, std::uint8_t key, Bytes frame,
                                                              bool login) {
  // The frame may carry the password, so its buffer is wiped on each return, and also if the
  // coroutine is destroyed while it waits.
  Wiped wiped{frame};
  // Login goes to its own characteristic whatever the key; otherwise last_low itself still belongs
  // to the low one.
  const Uuid uuid = login ? outlet::login : key <= outlet_key::last_low ? outlet::low_key : outlet::high_key;
  auto found = link.characteristics.find(uuid);
  if (found == link.characteristics.end()) {
    co_return make_unexpected(fail(OutletErrorKind::Protocol, "the outlet has no characteristic " + uuid.to_string()));
  }
  {
    const auto shown = loggable(key, outlet_key::password, frame);
    log::debug(target, "outlet ->", {{"key", key}, {"frame", shown}});
  }
  // Some plugs only take one of the two write forms.
  auto written = co_await write_value(link.peripheral, found->second, frame, WriteKind::WithResponse);
  if (!written) {
    const auto first = written.error().text();
    log::debug(target, "write with response failed; trying without", {{"error", first}});
    written = co_await write_value(link.peripheral, found->second, frame, WriteKind::WithoutResponse);
    if (!written) co_return make_unexpected(fail(OutletErrorKind::Protocol, "write failed: " + written.error().text()));
  }
  // Starts after the write, so a slow write or the second attempt does not shorten the wait for
  // the reply.
  const auto deadline = Clock::now() + link.timings.reply;
  for (;;) {
    const auto left = deadline - Clock::now();
    std::optional<Notification> next;
    if (left > Clock::duration::zero()) next = co_await link.notifications->next(left);
    if (!next) {
      if (link.notifications->ended()) {
        co_return make_unexpected(fail(OutletErrorKind::Disconnected, "the outlet disconnected"));
      }
      // If a wait comes back empty before the deadline, the loop goes on with the time that is
      // left.
      if (Clock::now() < deadline) continue;
      co_return make_unexpected(fail(OutletErrorKind::Timeout, fmt::format("key {} got no reply", key_text(key))));
    }
    // Any notification on this characteristic is taken as the outlet hanging up, whatever its
    // content.
    if (next->characteristic == outlet::notice) {
      co_return make_unexpected(fail(OutletErrorKind::Disconnected, "the outlet is closing the link"));
    }
    const auto& value = next->value;
    // Late replies for another key and incomplete frames are passed over without extending the
    // deadline.
    if (!outlet_reply_for(value, key)) continue;
    const auto shown = loggable(key, outlet_key::app_key, value);
    log::debug(target, "outlet <-", {{"key", key}, {"reply", shown}});
    co_return std::move(next->value);
  }
}

asio::awaitable<expected<bool, OutletError>> outlet_write_key(OutletLink& link, std::uint8_t key,
                                                              std::span<const std::uint8_t> value, bool login) {
  auto reply = co_await outlet_exchange(link, key, build_outlet_frame(outlet_write, key, value), login);
  if (!reply) co_return make_unexpected(std::move(reply.error()));
  co_return outlet_write_accepted(*reply);
}

asio::awaitable<expected<Bytes, OutletError>> outlet_read_key(OutletLink& link, std::uint8_t key) {
  auto reply = co_await outlet_exchange(link, key, build_outlet_frame(outlet_read, key, {}), false);
  if (!reply) co_return make_unexpected(std::move(reply.error()));
  auto value = decode_outlet_read_reply(*reply, key);
  // The reply may hold the AppKey; value is already a copy, so wiping the buffer does not touch
  // it.
  crypto::secure_wipe(*reply);
  co_return value;
}

asio::awaitable<expected<OutletLinkResult, OutletError>> link_outlet(PeripheralHandle peripheral, std::string password,
                                                                     std::vector<OutletWrite> writes,
                                                                     OutletTimings timings) {
  Bytes secret(password.begin(), password.end());
  crypto::secure_wipe(password);
  Wiped wiped{secret};

  if (auto valid = validate_outlet_writes(writes); !valid) co_return make_unexpected(std::move(valid.error()));
  // Eight bytes are eight characters only in ASCII; an accented letter in UTF-8 takes at least
  // two.
  const bool ascii = std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b < 0x80; });
  if (secret.size() != password_length || !ascii) {
    co_return make_unexpected(fail(OutletErrorKind::Password, "the outlet password is 8 characters"));
  }

  auto connected = co_await connect_peripheral(peripheral, timings.connect_attempts);
  if (!connected) {
    // Also after a failed connect, so that a half-open link is not left behind.
    co_await disconnect_peripheral(peripheral);
    co_return make_unexpected(fail(OutletErrorKind::Connect, connected.error().to_string()));
  }
  OutletLink link{std::move(peripheral), {}, nullptr, timings};
  auto result = co_await run_connected(link, secret, writes);
  // The stream goes before the link it listens to is closed.
  link.notifications.reset();
  co_await disconnect_peripheral(link.peripheral);
  co_return result;
}

}  // namespace vellmor::ble
