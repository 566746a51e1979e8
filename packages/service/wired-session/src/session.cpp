/*
 * Opens keyed sessions with a controller on a USB-RS485 adapter, keeps one in a SessionSlot and
 * runs numbered requests on it. Connecting loads the link key, exchanges a hello under keys
 * derived from it, derives session keys, confirms them and compares the reported identity with the
 * target. wired_request then frames each operation, and exchange_wired_frame moves the bytes and
 * records what the line did. Errors that make a session unusable carry a text prefix, by which the
 * slot functions know to drop it. The remaining functions check the decoded records and turn them
 * into JSON.
 */
#include "vellmor/wired_session/session.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "vellmor/core/controller_identity.hpp"
#include "vellmor/core/device_kind.hpp"
#include "vellmor/crypto/random.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/proto/byte_cursor.hpp"
#include "vellmor/proto/session_hello.hpp"
#include "vellmor/proto/wired_device_identity.hpp"
#include "vellmor/proto/wired_frame.hpp"

namespace vellmor::wired_session {
namespace {

constexpr std::uint8_t op_probe = 1;
constexpr std::uint8_t op_identity = 2;
constexpr std::uint8_t op_status = 3;
// One device fault byte, then four states, four faults and four levels of one byte each, then four
// 16-bit currents: 1 + 4 + 4 + 4 + 8 = 21.
constexpr std::size_t status_record_size = 21;
constexpr std::size_t probe_max_depth = 128;

BleError invalid(std::string text) { return BleError::invalid_packet(std::move(text)); }
BleError config(std::string text) { return BleError::config(std::move(text)); }
// Carries no session-invalid prefix, so a failure to encode a frame does not by itself drop a
// cached session.
BleError codec(const proto::WiredFrameError& error) { return invalid("invalid packet: " + error.to_string()); }

// Unicode white space as UTF-8 at either end of a text.
bool has_surrounding_space(std::string_view text) {
  static constexpr std::string_view spaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Looks only at the two ends: "COM3 " is refused, while a space inside a name is not. Multi-byte
  // spaces are compared as whole sequences.
  return std::any_of(std::begin(spaces), std::end(spaces), [&](std::string_view s) {
    return text.starts_with(s) || text.ends_with(s);
  });
}

// Fills the value's own bytes with random data and draws again while it equals T{}. T must
// therefore be a plain type for which any byte pattern is a value. A random source failure ends
// the loop with an error.
template <class T>
expected<T, BleError> draw_nonzero(const char* what) {
  for (;;) {
    T value{};
    auto filled = crypto::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    if (!filled) return make_unexpected(config(fmt::format("cannot draw the session {}", what)));
    if (value != T{}) return value;
  }
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// In these four tables the position is the value sent on the wire, so entries must not be
// reordered. The decoders compare the byte with the table size before using it as an index.
constexpr std::string_view fault_names[] = {
    "none",       "overcurrent", "stuck_valve", "ac_loss",       "dc_rail_fault",    "harness_mismatch",
    "thermal_limit", "rtc_fault", "flash_fault", "comms_loss",   "brownout",         "leak_detected",
    "mode_mismatch", "output_bus_fault", "no_coil_current", "no_load_current"};
constexpr std::string_view channel_state_names[] = {"unknown", "off", "on", "open", "closed"};
constexpr std::string_view power_names[] = {"unknown", "ac", "dc"};
constexpr std::string_view role_names[] = {"modbus_master", "modbus_slave", "bacnet_mstp", "usb_app"};

// The record of op 2 in wire order, checked against its own rules.
struct IdentityRecord {
  bool provisioned = false;
  std::uint8_t mode = 0;
  std::uint8_t hw_rev = 0;
  std::uint32_t serial = 0;
  std::array<std::uint8_t, 8> dev_eui{};
  std::string firmware;
  std::uint8_t power = 0;
  std::uint8_t role = 0;
  std::uint32_t baud = 0;
};

// Reads the fields strictly in wire order and stops at the first one that cannot be read. The
// record is filled only after the cursor has accepted the end of the payload; the value checks
// follow.
expected<IdentityRecord, proto::WireError> decode_identity_record(proto::Bytes payload) {
  const auto bad = make_unexpected(proto::WireError::invalid_value());
  proto::ByteCursor cursor(payload);
  IdentityRecord r;
  auto version = cursor.read_u8();
  if (!version) return make_unexpected(version.error());
  // Only layout version 1 is read; the fields below have fixed meanings for that version alone.
  if (*version != 1) return bad;
  auto provisioned = cursor.read_u8();
  if (!provisioned) return make_unexpected(provisioned.error());
  // The flag must be exactly 0 or 1, so another value is an error and not simply "true".
  if (*provisioned > 1) return bad;
  r.provisioned = *provisioned == 1;
  auto mode = cursor.read_u8();
  if (!mode) return make_unexpected(mode.error());
  auto hw_rev = cursor.read_u8();
  if (!hw_rev) return make_unexpected(hw_rev.error());
  auto serial = cursor.read_u32_le();
  if (!serial) return make_unexpected(serial.error());
  auto dev_eui = cursor.read_array8();
  if (!dev_eui) return make_unexpected(dev_eui.error());
  auto firmware = cursor.read_len_prefixed();
  if (!firmware) return make_unexpected(firmware.error());
  auto power = cursor.read_u8();
  if (!power) return make_unexpected(power.error());
  auto role = cursor.read_u8();
  if (!role) return make_unexpected(role.error());
  auto baud = cursor.read_u32_le();
  if (!baud) return make_unexpected(baud.error());
  if (auto finished = cursor.finish(); !finished) return make_unexpected(finished.error());
  r.mode = *mode;
  r.hw_rev = *hw_rev;
  r.serial = *serial;
  r.dev_eui = *dev_eui;
  r.firmware.assign(firmware->begin(), firmware->end());
  r.power = *power;
  r.role = *role;
  r.baud = *baud;
  // identity_of indexes the power and role tables with these bytes without testing them again, so
  // it depends on this check.
  if (r.power >= std::size(power_names) || r.role >= std::size(role_names) || r.baud == 0) return bad;
  // The shared check: firmware text in the device-id place and the baud rate in the version's.
  proto::WiredDeviceIdentity shared{r.firmware, r.provisioned, r.mode, r.hw_rev, r.serial, r.dev_eui, r.baud};
  if (auto valid = proto::validate_wired_device_identity(shared); !valid) return make_unexpected(valid.error());
  return r;
}

// Builds the text form of a checked record. A provisioned serial of 0x0001A2B3 gives device id
// "VELLMOR-KYZ-A2B3" from the low 16 bits and serial "0001A2B3" from all 32; an unprovisioned
// controller gets '?' in place of the hyphen.
WiredIdentity identity_of(const IdentityRecord& r) {
  WiredIdentity id;
  id.device_id = fmt::format("VELLMOR-KYZ{}{:04X}", r.provisioned ? '-' : '?', r.serial & 0xFFFFu);
  id.serial = fmt::format("{:08X}", r.serial);
  // Revisions 1 to 26 become letters, so 3 gives 'A' + 2, "RevC". Outside that range the number is
  // printed, as in "Rev0" or "Rev27".
  id.hw_rev = (r.hw_rev >= 1 && r.hw_rev <= 26) ? fmt::format("Rev{}", static_cast<char>('A' + r.hw_rev - 1))
                                                 : fmt::format("Rev{}", r.hw_rev);
  id.fw_version = r.firmware;
  // The mode text comes from the power byte. The record's own mode byte is used only in the shared
  // identity check.
  id.mode = std::string(power_names[r.power]);
  id.provisioned = r.provisioned;
  // Left empty for an unprovisioned controller, even though the record always carries the eight
  // bytes.
  if (r.provisioned) id.dev_eui = hex_upper(r.dev_eui);
  id.rs485_role = std::string(role_names[r.role]);
  id.rs485_baud = r.baud;
  return id;
}

}  // namespace

// Decodes the fixed record of op_status. Bytes after the first 21 are ignored, so a longer record
// is still accepted, while a shorter one is a length error.
expected<WiredControllerStatus, proto::WireError> decode_wired_status(std::span<const std::uint8_t> p) {
  if (p.size() < status_record_size) return make_unexpected(proto::WireError::bad_length(status_record_size, p.size()));
  WiredControllerStatus status;
  if (p[0] >= std::size(fault_names)) return make_unexpected(proto::WireError::invalid_value());
  status.device_fault = std::string(fault_names[p[0]]);
  // Each property has its own run of four entries. For channel 2 the state is p[3], the fault
  // p[7], the level p[11] and the current the little-endian pair at p[17] and p[18].
  for (std::size_t ch = 0; ch < 4; ++ch) {
    const auto state = p[1 + ch];
    const auto fault = p[5 + ch];
    if (state >= std::size(channel_state_names) || fault >= std::size(fault_names))
      return make_unexpected(proto::WireError::invalid_value());
    status.channels.push_back({std::string(channel_state_names[state]), std::string(fault_names[fault]), p[9 + ch],
                               proto::get_u16_le(p.data() + 13 + 2 * ch)});
  }
  return status;
}

expected<WiredIdentity, proto::WireError> decode_wired_identity(std::span<const std::uint8_t> payload) {
  return decode_identity_record(payload).map(identity_of);
}

namespace {

// The usual frame of an operation on the cached session: lock, acquire, work, drop on a
// session-invalid error.
template <class T, class Work>
Result<T> on_cached_session(SessionSlot& slot, const UsbRs485Target& target, const SessionSettings& settings,
                            Work work) {
  // Held until the work is done, so requests made through the same slot cannot interleave on the
  // line, and the session pointer stays valid.
  auto lock = lock_session_slot(slot);
  if (!lock) return make_unexpected(std::move(lock.error()));
  auto session = acquire_usb_rs485_session(slot, target, settings);
  if (!session) return make_unexpected(std::move(session.error()));
  Result<T> result = work(**session);
  // Only session-invalid errors empty the slot. After a busy answer or an undecodable payload the
  // session stays cached for the next call.
  if (!result) drop_invalid_session(slot, result.error());
  return result;
}

}  // namespace

// Wipes the key wherever its owner goes out of scope, including on early error returns.
ControllerLinkKey::~ControllerLinkKey() { crypto::secure_wipe(bytes); }

// Marks an error as fatal for the session by its text prefix. Code that adds words in front of
// such a text would hide the mark from is_session_invalid, and the session would stay cached.
BleError session_invalid(std::string_view text) {
  return BleError::invalid_packet(std::string(session_invalid_prefix) + std::string(text));
}

bool is_session_invalid(const BleError& error) {
  return error.kind() == BleError::Kind::InvalidPacket && error.text().size() > session_invalid_prefix.size() - 1 &&
         std::string_view(error.text()).starts_with(session_invalid_prefix);
}

// Turns a non-zero response status into an error. Only 2 and 3, the link key and repeated id
// rejections, end the session; the others leave it usable.
BleError wired_status_error(std::uint8_t status) {
  switch (status) {
    case 1: return invalid("the controller rejected the wired request format");
    case 2: return session_invalid("the controller rejected this device link key");
    case 3: return session_invalid("the controller rejected a repeated request id");
    case 4: return invalid("the controller is busy with another wired request");
    case 5: return invalid("the controller firmware does not support this wired operation");
    case 6: return invalid("the controller RS-485 port is assigned to Modbus or BACnet; select USB app mode first");
    case 7: return invalid("the controller rejected the requested operation");
    default: return invalid("the controller failed while processing the wired request");
  }
}

UsbRs485Session::UsbRs485Session(serial::SerialPort p, std::uint32_t tag, std::unique_ptr<proto::SessionKeys> k)
    : port(std::move(p)), session_tag(tag), keys(std::move(k)) {}

UsbRs485Session::~UsbRs485Session() { close(); }

// May run more than once, as after run_wired_ota, where the destructor calls it again. The keys
// are null in a session that was moved from, hence the test. Once closed, a session cannot send,
// because its keys are wiped.
void UsbRs485Session::close() {
  port.close();
  if (keys) proto::wipe_session_keys(*keys);
}

expected<std::vector<serial::PortInfo>, std::string> enumerate_ports(const SessionSettings& settings) {
  auto ports = serial::list_serial_ports();
  if (!ports) return ports;
  // Configured ports are added with an unknown type and no USB details. They count as connected
  // for open_usb_rs485_session, but are not offered if the system listing fails.
  for (const auto& extra : settings.extra_ports) ports->push_back(serial::PortInfo{extra, serial::PortType::Unknown, {}, {}, {}, {}, {}});
  return ports;
}

// Reads the key stored for one serial, under an account named "KYZ-" plus the serial text. The
// result has a single owner and is wiped when that owner lets it go.
Result<std::unique_ptr<ControllerLinkKey>> load_controller_link_key(std::uint64_t serial_number,
                                                                    const SessionSettings& settings) {
  // Must precede the 32-bit cast below, or a large serial would select the key of another
  // controller.
  if (serial_number > std::numeric_limits<std::uint32_t>::max()) return make_unexpected(config("Controller serial is invalid"));
  const auto account = "KYZ-" + core::controller_serial_text(static_cast<std::uint32_t>(serial_number));
  auto entry = keyring::Entry::open(std::string(link_key_service), account, settings.keyring);
  if (!entry) return make_unexpected(config("cannot open the controller link keychain: " + entry.error().message));
  auto secret = entry->read_secret();
  if (!secret) {
    return make_unexpected(config(fmt::format(
        "this computer is not linked to {} for wired control: {}. Wired RS-485 is an installer option — use Bluetooth "
        "or the network instead, or ask your installer to link this computer to the controller",
        account, secret.error().message)));
  }
  const auto bytes = secret->bytes();
  // Requires the exact key length and at least one non-zero byte. The length test also guarantees
  // that the copy below fits.
  const bool valid = bytes.size() == proto::kLinkKeySize &&
                     std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  if (!valid) {
    secret->wipe();
    return make_unexpected(config("the saved controller link key is invalid; link the controller again"));
  }
  auto key = std::make_unique<ControllerLinkKey>();
  std::copy(bytes.begin(), bytes.end(), key->bytes.begin());
  // The key now lives in the returned object, so the keychain buffer is no longer needed.
  secret->wipe();
  return key;
}

// Writes a frame and returns the reply without its zero delimiter. A failed write, flush or read
// leads to one more attempt with the same bytes, request id included; after two failures the last
// error is returned. The optional line receives the outcome of the exchange.
Result<std::vector<std::uint8_t>> exchange_wired_frame(serial::SerialPort& port, std::span<const std::uint8_t> frame,
                                                       LineOutcome* line) {
  LineOutcome scratch_line = LineOutcome::Silent;
  LineOutcome& seen = line != nullptr ? *line : scratch_line;
  bool port_fault = false;
  // A failed port stays the outcome even when the retry only times out.
  auto note = [&](const serial::SerialError& e, bool had_bytes) {
    // A timeout is the only serial error not blamed on the port. If the first attempt hits a port
    // error and the second only times out, the outcome is still PortFault.
    if (!e.timed_out) port_fault = true;
    seen = port_fault ? LineOutcome::PortFault : had_bytes ? LineOutcome::Garbled : LineOutcome::Silent;
  };
  Result<std::vector<std::uint8_t>> result = make_unexpected(session_invalid("no attempt"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      // Late bytes from the first attempt would otherwise be read as the start of the second
      // reply.
      if (auto cleared = port.discard_input(); !cleared) {
        note(cleared.error(), false);
        return make_unexpected(session_invalid("cannot clear adapter input before retry: " + cleared.error().message));
      }
    }
    if (auto written = port.write_all(frame); !written) {
      note(written.error(), false);
      result = make_unexpected(session_invalid("cannot write request: " + written.error().message));
      continue;
    }
    if (auto flushed = port.flush(); !flushed) {
      note(flushed.error(), false);
      result = make_unexpected(session_invalid("cannot flush request: " + flushed.error().message));
      continue;
    }
    // One deadline for the reply, restarted by every non-zero byte: zeros before the frame are
    // skipped but cannot hold the line open for ever.
    std::vector<std::uint8_t> collected;
    collected.reserve(128);
    auto deadline = serial::SerialPort::Clock::now() + port.timeout();
    bool retry = false;
    for (;;) {
      auto byte = port.read_byte(deadline);
      if (!byte) {
        note(byte.error(), !collected.empty());
        result = make_unexpected(session_invalid("reply ended before its frame delimiter: " + byte.error().message));
        retry = true;
        break;
      }
      if (*byte == 0) {
        if (collected.empty()) continue;
        // A complete frame overrides an earlier fault: the retry got through. Whether its content
        // is valid is decided later, in wired_request.
        seen = LineOutcome::Answered;
        return collected;
      }
      // The delimiter is tested first, so a reply of exactly the maximum size still passes and one
      // more non-zero byte fails. Together with the per-byte deadline this cap limits how long one
      // reply can take. There is no retry here.
      if (collected.size() >= proto::kWiredMaxStuffedSize) {
        seen = port_fault ? LineOutcome::PortFault : LineOutcome::Garbled;
        return make_unexpected(session_invalid("reply exceeds the protocol frame limit"));
      }
      collected.push_back(*byte);
      deadline = serial::SerialPort::Clock::now() + port.timeout();
    }
    if (!retry) break;
  }
  return result;
}

// Runs one operation: takes an id, encodes the frame, exchanges it, decodes the reply and matches
// it to the request. The returned payload is a copy that does not depend on the scratch buffer.
// Callers that need to know why a request failed can read last_line afterwards.
Result<std::vector<std::uint8_t>> wired_request(UsbRs485Session& session, std::uint8_t op,
                                                std::span<const std::uint8_t> payload) {
  // Stops before the counter can wrap to 0 and repeat ids within a session.
  if (session.next_request_id == std::numeric_limits<std::uint64_t>::max())
    return make_unexpected(session_invalid("request id is exhausted; reconnect the adapter"));
  // The id is used up even if encoding or the exchange fails, so a later request never shares it.
  const std::uint64_t request_id = session.next_request_id++;
  proto::WiredFrameHeader header{proto::kWiredFrameRequest, op, 0, session.session_tag, request_id};
  auto frame = proto::encode_wired_frame(*session.keys, header, payload);
  if (!frame) return make_unexpected(codec(frame.error()));
  // Cleared first so that the outcome of an earlier request is not taken for this one.
  session.last_line = LineOutcome::Silent;
  auto reply = exchange_wired_frame(session.port, *frame, &session.last_line);
  if (!reply) return make_unexpected(std::move(reply.error()));
  proto::WiredScratch scratch{};
  auto decoded = proto::decode_wired_frame(*session.keys, *reply, scratch);
  if (!decoded) {
    // Bytes ended by a delimiter were counted as an answer, but a frame that does not decode is
    // corrected to noise. verify_device_restart relies on this distinction.
    session.last_line = LineOutcome::Garbled;
    return make_unexpected(session_invalid("invalid packet: " + decoded.error().to_string()));
  }
  // The type, opcode, session tag and request id must all match. A delayed reply to an earlier
  // request has a different id and ends the session here.
  if (decoded->frame_type != proto::kWiredFrameResponse || decoded->opcode != op ||
      decoded->session_tag != session.session_tag || decoded->request_id != request_id) {
    crypto::secure_wipe(scratch);
    return make_unexpected(session_invalid("reply does not correlate to its request"));
  }
  if (decoded->status != 0) {
    crypto::secure_wipe(scratch);
    return make_unexpected(wired_status_error(decoded->status));
  }
  // The copy has to come before the wipe, since the decoded payload lies in scratch.
  std::vector<std::uint8_t> out(decoded->payload.begin(), decoded->payload.end());
  crypto::secure_wipe(scratch);
  return out;
}

// The new value applies to each later exchange until it is set again; exchange_wired_frame reads
// it from the port.
Result<void> set_wired_timeout(UsbRs485Session& session, std::chrono::milliseconds timeout) {
  // The bound is ours, not the driver's, so changing it cannot fail once the port is open.
  if (!session.port.is_open()) return make_unexpected(session_invalid("cannot set USB-RS485 I/O timeout: port is closed"));
  session.port.set_timeout(timeout);
  return {};
}

// Opens the port and sets up session keys in two stages: a hello under keys taken from the link
// key, then a confirmation under keys derived from the hello. The result has no target yet;
// connect_usb_rs485_controller sets it after the identity check.
Result<UsbRs485Session> open_usb_rs485_session(const std::string& port_name, std::uint32_t baud_rate,
                                               const ControllerLinkKey& link_key, const SessionSettings& settings) {
  if (baud_rate != supported_baud_rate)
    return make_unexpected(config(fmt::format("USB-RS485 baud rate {} is not supported", baud_rate)));
  if (port_name.empty() || port_name.size() > 512 || has_surrounding_space(port_name))
    return make_unexpected(config("USB-RS485 port name is invalid"));
  auto ports = enumerate_ports(settings);
  if (!ports) return make_unexpected(config("cannot enumerate serial adapters: " + ports.error()));
  // Only a name that is currently listed is opened, so a removed adapter gives a clear message
  // instead of an open failure.
  if (std::none_of(ports->begin(), ports->end(), [&](const serial::PortInfo& p) { return p.name == port_name; }))
    return make_unexpected(config(fmt::format("USB-RS485 adapter '{}' is not connected", port_name)));
  auto port = serial::SerialPort::open(port_name, serial::PortSettings{baud_rate, settings.io_timeout});
  if (!port) return make_unexpected(config(fmt::format("cannot open USB-RS485 adapter '{}': {}", port_name, port.error().message)));
  // Bytes left in the adapter would otherwise be read as the beginning of the hello reply.
  if (auto cleared = port->discard_input(); !cleared)
    return make_unexpected(session_invalid("cannot clear adapter input before session hello: " + cleared.error().message));

  // Each derivation wipes the copy it is given.
  std::array<std::uint8_t, proto::kLinkKeySize> key_copy = link_key.bytes;
  // These keys serve the hello exchange alone and are wiped as soon as its reply has been decoded.
  auto hello_keys = proto::derive_root_keys(key_copy);
  if (!hello_keys) return make_unexpected(codec(hello_keys.error()));

  // The challenge, tag and hello id are drawn anew for each open, so a hello left over from
  // another attempt does not match this one.
  auto challenge = draw_nonzero<proto::SessionChallenge>("challenge");
  if (!challenge) return make_unexpected(std::move(challenge.error()));
  auto tag = draw_nonzero<std::uint32_t>("tag");
  if (!tag) return make_unexpected(std::move(tag.error()));
  auto hello_id = draw_nonzero<std::uint64_t>("hello id");
  if (!hello_id) return make_unexpected(std::move(hello_id.error()));

  auto request = proto::encode_session_hello_request({*challenge});
  if (!request) return make_unexpected(invalid(request.error().to_string()));
  proto::WiredFrameHeader header{proto::kWiredFrameRequest, proto::kWiredOpcodeSessionHello, 0, *tag, *hello_id};
  auto frame = proto::encode_wired_frame(*hello_keys, header, *request);
  if (!frame) return make_unexpected(codec(frame.error()));
  auto reply = exchange_wired_frame(*port, *frame);
  if (!reply) return make_unexpected(std::move(reply.error()));
  proto::WiredScratch scratch{};
  auto decoded = proto::decode_wired_frame(*hello_keys, *reply, scratch);
  proto::wipe_session_keys(*hello_keys);
  if (!decoded) return make_unexpected(codec(decoded.error()));
  // An error status in the hello also ends here with the same message, because only status 0 is
  // accepted.
  if (decoded->frame_type != proto::kWiredFrameResponse || decoded->opcode != proto::kWiredOpcodeSessionHello ||
      decoded->status != 0 || decoded->session_tag != *tag || decoded->request_id != *hello_id)
    return make_unexpected(invalid("USB-RS485 session hello does not correlate to its request"));
  // The hello must be read before the wipe, for its payload lies in scratch.
  auto hello = proto::decode_session_hello(decoded->payload);
  crypto::secure_wipe(scratch);
  if (!hello) return make_unexpected(invalid(hello.error().to_string()));
  // The echo ties the hello to the challenge just sent, and must hold before session keys are
  // derived from that hello.
  if (hello->challenge_echo != *challenge)
    return make_unexpected(invalid("USB-RS485 session hello did not echo the host challenge"));

  // Refilled because the first derivation wiped this copy.
  key_copy = link_key.bytes;
  auto derived = proto::derive_session_keys(key_copy, *hello);
  if (!derived) return make_unexpected(codec(derived.error()));
  // The session owns its keys on the heap, so moving the session moves only a pointer. The local
  // copy is wiped on the next line.
  auto keys = std::make_unique<proto::SessionKeys>(*derived);
  proto::wipe_session_keys(*derived);
  // The tag is the low half of the session id, with 0 replaced by 1. An id of 0x1122334455667788
  // gives 0x55667788, and 0x0000000500000000 gives 1.
  const auto low = static_cast<std::uint32_t>(hello->session_id);
  // From here on the session owns the port and keys, so its destructor closes and wipes them on
  // each early return below.
  UsbRs485Session session(std::move(*port), low == 0 ? 1 : low, std::move(keys));

  // Sends the full session id back, in little-endian order, as the first request under the new
  // keys. A valid empty reply shows that both sides derived the same keys.
  std::array<std::uint8_t, 8> confirmation{};
  proto::put_u64_le(confirmation.data(), hello->session_id);
  auto confirmed = wired_request(session, proto::kWiredOpcodeSessionConfirm, confirmation);
  if (!confirmed) return make_unexpected(std::move(confirmed.error()));
  if (!confirmed->empty()) return make_unexpected(invalid("USB-RS485 session confirmation returned unexpected data"));
  return session;
}

Result<WiredIdentity> read_wired_identity(UsbRs485Session& session) {
  auto payload = wired_request(session, op_identity, {});
  if (!payload) return make_unexpected(std::move(payload.error()));
  auto identity = decode_wired_identity(*payload);
  if (!identity) return make_unexpected(invalid("invalid wired Controller device info: " + identity.error().to_string()));
  return std::move(*identity);
}

// Produces a session that is ready to be cached: key loaded, session opened, identity compared
// with the target. A failure at any step destroys the session and with it closes the port.
Result<UsbRs485Session> connect_usb_rs485_controller(const UsbRs485Target& target, const SessionSettings& settings) {
  auto key = load_controller_link_key(target.serial_number, settings);
  if (!key) return make_unexpected(std::move(key.error()));
  auto session = open_usb_rs485_session(target.port_name, target.baud_rate, **key, settings);
  // The link key has done its work once the session keys exist, so it is wiped before the identity
  // is read.
  key->reset();
  if (!session) return make_unexpected(std::move(session.error()));
  auto identity = read_wired_identity(*session);
  if (!identity) return make_unexpected(std::move(identity.error()));
  core::KyzDeviceIdentityResponse reported{identity->device_id, identity->serial,   identity->hw_rev,
                                           identity->fw_version, identity->mode,    identity->provisioned,
                                           identity->dev_eui,    std::nullopt};
  // The cast is exact because load_controller_link_key has already refused serials above 32 bits.
  auto verified = core::verify_controller_identity(reported, static_cast<std::int64_t>(target.serial_number),
                                                   std::string_view(target.device_id));
  if (!verified) return make_unexpected(session_invalid(verified.error().to_string()));
  // Set last, so a session that carries a target has passed the identity check. The slot functions
  // compare this field to decide on reuse.
  session->target = target;
  return session;
}

// Checks the broken flag under the lock, then passes the lock to the caller. The slot may be used
// only while that lock is held.
Result<SlotLock> lock_session_slot(SessionSlot& slot) {
  SlotLock lock(slot);
  if (slot.broken) return make_unexpected(invalid(std::string(session_state_unavailable)));
  return lock;
}

Result<UsbRs485Session*> acquire_usb_rs485_session(SessionSlot& locked, const UsbRs485Target& target,
                                                   const SessionSettings& settings) {
  // Reuse needs a match on the whole target. The returned pointer refers into the slot, so it is
  // valid only under the lock and until the session is reset.
  if (locked.session && locked.session->target == target) return &*locked.session;
  auto session = connect_usb_rs485_controller(target, settings);
  if (!session) return make_unexpected(std::move(session.error()));
  locked.session.reset();
  locked.session.emplace(std::move(*session));
  return &*locked.session;
}

void drop_invalid_session(SessionSlot& locked, const BleError& error) {
  if (is_session_invalid(error)) locked.session.reset();
}

Result<void> close_usb_rs485_session(SessionSlot& slot, const UsbRs485Target& target) {
  auto lock = lock_session_slot(slot);
  if (!lock) return make_unexpected(std::move(lock.error()));
  // A cached session for another target is left alone, and having nothing to close is also a
  // success.
  if (slot.session && slot.session->target == target) slot.session.reset();
  return {};
}

Result<nlohmann::ordered_json> probe_wired_controller(SessionSlot& slot, const UsbRs485Target& target,
                                                      const SessionSettings& settings) {
  return on_cached_session<nlohmann::ordered_json>(slot, target, settings,
                                                   [](UsbRs485Session& session) -> Result<nlohmann::ordered_json> {
    auto payload = wired_request(session, op_probe, {});
    if (!payload) return make_unexpected(std::move(payload.error()));
    json::StrictOptions options;
    // Limits how deeply the controller's JSON may nest, so that the parser does not follow
    // arbitrary depth.
    options.max_depth = probe_max_depth;
    const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
    auto document = json::parse_strict_ordered(text, options);
    if (!document) return make_unexpected(invalid("wired Controller probe is not valid JSON: " + document.error().to_string()));
    // Arrays and bare values are refused even when they are valid JSON. This error has no
    // session-invalid prefix, so the session stays cached.
    if (!document->is_object()) return make_unexpected(invalid("wired Controller probe must be a JSON object"));
    return std::move(*document);
  });
}

Result<WiredControllerStatus> read_wired_status(SessionSlot& slot, const UsbRs485Target& target,
                                                const SessionSettings& settings) {
  return on_cached_session<WiredControllerStatus>(slot, target, settings,
                                                  [](UsbRs485Session& session) -> Result<WiredControllerStatus> {
    auto payload = wired_request(session, op_status, {});
    if (!payload) return make_unexpected(std::move(payload.error()));
    auto status = decode_wired_status(*payload);
    if (!status) return make_unexpected(invalid("invalid wired Controller status: " + status.error().to_string()));
    return std::move(*status);
  });
}

Result<WiredIdentity> run_wired_device_info(SessionSlot& slot, const UsbRs485Target& target,
                                            const SessionSettings& settings) {
  return on_cached_session<WiredIdentity>(slot, target, settings,
                                          [](UsbRs485Session& session) { return read_wired_identity(session); });
}

nlohmann::ordered_json port_info_json(const serial::PortInfo& port) {
  // Indexed by the numeric value of PortType, so the order here must follow the enum.
  static constexpr std::string_view types[] = {"usb", "pci", "bluetooth", "unknown"};
  nlohmann::ordered_json out;
  out["name"] = port.name;
  out["portType"] = std::string(types[static_cast<std::size_t>(port.type)]);
  const bool usb = port.type == serial::PortType::Usb;
  // Writes null when the port is not USB or the value is missing, so the set of keys is the same
  // for any port.
  auto put = [&](const char* key, const auto& value) {
    if (usb && value) out[key] = *value;
    else out[key] = nullptr;
  };
  put("vendorId", port.vendor_id);
  put("productId", port.product_id);
  put("serialNumber", port.serial_number);
  put("manufacturer", port.manufacturer);
  put("product", port.product);
  return out;
}

// Keys are in snake_case here, while port_info_json and status_json use camelCase. dev_eui is
// always present and is null for an unprovisioned controller.
nlohmann::ordered_json identity_json(const WiredIdentity& id) {
  nlohmann::ordered_json out;
  out["device_id"] = id.device_id;
  out["serial"] = id.serial;
  out["hw_rev"] = id.hw_rev;
  out["fw_version"] = id.fw_version;
  out["mode"] = id.mode;
  out["provisioned"] = id.provisioned;
  if (id.dev_eui) out["dev_eui"] = *id.dev_eui;
  else out["dev_eui"] = nullptr;
  out["rs485_role"] = id.rs485_role;
  out["rs485_baud"] = id.rs485_baud;
  return out;
}

nlohmann::ordered_json status_json(const WiredControllerStatus& status) {
  nlohmann::ordered_json out;
  out["deviceFault"] = status.device_fault;
  auto channels = nlohmann::ordered_json::array();
  // The array order is the channel order on the wire, and no channel number is written, so the
  // position is what identifies a channel.
  for (const auto& ch : status.channels) {
    nlohmann::ordered_json c;
    c["state"] = ch.state;
    c["fault"] = ch.fault;
    c["levelPct"] = ch.level_pct;
    c["currentMa"] = ch.current_ma;
    channels.push_back(std::move(c));
  }
  out["channels"] = std::move(channels);
  return out;
}

}  // namespace vellmor::wired_session
