/*
 * Runs one controller firmware update as a single command. The arguments are checked and both
 * files loaded first, then come the maintenance check and the installer's confirmation, and only
 * after these is the controller connected and the image streamed to it. Failures up to the
 * connection go back as the command's answer alone; a failed delivery also emits a failure event
 * and a log line. Once a link is open, both outcomes pass through the same disconnect and the same
 * lease release. The file loader and the two closing events take no BLE state, and the events name
 * their transport.
 */
#include "controller_ota.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/connection.hpp"
#include "vellmor/ble/controller_ota.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/protocol/firmware_files.hpp"

#include "controller_steps.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";

// The error_code overload keeps a missing path or a failed lookup from throwing; both come back as
// false, so the caller reports the file as not found.
bool is_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Both files must be there before the installer is asked anything; their contents are only
// judged after connecting.
expected<FirmwareFiles, std::string> read_firmware_files(const std::string& gbl_path, const std::string& sig_path) {
  if (!is_regular_file(gbl_path)) return make_unexpected(fmt::format("GBL file not found: {}", gbl_path));
  if (!is_regular_file(sig_path)) {
    return make_unexpected(fmt::format("Detached signature not found: {} (expected next to the GBL)", sig_path));
  }
  // The image is read before the signature, so when neither can be read the installer sees the
  // image's error.
  auto image = protocol::read_gbl_file(gbl_path);
  if (!image) return make_unexpected(std::move(image.error()));
  auto signature = protocol::read_signature_file(sig_path);
  if (!signature) return make_unexpected(std::move(signature.error()));
  return FirmwareFiles{std::move(*image), std::move(*signature)};
}

// Takes the paths by value: the strings then live in the coroutine's own frame while it runs on
// another executor, and don't depend on the caller's copies.
asio::awaitable<expected<FirmwareFiles, std::string>> read_firmware_files_task(std::string gbl_path,
                                                                               std::string sig_path) {
  co_return read_firmware_files(gbl_path, sig_path);
}

// The size is whole KiB, rounded down: an image of 350,000 bytes is shown as 341 KiB, and one
// below 1024 bytes as 0 KiB.
std::string confirmation_message(std::size_t image_bytes, std::int64_t serial) {
  return fmt::format(
      "Desktop will stream a {} KiB firmware image to controller {} over Bluetooth. Irrigation and other controller "
      "work stop for the transfer; the unit reboots when the update finishes or fails. Continue?",
      image_bytes / 1024, serial_hex(serial));
}

ControllerLinkPlan ota_link_plan(const ControllerOtaSettings& settings) {
  ControllerLinkPlan plan{settings.scan_window, settings.scan_attempts, settings.connect_attempts, settings.settle,
                          "Controller not found: "};
  plan.not_found_hint = ". Open pairing if needed (linkopen) and free BLE from Sidewalk (radio lorawan) on bench units";
  return plan;
}

void log_staged(std::int64_t serial) {
  log::info(target, "ble_kyz_ota: image staged; device will reboot", {{"serial", serial}});
}
void log_delivery_failed(std::int64_t serial, const std::string& error) {
  log::warn(target, fmt::format("ble_kyz_ota: delivery failed for {}: {}", serial, error));
}

// The ordered JSON type keeps the members in the order they are assigned here; the plain type
// would sort them by name.
std::string result_json(std::int64_t serial, std::size_t image_bytes, std::uint32_t image_id) {
  ordered_json answer;
  answer["serialNumber"] = serial;
  answer["imageBytes"] = image_bytes;
  answer["imageId"] = image_id;
  answer["success"] = true;
  return answer.dump();
}

