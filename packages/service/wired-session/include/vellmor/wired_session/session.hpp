#pragma once

// The authenticated USB-RS485 session with a controller: the link key from the keyring, the
// port, the hello and confirmation, sealed requests with their retry, and the one cached session
// that the wired commands share. Every call here blocks its thread: callers run them on the
// blocking pool.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/ble/error.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/keyring/keyring.hpp"
#include "vellmor/proto/session_keys.hpp"
#include "vellmor/proto/wire_error.hpp"
#include "vellmor/serial/port_list.hpp"
#include "vellmor/serial/serial_port.hpp"
#include "vellmor/wired_session/poison_lock.hpp"

namespace vellmor::wired_session {

using ble::BleError;
template <class T>
using Result = expected<T, BleError>;

inline constexpr std::string_view link_key_service = "app.vellmor.desktop.kyz-link-key";
inline constexpr std::uint32_t supported_baud_rate = 115200;
inline constexpr std::string_view session_invalid_prefix = "USB-RS485 session invalid: ";
inline constexpr std::string_view session_state_unavailable = "USB-RS485 session state is unavailable";

struct SessionSettings {
  std::chrono::milliseconds io_timeout{2'000};
  keyring::KeyringSettings keyring{};
  // Port paths taken as enumerated beside udev's list; only test builds fill it (udev lists
  // no pseudo-terminals).
  std::vector<std::string> extra_ports;
};

// What a wired command names, and the key of the cached session.
struct UsbRs485Target {
  std::string port_name;
  std::string device_id;
  std::uint64_t serial_number = 0;
  std::uint32_t baud_rate = 0;

  friend bool operator==(const UsbRs485Target&, const UsbRs485Target&) = default;
};

// The controller's 16-byte link key; wiped when it goes.
struct ControllerLinkKey {
  std::array<std::uint8_t, proto::kLinkKeySize> bytes{};
  ControllerLinkKey() = default;
  ControllerLinkKey(const ControllerLinkKey&) = delete;
  ControllerLinkKey& operator=(const ControllerLinkKey&) = delete;
  ~ControllerLinkKey();
};

BleError session_invalid(std::string_view text);
// An InvalidPacket error whose text begins with the session-invalid prefix and goes on.
bool is_session_invalid(const BleError& error);
// Status 1 to 8 of a reply; 2 and 3 are session-invalid.
BleError wired_status_error(std::uint8_t status);

// How the line behaved in the last exchange, for callers that must tell a controller that went
// quiet from one that answered badly or an adapter that is gone.
enum class LineOutcome : std::uint8_t {
  Answered,   // a reply that decoded, whatever its status
  Silent,     // the wait ran out with no non-zero byte
  Garbled,    // bytes that did not make a reply
  PortFault,  // the port itself failed (not a time-out)
};

// One confirmed session. Closing (or destroying) it closes the port and wipes the keys.
class UsbRs485Session {
 public:
  UsbRs485Session(serial::SerialPort port, std::uint32_t session_tag, std::unique_ptr<proto::SessionKeys> keys);
  UsbRs485Session(UsbRs485Session&&) noexcept = default;
  UsbRs485Session& operator=(UsbRs485Session&&) noexcept = default;
  ~UsbRs485Session();

  void close();

  serial::SerialPort port;
  std::optional<UsbRs485Target> target;
  std::uint64_t next_request_id = 1;
  std::uint32_t session_tag = 1;
  std::unique_ptr<proto::SessionKeys> keys;
  LineOutcome last_line = LineOutcome::Answered;  // of the last wired_request
};

// The wired identity record, as the commands answer it.
struct WiredIdentity {
  std::string device_id;
  std::string serial;
  std::string hw_rev;
  std::string fw_version;
  std::string mode;
  bool provisioned = false;
  std::optional<std::string> dev_eui;
  std::string rs485_role;
  std::uint32_t rs485_baud = 0;

  friend bool operator==(const WiredIdentity&, const WiredIdentity&) = default;
};

struct WiredChannelStatus {
  std::string state;
  std::string fault;
  std::uint8_t level_pct = 0;
  std::uint16_t current_ma = 0;
};

struct WiredControllerStatus {
  std::string device_fault;
  std::vector<WiredChannelStatus> channels;
};

// The records of the identity (op 2) and status (op 3) replies, each checked by its own rules.
expected<WiredIdentity, proto::WireError> decode_wired_identity(std::span<const std::uint8_t> payload);
expected<WiredControllerStatus, proto::WireError> decode_wired_status(std::span<const std::uint8_t> payload);

// The serial ports udev lists, then the extra ports of the settings (type unknown).
expected<std::vector<serial::PortInfo>, std::string> enumerate_ports(const SessionSettings& settings);

Result<std::unique_ptr<ControllerLinkKey>> load_controller_link_key(std::uint64_t serial_number,
                                                                    const SessionSettings& settings);
// The key's copies are wiped on every outcome.
Result<UsbRs485Session> open_usb_rs485_session(const std::string& port_name, std::uint32_t baud_rate,
                                               const ControllerLinkKey& link_key, const SessionSettings& settings);
// One sealed request and its reply's payload.
Result<std::vector<std::uint8_t>> wired_request(UsbRs485Session& session, std::uint8_t op,
                                                std::span<const std::uint8_t> payload);
// One framed request out and the framed reply (without its delimiter) back, with one retry.
Result<std::vector<std::uint8_t>> exchange_wired_frame(serial::SerialPort& port, std::span<const std::uint8_t> frame,
                                                       LineOutcome* line = nullptr);
Result<void> set_wired_timeout(UsbRs485Session& session, std::chrono::milliseconds timeout);
Result<WiredIdentity> read_wired_identity(UsbRs485Session& session);
Result<UsbRs485Session> connect_usb_rs485_controller(const UsbRs485Target& target, const SessionSettings& settings);

// The one cached session. Its lock is held for whole exchanges on the port; once broken (see
// PoisonLock) every later lock fails with the state sentence.
struct SessionSlot {
  std::mutex mutex;
  bool broken = false;
  std::optional<UsbRs485Session> session;
};

using SlotLock = PoisonLock<SessionSlot>;

Result<SlotLock> lock_session_slot(SessionSlot& slot);
// The cached session for the target, reused or newly connected (then replacing the old one).
Result<UsbRs485Session*> acquire_usb_rs485_session(SessionSlot& locked, const UsbRs485Target& target,
                                                   const SessionSettings& settings);
void drop_invalid_session(SessionSlot& locked, const BleError& error);
Result<void> close_usb_rs485_session(SessionSlot& slot, const UsbRs485Target& target);
// The controller's object as it sent it, key order included.
Result<nlohmann::ordered_json> probe_wired_controller(SessionSlot& slot, const UsbRs485Target& target,
                                                      const SessionSettings& settings);
Result<WiredControllerStatus> read_wired_status(SessionSlot& slot, const UsbRs485Target& target,
                                                const SessionSettings& settings);
Result<WiredIdentity> run_wired_device_info(SessionSlot& slot, const UsbRs485Target& target,
                                            const SessionSettings& settings);

// The answers' JSON, keys in the order the page reads them.
nlohmann::ordered_json port_info_json(const serial::PortInfo& port);
nlohmann::ordered_json identity_json(const WiredIdentity& identity);
nlohmann::ordered_json status_json(const WiredControllerStatus& status);

}  // namespace vellmor::wired_session
