#pragma once

// Managed commands to a connected, authorized Kyz controller: the command token or transfer id a
// command is encoded with, the delivery form its frames take, and the bulk-transfer engine that
// carries a BEGIN/DATA/COMMIT session over the config-transfer characteristic with resume,
// reconnection and back-off.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/error.hpp"
#include "vellmor/ble/transfer_link.hpp"
#include "vellmor/crypto/crypto_error.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/protocol/bulk_transfer.hpp"
#include "vellmor/protocol/command_catalogue.hpp"

namespace vellmor::ble {

inline constexpr std::string_view config_push_target = "vellmor_core::ble::controller_config_push";

// --- what a command is encoded with

using RandomWord = std::function<expected<std::uint32_t, crypto::CryptoError>()>;

struct CommandCredentials {
  std::optional<std::uint32_t> token;  // control-frame commands
  std::uint8_t transfer_id = 0;        // bulk commands; 0 otherwise
  friend bool operator==(const CommandCredentials&, const CommandCredentials&) = default;
};

// A token for the control-frame encodings, a transfer id for bulk ones, neither for the rest.
// Tokens are never 0, 0xFFFFFFFE or 0xFFFFFFFF (the controller's "no token" values) and transfer
// ids never 0; a draw that gives one is drawn again. `random` defaults to the system CSPRNG.
expected<CommandCredentials, std::string> draw_command_credentials(protocol::CommandEncoding encoding,
                                                                   const RandomWord& random = {});

enum class DeliveryForm : std::uint8_t {
  BulkTransfer,    // config-transfer characteristic, acknowledged by one ACK
  SingleExchange,  // one tokenless frame on the command channel, one result awaited
  Burst,           // every other frame list on the command channel, unanswered
};

DeliveryForm choose_delivery_form(protocol::CommandEncoding encoding, bool has_token, std::size_t frame_count);

// --- the bulk-transfer engine

// The engine's pauses and bounds; the defaults are the product's, tests shrink them.
struct KyzTransferSettings {
  std::chrono::nanoseconds frame_gap = std::chrono::milliseconds(250);  // before every frame of a pass but the first
  std::chrono::nanoseconds ack_timeout = std::chrono::seconds(15);      // for the ACK after a pass's last frame
  std::uint32_t max_passes = 3;
  std::chrono::nanoseconds hold_window = std::chrono::seconds(30);  // how long the controller keeps a partial body
  std::chrono::nanoseconds initial_backoff = std::chrono::milliseconds(800);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(5);
  // A write that took this long outlived the controller's hold: the next pass starts over.
  std::chrono::nanoseconds stale_write = std::chrono::seconds(31);
};

enum class FrameRole : std::uint16_t { Begin = 0, Data = 1, Commit = 2 };

struct PlannedFrame {
  Bytes bytes;  // byte 1 is the transfer id, rewritten in place on a restart
  FrameRole role = FrameRole::Begin;
  std::uint16_t offset = 0;     // DATA only
  std::uint16_t chunk_len = 0;  // DATA only
  friend bool operator==(const PlannedFrame&, const PlannedFrame&) = default;
};

struct TransferPlan {
  std::vector<PlannedFrame> frames;  // BEGIN, DATA..., COMMIT
  std::uint16_t total_len = 0;
  std::uint8_t transfer_id = 0;
  std::uint32_t version = 0;  // BEGIN's parameter: the configuration version asked for
};

// The encoded frames of a bulk command as a plan, or an InvalidPacket error "config transfer
// plan: ..." naming the first fault. Overlapping DATA frames are fine as long as every body byte
// is covered.
expected<TransferPlan, BleError> build_config_frame(std::vector<Bytes> frames);

struct ResumePlan {
  enum class Kind : std::uint8_t { Full, Resume };
  Kind kind = Kind::Full;
  std::uint32_t held_bytes = 0;  // Resume: the DATA body the controller is taken to hold
  friend bool operator==(const ResumePlan&, const ResumePlan&) = default;
};

enum class RecoveryAction : std::uint8_t {
  ResumeNow,  // at once, missing frames only
  Backoff,    // pause, then a pass
  Reconnect,  // reconnect, pause, then a full pass under a new transfer id
};

namespace progress {
struct PassStarted {
  ResumePlan plan;
  std::size_t frames = 0;  // frames this pass sends
  std::uint32_t pass = 0;  // from 1
  std::uint32_t max_passes = 0;
  std::uint8_t transfer_id = 0;
};
struct FrameSent {
  std::size_t index = 0;  // in the plan
  std::size_t frames_total = 0;
  std::size_t bytes = 0;
  std::uint32_t delivered_bytes = 0;  // DATA body delivered so far
  std::uint16_t total_len = 0;
};
struct WriteFailed {
  std::size_t index = 0;
  std::size_t frames_total = 0;
  std::string reason;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t delivered_bytes = 0;
  std::uint16_t total_len = 0;
};
struct DeviceDroppedTransfer {
  std::uint64_t idle_ms = 0;  // from the last delivered frame to the start of the pass
  std::uint32_t delivered_bytes = 0;
  std::uint16_t total_len = 0;
};
struct Recovering {
  RecoveryAction action = RecoveryAction::Backoff;
  std::chrono::nanoseconds delay{0};
  std::uint32_t remaining_passes = 0;
};
struct Committed {
  std::uint8_t transfer_id = 0;
};
}  // namespace progress

using TransferProgress = std::variant<progress::PassStarted, progress::FrameSent, progress::WriteFailed,
                                      progress::DeviceDroppedTransfer, progress::Recovering, progress::Committed>;
// Called synchronously between the engine's steps.
using TransferProgressSink = std::function<void(const TransferProgress&)>;

struct TransferOutcome {
  std::uint8_t transfer_id = 0;  // of the last pass
  std::uint32_t passes = 0;
  std::uint64_t frames_written = 0;  // successful writes over all passes
  ResumePlan plan;                   // of the last pass
  protocol::TransferAck ack;
  // The last pass was told "not newer" for exactly the version asked for: an earlier pass was
  // applied and its acknowledgement lost.
  bool applied_by_earlier_pass = false;
};

// The engine's view of the connected controller. Every wait has a bound.
class ConfigTransferLink {
 public:
  virtual ~ConfigTransferLink() = default;
  // The config-transfer characteristic, a notification stream and the subscription; the failure
  // is the sentence.
  virtual boost::asio::awaitable<expected<void, std::string>> open() = 0;
  virtual boost::asio::awaitable<expected<void, BleError>> write_frame(Bytes frame) = 0;
  // An ACK already there, else none.
  virtual boost::asio::awaitable<std::optional<protocol::TransferAck>> poll_ack_now() = 0;
  // "no config-transfer ACK within {}s" when none comes in time or the stream ends.
  virtual boost::asio::awaitable<expected<protocol::TransferAck, BleError>> wait_ack(
      std::chrono::nanoseconds timeout) = 0;
  virtual boost::asio::awaitable<expected<void, std::string>> reconnect() = 0;
  // The link went down since it was opened or last re-established.
  virtual bool link_down() const = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
  // Monotonic milliseconds since the link was built.
  virtual std::uint64_t now_ms() const = 0;
  // Unsubscribes; the outcome does not matter.
  virtual boost::asio::awaitable<void> close() = 0;
};

// The link over BLE: frames go out with write_transfer_chunk, ACKs come from the notification
// stream, reconnection is connect_and_subscribe.
std::unique_ptr<ConfigTransferLink> ble_config_transfer_link(PeripheralHandle peripheral,
                                                             std::uint32_t connect_attempts = 3);

struct NextAck {
  enum class Kind : std::uint8_t { TimedOut, StreamEnded, Ack };
  Kind kind = Kind::TimedOut;
  protocol::TransferAck ack;  // Ack only
};

// The next config-transfer ACK within `timeout`; notifications of other characteristics and
// values that do not decode as an ACK are passed over.
boost::asio::awaitable<NextAck> next_transfer_ack(NotificationStream& stream, std::chrono::nanoseconds timeout);

// Delivers the plan; a failure is a Ble error carrying the sentence. Always closes the link's
// subscription before it returns, once the link was opened.
boost::asio::awaitable<expected<TransferOutcome, BleError>> run_config_transfer(TransferPlan plan,
                                                                                ConfigTransferLink& link,
                                                                                KyzTransferSettings settings,
                                                                                TransferProgressSink progress);

// What a delivery form yields to the calling command.
struct DeliveryReport {
  std::string kind;    // "execution" or "transfer"
  std::string status;  // "delivered", "confirmed", a result-code name or a transfer status text
  bool accepted = false;
  std::uint64_t frames_written = 0;
  std::uint32_t applied_version = 0;  // the ACK's value for a transfer
  friend bool operator==(const DeliveryReport&, const DeliveryReport&) = default;
};

DeliveryReport transfer_delivery_report(const TransferOutcome& outcome);

// The bulk form of `command` (the managed command's "type"): plan, engine, report; a failure is
// the sentence the calling command answers.
boost::asio::awaitable<expected<DeliveryReport, std::string>> deliver_bulk_transfer(std::string command,
                                                                                   std::vector<Bytes> frames,
                                                                                   ConfigTransferLink& link,
                                                                                   KyzTransferSettings settings,
                                                                                   TransferProgressSink progress);

}  // namespace vellmor::ble
