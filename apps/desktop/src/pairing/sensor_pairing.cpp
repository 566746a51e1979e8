/*
 * Pairs a sensor by challenge and response over BLE and answers with the token it issues.
 * pair_device fetches the shared key from the system keyring on the blocking pool, then takes the
 * radio lease and connects. exchange opens the pairing, reads a nonce, writes back a keyed hash of
 * it and reads the result, in that order, with a pause after each write. The connection and the
 * lease are given back before the outcome is reported.
 */
#include "sensor_pairing.hpp"

#include <array>
#include <chrono>
#include <iterator>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/ble/sensor_frames.hpp"
#include "vellmor/crash_report/capture.hpp"
#include "vellmor/crypto/hmac.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/keyring/keyring.hpp"
#include "vellmor/log/logger.hpp"

#include "../ble_commands/sensor_steps.hpp"
#include "pairing_link.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using ble::BleError;

constexpr std::size_t key_bytes = 16;
// Half of the 32-byte SHA-256 digest.
constexpr std::size_t answer_bytes = 16;
constexpr std::uint8_t open_exchange = 0x53;  // "S"

// Bytes zeroed when they go, also when the command is abandoned in the middle of the exchange.
struct WipedBytes {
  ble::Bytes bytes;
  // Copying is barred because a copy would be a second buffer holding the secret. The declared
  // destructor and copy members also leave the type without a move, so the bytes are moved into
  // the member after construction.
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { crypto::secure_wipe(bytes); }
};

using KeyResult = expected<keyring::SecretBytes, BleError>;

// Blocks on D-Bus, and on an unlock prompt when the keyring is locked.
KeyResult read_pairing_key(std::chrono::milliseconds timeout) {
  keyring::KeyringSettings settings;
  settings.timeout = timeout;
  auto entry = keyring::Entry::open(std::string(sensor_pairing_key_service), std::string(sensor_pairing_key_account),
                                    settings);
  if (!entry) return make_unexpected(BleError::config("system keyring: " + entry.error().message));
  auto secret = entry->read_secret();
  if (!secret) {
    // A missing entry gets its own message, naming the service and account to look under; other
    // failures keep the keyring's text.
    if (secret.error().kind == keyring::KeyringError::Kind::NoEntry) {
      return make_unexpected(BleError::config(fmt::format(
          "the sensor pairing key is not in the system keyring (service \"{}\", account \"{}\")",
          sensor_pairing_key_service, sensor_pairing_key_account)));
    }
    return make_unexpected(BleError::config("system keyring: " + secret.error().message));
  }
  // HMAC accepts keys of any length, so a wrong one would show up only as a failed pairing. A
  // 16-byte key stored as its 32 hexadecimal characters, for example, is refused here.
  if (secret->size() != key_bytes) {
    return make_unexpected(BleError::config(
        fmt::format("the sensor pairing key in the system keyring is {} bytes, wanted {}", secret->size(), key_bytes)));
  }
  return std::move(*secret);
}

// Wraps the blocking read in a coroutine so that co_spawn can run it on the pool.
asio::awaitable<KeyResult> read_pairing_key_task(std::chrono::milliseconds timeout) {
  co_return read_pairing_key(timeout);
}

asio::awaitable<KeyResult> read_key_on_pool(const DesktopApp& app) {
  // Without a pool the read is refused, not run on the caller's executor, where it would hold up
  // other work.
  if (!app.blocking) co_return KeyResult(make_unexpected(BleError::config("the system keyring is unavailable")));
  co_return co_await asio::co_spawn(app.blocking, read_pairing_key_task(app.settings.pairing.keyring_timeout),
                                    asio::use_awaitable);
}

// The first 16 bytes of HMAC-SHA-256 of the whole nonce under the key.
expected<void, BleError> answer_nonce(const keyring::SecretBytes& key, std::span<const std::uint8_t> nonce,
                                      ble::Bytes& answer) {
  // Room for the full digest; the array is wiped on both paths, including the half that is not
  // sent.
  std::array<std::uint8_t, crypto::kSha256Size> mac{};
  auto computed = crypto::hmac_sha256(key.bytes(), nonce, mac);
  if (!computed) {
    crypto::secure_wipe(mac);
    const std::string reason(crypto::to_string(computed.error()));
    return make_unexpected(BleError::pairing_failed("keyed hash failed: " + reason));
  }
  // Bytes 0 to 15 go into the answer and bytes 16 to 31 are dropped.
  answer.assign(mac.begin(), mac.begin() + answer_bytes);
  crypto::secure_wipe(mac);
  return {};
}

// Two digits per byte with the leading zero kept: 0x0a gives "0a", so 16 bytes always make 32
// characters.
std::string lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

using ExchangeResult = expected<std::string, BleError>;

ExchangeResult pairing_error(std::string text) { return make_unexpected(BleError::pairing_failed(std::move(text))); }