asio::awaitable<CommandAnswer> ble_kyz_ota(const DesktopApp& app, CommandCall& call) {
  ControllerRequest request;
  if (auto read = read_controller_arguments(call, request); !read) co_return fail(read.error());
  ArgumentReader args(call);
  auto gbl_path = args.text("gblPath");
  if (!gbl_path) co_return fail(gbl_path.error());
  auto sig_path = args.optional_text("sigPath");
  if (!sig_path) co_return fail(sig_path.error());
  auto image_id = args.optional_u32("imageId");
  if (!image_id) co_return fail(image_id.error());
  // The serial has to be checked before the cast to 32 bits below, since the cast would drop
  // higher bits without an error.
  if (auto checked = check_controller_serial(request.serial); !checked) co_return fail(checked.error());

  ble::KyzOtaRequest ota;
  ota.serial = static_cast<std::uint32_t>(request.serial);
  // A call without imageId uses image id 1, and the answer reports the id that was used.
  ota.image_id = image_id->value_or(1);
  ota.options = app.settings.controller_ota.options;
  ota.timings = app.settings.controller_ota.timings;
  ota.adapter_timings = app.settings.ble.timings;
  // Without sigPath the signature is looked for beside the image: "fw.gbl" gives "fw.gbl.sig".
  // Reading comes before the dialog because the dialog shows the image size, and an unreadable
  // file then fails without a question.
  auto files = co_await read_firmware_files_off_loop(app, *gbl_path, sig_path->value_or(*gbl_path + ".sig"));
  if (!files) co_return fail(files.error());
  ota.image = std::move(files->image);
  ota.signature = std::move(files->signature);

  if (auto allowed = check_controller_maintenance(request); !allowed) co_return fail(allowed.error());
  auto confirmed = co_await confirm_in_native_dialog(app.shell, "Update controller firmware over Bluetooth?",
                                                     confirmation_message(ota.image.size(), request.serial),
                                                     "Update firmware");
  if (!confirmed) co_return fail(confirmed.error());

  // From here on the link holds the radio lease, so a new exit added below must also disconnect
  // and release. The returns above have nothing to undo.
  auto link = co_await open_controller(app, request, ota_link_plan(app.settings.controller_ota));
  if (!link) co_return fail(link.error());
  OtaProgressEvents progress(app.shell, request.serial);
  // The callback holds progress by reference. That works because progress lives in this
  // coroutine's frame, which stays alive until the awaited transfer returns.
  auto delivered = co_await ble::run_ble_ota(link->peripheral, ota,
                                             [&progress](std::uint32_t sent, std::uint32_t total) { progress(sent, total); });
  // Runs before the result is looked at, so a failed delivery also lets go of the controller.
  co_await ble::disconnect_peripheral(link->peripheral);

  // Only a starting value: both branches below replace it.
  CommandAnswer answer = make_unexpected(std::string());
  if (delivered) {
    log_staged(request.serial);
    emit_ota_complete(app.shell, request.serial, ota.image.size(), "ble");
    answer = result_json(request.serial, ota.image.size(), ota.image_id);
  } else {
    const auto error = delivered.error().to_string();
    log_delivery_failed(request.serial, error);
    emit_ota_failed(app.shell, request.serial, error, "ble");
    answer = fail(fmt::format(
        "Controller BLE OTA failed: {}. The controller leaves exclusive OTA mode and reboots — wait at least 180 s (the "
        "exclusive stall-to-reboot timeout) before re-opening pairing and retrying, so you don't retry into a "
        "still-exclusive board",
        error));
  }
  // The lease goes last, after the closing event is emitted and the answer built.
  ble::release_radio_lease(std::move(link->lease));
  co_return answer;
}

constexpr std::array controller_ota_entries = {
    task_command("ble_kyz_ota", ble_kyz_ota),
};

}  // namespace

void OtaProgressEvents::operator()(std::uint32_t sent, std::uint32_t total) {
  // The product is taken in 64 bits because sent * 100 would overflow 32 bits above 42,949,672
  // bytes. A total of 0 is divided as 1, which avoids a division by zero.
  const auto percent = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sent) * 100 / std::max(total, 1u));
  // After an event at 12 %, calls at 13 to 16 % are dropped and 17 % is sent. The test on sent
  // lets the end through even when the last event was at 97 %.
  if (sent != total && percent < last_percent_ + 5) return;
  last_percent_ = percent;
  ordered_json payload;
  payload["serialNumber"] = serial_;
  payload["sent"] = sent;
  payload["total"] = total;
  payload["percent"] = percent;
  payload["transport"] = transport_;
  shell_.emit_window_event("kyz-ota-progress", payload.dump());
}

// Off the runtime's threads, on the blocking pool when there is one.
asio::awaitable<expected<FirmwareFiles, std::string>> read_firmware_files_off_loop(const DesktopApp& app,
                                                                                  std::string gbl_path,
                                                                                  std::string sig_path) {
  // Without a pool the files are read right here, and the calling thread blocks until both are
  // done.
  if (!app.blocking) co_return read_firmware_files(gbl_path, sig_path);
  co_return co_await asio::co_spawn(app.blocking, read_firmware_files_task(std::move(gbl_path), std::move(sig_path)),
                                    asio::use_awaitable);
}

void emit_ota_complete(Shell& shell, std::int64_t serial, std::size_t image_bytes, std::string_view transport) {
  ordered_json payload;
  payload["serialNumber"] = serial;
  payload["imageBytes"] = image_bytes;
  payload["success"] = true;
  payload["transport"] = transport;
  shell.emit_window_event("kyz-ota-complete", payload.dump());
}

void emit_ota_failed(Shell& shell, std::int64_t serial, const std::string& error, std::string_view transport) {
  ordered_json payload;
  payload["serialNumber"] = serial;
  payload["error"] = error;
  payload["transport"] = transport;
  shell.emit_window_event("kyz-ota-failed", payload.dump());
}

// The span points into a constexpr array at namespace scope, so it stays valid for the whole run
// of the program.
std::span<const CommandEntry> controller_ota_commands() { return controller_ota_entries; }

}  // namespace vellmor::desktop
