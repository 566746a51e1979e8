/*
 * Sends a firmware image to the controller over a wired session and decides whether it was staged.
 * run_wired_ota drops the cached session for the target, opens its own, and passes it to deliver.
 * That checks the image, sends BEGIN, streams the chunks and sends END, setting the timeout for
 * each phase before its first request. Each chunk is acknowledged with the controller's running
 * byte count, which must match the sender's. If the END request fails, verify_device_restart
 * probes the line to tell a reboot from a failure.
 */
#include "vellmor/wired_session/ota.hpp"

#include <algorithm>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "vellmor/log/logger.hpp"
#include "vellmor/protocol/wired_ota.hpp"

namespace vellmor::wired_session {
namespace {

namespace p = protocol;
constexpr std::string_view ota_log_target = "vellmor_desktop::wired::ota";
// Same opcode value as the probe in session.cpp; here only the fact that the controller answers
// matters, not the payload.
constexpr std::uint8_t ota_op_probe = 1;
constexpr std::uint8_t ota_status_ok = 0;
// Matches position 4 in status_name, ErrOffset. stream_image accepts this status in one case, a
// repeated chunk that is already stored.
constexpr std::uint8_t ota_status_err_offset = 4;

BleError ota_invalid(std::string text) { return BleError::invalid_packet(std::move(text)); }
BleError ota_config(std::string text) { return BleError::config(std::move(text)); }

std::string_view status_name(std::uint8_t status) {
  static constexpr std::array<std::string_view, 10> names = {
      "Ok", "ErrState", "ErrSize", "ErrBank", "ErrOffset", "ErrCrc", "ErrIncomplete", "ErrArg", "ErrFlash",
      "ErrSignature"};
  // The status byte is the index into the table, so the order of names must not change. Values
  // from 10 up give "Unknown" instead of reading past the end.
  return status < names.size() ? names[status] : "Unknown";
}

std::string answer_text(const p::WiredOtaResponse& answer) {
  if (const auto* c = std::get_if<p::WiredOtaControlAnswer>(&answer))
    return fmt::format("Control {{ operation: {}, status: {} }}", c->operation, status_name(c->status));
  const auto& d = std::get<p::WiredOtaDataAnswer>(answer);
  return fmt::format("Data {{ status: {}, bytes_received: {} }}", status_name(d.status), d.bytes_received);
}

// Runs before any traffic, so an unusable image, signature or chunk size never causes a bank
// erase.
Result<void> check_image(const WiredOtaImage& in) {
  static constexpr std::array<std::uint8_t, 4> gbl_tag = {0xEB, 0x17, 0xA6, 0x03};
  // The length test comes first because std::equal reads four bytes from the image whatever its
  // size.
  if (in.image.size() < gbl_tag.size() || !std::equal(gbl_tag.begin(), gbl_tag.end(), in.image.begin()))
    return make_unexpected(ota_config("image is not a GBL (bad magic)"));
  if (in.image.size() > p::kWiredOtaMaxImageSize)
    return make_unexpected(
        ota_config(fmt::format("image {} bytes exceeds the {} byte OTA bank", in.image.size(), p::kWiredOtaMaxImageSize)));
  if (in.signature.size() != p::kWiredOtaSignatureLength)
    return make_unexpected(ota_config(
        fmt::format("detached signature must be {} bytes (got {})", p::kWiredOtaSignatureLength, in.signature.size())));
  // A chunk size of 0 would give stream_image a zero length, and its offset would never advance.
  if (in.chunk_size < 1 || in.chunk_size > wired_ota_max_chunk)
    return make_unexpected(
        ota_config(fmt::format("USB-RS485 OTA chunk size must be 1..={} (got {})", wired_ota_max_chunk, in.chunk_size)));
  return {};
}

// BEGIN or END, sent once; the answer must be Ok for that operation.
Result<void> control_answer_ok(const std::vector<std::uint8_t>& payload, std::uint8_t operation, std::string_view what) {
  auto answer = p::decode_wired_ota_response(payload);
  if (!answer) return make_unexpected(ota_invalid(fmt::format("OTA {} ack: {}", what, answer.error().to_string())));
  // Success needs the right kind of answer, the same operation number and status Ok. An Ok that
  // belongs to BEGIN is therefore not taken for END.
  const auto* control = std::get_if<p::WiredOtaControlAnswer>(&*answer);
  if (control == nullptr || control->operation != operation || control->status != ota_status_ok)
    return make_unexpected(ota_invalid(fmt::format("OTA {} rejected: {}", what, answer_text(*answer))));
  return {};
}

// Sends the image in order and waits for the answer to each chunk before the next. With 1000 bytes
// and a chunk size of 400 the offsets are 0, 400 and 800, the lengths 400, 400 and 200, and the
// expected counts 400, 800 and 1000.
Result<void> stream_image(UsbRs485Session& session, const WiredOtaImage& in, const WiredOtaTimings& timings,
                          const WiredOtaProgress& progress) {
  const auto total = static_cast<std::uint32_t>(in.image.size());
  // One buffer serves the whole transfer, with room for the chunk header plus a full chunk. The
  // encoder returns the length actually used, which is smaller for a short last chunk.
  std::vector<std::uint8_t> buffer(in.chunk_size + p::kWiredOtaChunkHeaderLength);
  std::uint32_t offset = 0;
  while (offset < total) {
    const std::uint32_t length = std::min(in.chunk_size, total - offset);
    const std::uint32_t expected_count = offset + length;
    auto encoded = p::encode_wired_ota_chunk(offset, in.image.subspan(offset, length), buffer);
    if (!encoded) return make_unexpected(ota_invalid(fmt::format("encode OTA data @{}: {}", offset, encoded.error().to_string())));
    const std::span<const std::uint8_t> request(buffer.data(), *encoded);
    Result<std::vector<std::uint8_t>> reply = make_unexpected(ota_invalid("no attempt"));
    bool retried = false;
    // Repeats the same chunk bytes, but each wired_request takes a new request id. An error status
    // from the controller also counts as a failed attempt, not just a missing reply.
    for (int attempt = 1;; ++attempt) {
      reply = wired_request(session, p::kWiredOtaDataOpcode, request);
      if (reply) break;
      // Needs chunk_attempts to be at least 1, since the counter starts there and is tested for
      // equality. With 3, failures 1 and 2 pause and retry, and failure 3 returns at once.
      if (attempt == timings.chunk_attempts)
        return make_unexpected(ota_invalid(fmt::format(
            "OTA data chunk @{} failed after {} attempts. The device stopped answering mid-transfer; if it is on a "
            "shared RS-485 bus check for a competing master. ({})",
            offset, timings.chunk_attempts, reply.error().to_string())));
      log::warn(ota_log_target, "OTA data chunk had no reply — retrying", {{"offset", offset}, {"attempt", attempt}});
      std::this_thread::sleep_for(timings.retry_pause);
      retried = true;
    }
    auto answer = p::decode_wired_ota_response(*reply);
    if (!answer) return make_unexpected(ota_invalid(fmt::format("OTA data ack @{}: {}", offset, answer.error().to_string())));
    const auto* data = std::get_if<p::WiredOtaDataAnswer>(&*answer);
    // A retry after a lost reply finds the chunk already stored: the controller's count says so.
    const bool stored_before =
        retried && data != nullptr && data->status == ota_status_err_offset && data->bytes_received == expected_count;
    if (data == nullptr || (data->status != ota_status_ok && !stored_before))
      return make_unexpected(ota_invalid(fmt::format("OTA data chunk @{} rejected: {}", offset, answer_text(*answer))));
    // Checked even when the status is Ok, because the next chunk is sent from this count.
    if (data->bytes_received != expected_count)
      return make_unexpected(ota_invalid(
          fmt::format("OTA flow out of sync: device has {}, sender has {}", data->bytes_received, expected_count)));
    offset = data->bytes_received;
    // The callback is optional and runs only for confirmed bytes; its last call has offset equal
    // to total.
    if (progress) progress(offset, total);
  }
  return {};
}

Result<void> deliver(UsbRs485Session& session, const WiredOtaImage& in, const WiredOtaTimings& timings,
                     const WiredOtaProgress& progress) {
  if (auto checked = check_image(in); !checked) return checked;
  // Sized for END and used for both control requests. BEGIN has been sent and answered before END
  // overwrites it.
  std::array<std::uint8_t, p::kWiredOtaEndLength> control{};
  auto begin = p::encode_wired_ota_request(
      p::WiredOtaBegin{p::kWiredOtaBankDesktop, in.image_id, static_cast<std::uint32_t>(in.image.size())}, control);
  if (!begin) return make_unexpected(ota_invalid("encode OTA BEGIN: " + begin.error().to_string()));
  // The BEGIN answer arrives only after the bank erase, so this phase has its own timeout,
  // replaced once the erase is confirmed.
  if (auto set = set_wired_timeout(session, timings.begin_timeout); !set) return set;
  log::info(ota_log_target, "USB-RS485 OTA BEGIN; waiting for bank erase");
  auto begun = wired_request(session, p::kWiredOtaControlOpcode, std::span(control.data(), *begin));
  if (!begun) return make_unexpected(std::move(begun.error()));
  if (auto ok = control_answer_ok(*begun, 1, "BEGIN"); !ok) return ok;
  log::info(ota_log_target, "USB-RS485 OTA bank erased — streaming image");
  if (auto set = set_wired_timeout(session, timings.data_timeout); !set) return set;
  if (auto streamed = stream_image(session, in, timings, progress); !streamed) return streamed;

  std::array<std::uint8_t, p::kWiredOtaSignatureLength> signature{};
  // check_image has already required exactly this signature length, so the copy fills the array
  // and cannot overrun it.
  std::copy(in.signature.begin(), in.signature.end(), signature.begin());
  const auto end_request = p::make_wired_ota_end(in.image, signature);
  auto end = p::encode_wired_ota_request(end_request, control);
  if (!end) return make_unexpected(ota_invalid("encode OTA END: " + end.error().to_string()));
  if (auto set = set_wired_timeout(session, timings.end_timeout); !set) return set;
  log::info(ota_log_target, "USB-RS485 OTA END; device verifying", {{"crc", fmt::format("{:08X}", end_request.image_crc32)}});
  auto ended = wired_request(session, p::kWiredOtaControlOpcode, std::span(control.data(), *end));
  if (ended) {
    // An answer that arrives but is not Ok is final: the controller has refused the image, and no
    // restart check is made.
    if (auto ok = control_answer_ok(*ended, 2, "END"); !ok) return ok;
  } else {
    log::warn(ota_log_target, "USB-RS485 OTA END ack lost — checking whether the device rebooted");
    // The controller may reboot before its END answer gets through, so a failed request is not yet
    // a failed update. Success from the check counts as staged; its error is returned unchanged.
    if (auto restarted = verify_device_restart(session, ended.error(), timings); !restarted) return restarted;
  }
  log::info(ota_log_target, "USB-RS485 OTA image staged — device will reboot into the bootloader");
  return {};
}

}  // namespace

// Probes in a loop and judges by how the line behaves. Enough silent probes in a row mean a
// restart and give success; answers up to the deadline mean that END did not take effect; anything
// else is reported as undecided. The END error is carried into the failure messages so that the
// first cause is not lost.
Result<void> verify_device_restart(UsbRs485Session& session, const BleError& end_error, const WiredOtaTimings& timings) {
  if (auto set = set_wired_timeout(session, timings.probe_timeout); !set) return set;
  const auto deadline = std::chrono::steady_clock::now() + timings.restart_window;
  // The undecided result, used both at the deadline and for a port fault. It asks for a version
  // check because the image may have been staged.
  const auto neither = [&] {
    return make_unexpected(ota_invalid(fmt::format(
        "OTA END ack lost and the device neither restarted cleanly nor kept answering within {}s. Check the running "
        "version before re-flashing rather than assuming this failed. ({})",
        std::chrono::duration_cast<std::chrono::seconds>(timings.restart_window).count(), end_error.to_string())));
  };
  bool answered_once = false;
  bool last_answered = false;
  int unanswered = 0;
  for (;;) {
    // Tested only between probes, so the call can outlast restart_window by one probe and one
    // pause.
    if (std::chrono::steady_clock::now() >= deadline) {
      // The last probe must have been answered. A controller that answered earlier and then fell
      // silent or noisy gets the undecided message instead.
      if (answered_once && last_answered)
        return make_unexpected(ota_invalid(fmt::format(
            "OTA END failed and the device never restarted, so nothing was staged. If this is the first exchange of "
            "the session the link key is the usual cause — bind it with `usbkey <32-hex>` on the Kyz CLI. ({})",
            end_error.to_string())));
      return neither();
    }
    auto reply = wired_request(session, ota_op_probe, {});
    // A failed request can still mean that the controller is alive: for an error status last_line
    // stays Answered, so that probe counts as an answer.
    switch (reply ? LineOutcome::Answered : session.last_line) {
      case LineOutcome::Answered:
        answered_once = last_answered = true;
        unanswered = 0;
        break;
      case LineOutcome::Silent:
        last_answered = false;
        // Only consecutive silence counts, because an answer or a garbled reply resets the
        // counter. With a limit of 3, the run silent, silent, answered, silent leaves it at 1.
        if (++unanswered >= timings.unanswered_for_restart) {
          log::warn(ota_log_target,
                    "device stopped answering — END was accepted and it restarted. The ack was lost to the reboot. "
                    "The wired link key is cleared by the restart, so re-bind with `usbkey` before the next session, "
                    "and confirm the running version: the bootloader refuses an image older than the one installed.");
          return {};
        }
        break;
      case LineOutcome::Garbled:
        // Bytes on the line are neither an answer nor the silence of a reboot.
        last_answered = false;
        unanswered = 0;
        break;
      case LineOutcome::PortFault:
        // An adapter that is gone tells nothing about the controller: never "staged".
        return neither();
    }
    std::this_thread::sleep_for(timings.probe_pause);
  }
}

// The transfer runs on a session of its own that never enters the slot, so ordinary wired
// operations do not pick it up.
Result<void> run_wired_ota(SessionSlot& slot, const UsbRs485Target& target, const WiredOtaImage& image,
                           const SessionSettings& settings, const WiredOtaTimings& timings,
                           const WiredOtaProgress& progress) {
  {
    // The lock covers only the removal of the cached session and is released before the transfer.
    // Resetting that session closes its port, which has to happen before
    // connect_usb_rs485_controller opens the port again.
    auto lock = lock_session_slot(slot);
    if (!lock) return make_unexpected(std::move(lock.error()));
    if (slot.session && slot.session->target == target) slot.session.reset();
  }
  auto session = connect_usb_rs485_controller(target, settings);
  if (!session) return make_unexpected(std::move(session.error()));
  auto result = deliver(*session, image, timings, progress);
  // Closes the port and wipes the session keys after success and failure alike, before the result
  // is returned.
  session->close();
  return result;
}

}  // namespace vellmor::wired_session