// "S", the nonce, the answer, the result; the token as lower-case hex text.
asio::awaitable<ExchangeResult> exchange(const ble::PeripheralHandle& peripheral, const keyring::SecretBytes& key,
                                         const PairingSettings& settings) {
  log::debug(pairing_log_target, "pair: writing 'S' to security control");
  // The parentheses mean one byte with the value 0x53. In braces, a vector would take both numbers
  // as elements.
  ble::Bytes open(1, open_exchange);
  auto opened = co_await ble::write_characteristic(peripheral, std::move(open), ble::security::service,
                                                   ble::security::control);
  if (!opened) co_return ExchangeResult(make_unexpected(std::move(opened.error())));
  // Gives the sensor time to put up its nonce before the read.
  co_await pause(settings.nonce_wait);

  log::debug(pairing_log_target, "pair: reading nonce from security challenge");
  WipedBytes nonce;
  auto nonce_read = co_await ble::read_characteristic(peripheral, ble::security::service, ble::security::challenge);
  if (!nonce_read) co_return pairing_error("reading pairing nonce: " + nonce_read.error().to_string());
  nonce.bytes = std::move(*nonce_read);
  // An empty nonce would hash to the same answer under a given key each time, so it is refused
  // before anything is hashed.
  if (nonce.bytes.empty()) co_return pairing_error("empty nonce from device");
  log::debug(pairing_log_target, fmt::format("pair: received {}-byte nonce", nonce.bytes.size()));

  WipedBytes answer;
  if (auto answered = answer_nonce(key, nonce.bytes, answer.bytes); !answered) {
    co_return ExchangeResult(make_unexpected(std::move(answered.error())));
  }
  log::debug(pairing_log_target, "pair: writing 16-byte HMAC response to security challenge");
  // Goes to the same characteristic the nonce was read from. The bytes are not moved out, so the
  // buffer stays here for WipedBytes to zero.
  auto written = co_await ble::write_characteristic(peripheral, answer.bytes, ble::security::service,
                                                    ble::security::challenge);
  if (!written) co_return ExchangeResult(make_unexpected(std::move(written.error())));
  co_await pause(settings.result_wait);

  log::debug(pairing_log_target, "pair: reading security response");
  auto result_read =
      co_await ble::read_characteristic(peripheral, ble::security::service, ble::security::pairing_answer);
  if (!result_read) co_return pairing_error("reading pairing result: " + result_read.error().to_string());
  WipedBytes result;
  result.bytes = std::move(*result_read);
  // The sensor's verdict is decided here: bytes that do not parse as a token end the exchange with
  // the parser's error.
  auto token = ble::parse_pairing_token_response(result.bytes);
  if (!token) co_return ExchangeResult(make_unexpected(std::move(token.error())));
  log::info(pairing_log_target, "pair: pairing successful, token length = 16");
  // The hex text is a second form of the token, and pair_device wipes it once the answer is built.
  auto text = lower_hex(*token);
  crypto::secure_wipe(*token);
  co_return ExchangeResult(std::move(text));
}

}  // namespace

asio::awaitable<CommandAnswer> pair_device(const DesktopApp& app, CommandCall& call) {
  // A serial beyond 32 bits names no device: refused here rather than cut to another one's.
  auto serial = ArgumentReader(call).u32("serialNumber");
  if (!serial) co_return fail(std::move(serial.error()));
  log::info(pairing_log_target, fmt::format("pair_device: starting pairing for serial {}", *serial));

  // Before the radio: without the key there is nothing to answer the sensor with.
  auto key = co_await read_key_on_pool(app);
  if (!key) {
    const auto error = key.error().to_string();
    log::warn(pairing_log_target, fmt::format("pair_device: pairing failed for serial {}: {}", *serial, error));
    co_return fail("pairing failed: " + error);
  }

  const auto& settings = app.settings.ble;
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return fail(std::move(lease.error()));
  PairingLinkTexts texts;
  texts.not_found = "device not found: ";
  texts.scanning_log = fmt::format("pair_device: scanning for device {}", *serial);
  texts.connecting_log = "pair_device: connecting to device";
  auto linked = co_await connect_for_pairing(settings, *serial, std::move(texts));
  // Nothing is connected on this path, so only the lease is given back.
  if (!linked) {
    ble::release_radio_lease(std::move(*lease));
    co_return fail(std::move(linked.error()));
  }
  // The result is not looked at until the key is wiped, the sensor disconnected and the lease
  // released, so success and failure share the same clean-up.
  auto token = co_await exchange(linked->peripheral, *key, app.settings.pairing);
  key->wipe();
  co_await ble::disconnect_peripheral(linked->peripheral);
  ble::release_radio_lease(std::move(*lease));

  // Reached only when the exchange itself failed; a missing key or a failed connection has already
  // returned above.
  if (!token) {
    const auto error = token.error().to_string();
    log::warn(pairing_log_target, fmt::format("pair_device: pairing failed for serial {}: {}", *serial, error));
    crash_report::capture_message(crash_report::Level::Warning,
                                  fmt::format("BLE pairing failed for serial {}: {}", *serial, error));
    co_return fail("pairing failed: " + error);
  }
  log::info(pairing_log_target, fmt::format("pair_device: pairing successful for serial {}", *serial));
  // Doubled braces are fmt's escape for single ones. The token is only hexadecimal digits, so it
  // needs no JSON escaping: "0aff" would give {"token":"0aff","success":true}.
  auto answer = fmt::format(R"({{"token":"{}","success":true}})", *token);
  crypto::secure_wipe(*token);
  co_return answer;
}

}  // namespace vellmor::desktop
