/*
 * Serves the page's commands for a controller behind a USB-RS485 adapter: listing ports, reading
 * from the controller, sending it a command, disconnecting and updating its firmware. Handlers
 * that address a controller first read and check the target, then fetch the session kept in the
 * service state and do the blocking serial work off the event loop, under a permit from
 * spare_lock. The shorter jobs go through run_wired to the blocking pool; the firmware transfer
 * takes its permit directly and runs on a thread of its own. Executing a command and updating
 * firmware also have to pass the maintenance authorization before the session is used.
 */
#include "wired_commands.hpp"

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/desktop/arguments.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/device_authorization/maintenance.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/wired_session/ota.hpp"

#include "../ask_dialog.hpp"
#include "../ble_commands/controller_ota.hpp"
#include "../ble_commands/sensor_steps.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
namespace ws = wired_session;
using ws::BleError;
using nlohmann::json;

CommandAnswer fail(std::string text) { return make_unexpected(std::move(text)); }

// Creates the session on first use and returns the same one afterwards. The mutex covers just this
// lookup; the shared pointer lets a worker keep the session alive after the lock is released.
std::shared_ptr<WiredSession> session_of(const ServiceState& state) {
  std::lock_guard lock(state.wired_session->mutex);
  auto& slot = state.wired_session->value;
  if (!slot) slot = std::make_shared<WiredSession>();
  return slot;
}

// Made once and then shared in the same way, so that successive execute_command calls work on the
// same pending state.
std::shared_ptr<PendingMutationEntry> pending_of(const ServiceState& state) {
  std::lock_guard lock(state.pending_mutation->mutex);
  auto& entry = state.pending_mutation->value.entry;
  if (!entry) entry = std::make_shared<PendingMutationEntry>();
  return entry;
}

// The four arguments every wired command names. A negative serial is as invalid as one above
// 32 bits.
expected<ws::UsbRs485Target, std::string> read_target(const CommandCall& call) {
  ArgumentReader args(call);
  auto port = args.text("portName");
  if (!port) return make_unexpected(port.error());
  auto baud = args.u32("baudRate");
  if (!baud) return make_unexpected(baud.error());
  auto device = args.text("deviceId");
  if (!device) return make_unexpected(device.error());
  auto serial = args.integer("serialNumber");
  if (!serial) return make_unexpected(serial.error());
  // The unsigned field cannot hold a negative number, so -5 becomes the largest 64-bit value,
  // 18446744073709551615. That is far above 32 bits and is left for the target validation to
  // refuse, rather than being reported as a reading error here.
  const std::uint64_t serial_number =
      *serial < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*serial);
  return ws::UsbRs485Target{std::move(*port), std::move(*device), serial_number, *baud};
}

template <class T>
using Work = std::function<ws::Result<T>()>;

// The permit, then the blocking work on the pool; a body that throws is the task's failure.
template <class T>
asio::awaitable<expected<ws::Result<T>, std::string>> run_wired(const DesktopApp& app, Work<T> work) {
  using Outcome = expected<ws::Result<T>, std::string>;
  // Waiting for the permit suspends this coroutine and occupies no pool thread. The permit is a
  // local of the coroutine, so it lives until the blocking work has finished and the outcome is
  // returned.
  auto permit = co_await app.state.spare_lock->acquire();
  if (!permit) co_return Outcome(make_unexpected(std::string("USB-RS485 session is unavailable")));
  if (!app.blocking) co_return Outcome(make_unexpected(std::string("USB-RS485 task failed: no blocking pool")));
  std::string failure;
  try {
    // The work runs on the pool while this coroutine is suspended. An exception from it is
    // rethrown here by use_awaitable and becomes the outer error; an error that the work returns
    // stays in the inner result.
    auto result = co_await asio::co_spawn(
        app.blocking, [work]() -> asio::awaitable<ws::Result<T>> { co_return work(); }, asio::use_awaitable);
    co_return Outcome(std::move(result));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return Outcome(make_unexpected("USB-RS485 task failed: " + failure));
}

template <class T, class Render>
CommandAnswer answer_of(expected<ws::Result<T>, std::string> outcome, Render render) {
  // The outer layer says whether the task ran at all, the inner one what the session code
  // reported. They must be tested in this order, since the inner result exists only when the outer
  // one holds a value; render sees only a full success.
  if (!outcome) return fail(std::move(outcome.error()));
  if (!*outcome) return fail(outcome->error().to_string());
  return render(**outcome);
}

CommandAnswer list_ports(const DesktopApp& app, const CommandCall&) {
  // Addresses no controller, so it takes neither the permit nor the session.
  auto ports = ws::enumerate_ports(app.settings.wired);
  if (!ports) return fail("cannot enumerate serial adapters: " + ports.error());
  // Starting from an explicit array makes a computer without adapters answer []; a
  // default-constructed JSON value would print as null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& port : *ports) out.push_back(ws::port_info_json(port));
  return out.dump();
}

asio::awaitable<CommandAnswer> execute_command(const DesktopApp& app, CommandCall& call) {
  auto target = read_target(call);
  if (!target) co_return fail(target.error());
  ArgumentReader args(call);
  auto token = args.text("accessToken");
  if (!token) co_return fail(token.error());
  auto command = args.value("command");
  if (!command) co_return fail(command.error());
  // Only an object whose type is the string modbus_config_set is stopped here, ahead of the
  // authorization and any serial traffic. Other shapes pass this test and are left to
  // run_wired_execute.
  if (command->is_object()) {
    auto type = command->find("type");
    if (type != command->end() && type->is_string() && *type == "modbus_config_set")
      co_return fail("Modbus configuration ships through the durable service queue, not this direct USB command");
  }
  // The serial number has to be checked before it is cast to a signed value below: a negative
  // input, held as the largest unsigned number, would come out as -1.
  if (auto valid = ws::validate_wired_target(target->device_id, target->serial_number); !valid)
    co_return fail(valid.error().to_string());
  std::optional<edge::StorageConfig> storage;
  // When there is no service configuration, storage stays empty and the authorization is called
  // without one.
  if (auto config = app.state.service_config->copy()) storage = std::move(config->storage);
  auto allowed = co_await device_authorization::authorize_controller_maintenance(
      target->device_id, *token, static_cast<std::int64_t>(target->serial_number), std::move(storage),
      app.settings.authorization);
  if (!allowed) co_return fail(allowed.error());
  auto session = session_of(app.state);
  auto pending = pending_of(app.state);
  // The closure below runs on a pool thread, so it owns copies of the settings, target and
  // command, and shared pointers to the session and pending entry. It refers to nothing in this
  // frame.
  const auto settings = app.settings.wired;
  auto outcome = co_await run_wired<ws::WiredCommandOutcome>(
      app, [target = *target, command = std::move(*command), session, pending, settings]() {
        return ws::run_wired_execute(target, command, session->slot, pending->state, settings);
      });
  co_return answer_of(std::move(outcome), [](const ws::WiredCommandOutcome& o) { return ws::outcome_json(o).dump(); });
}

// The shared start of the four reads: the target, checked.
expected<ws::UsbRs485Target, std::string> checked_target(const CommandCall& call) {
  auto target = read_target(call);
  if (!target) return target;
  // Covers the device and the serial number. The baud rate is not tested here; disconnect does
  // that itself.
  if (auto valid = ws::validate_wired_target(target->device_id, target->serial_number); !valid)
    return make_unexpected(valid.error().to_string());
  return target;
}

// Checks the target, runs one session call through run_wired and renders its value; a failure at
// any of these stages becomes the command's error text. read_device_info and probe follow the same
// path with another session call and result type.
asio::awaitable<CommandAnswer> read_status(const DesktopApp& app, CommandCall& call) {
  auto target = checked_target(call);
  if (!target) co_return fail(target.error());
  auto session = session_of(app.state);
  auto outcome = co_await run_wired<ws::WiredControllerStatus>(
      app, [target = *target, session, settings = app.settings.wired]() {
        return ws::read_wired_status(session->slot, target, settings);
      });
  co_return answer_of(std::move(outcome), [](const ws::WiredControllerStatus& s) { return ws::status_json(s).dump(); });
}

asio::awaitable<CommandAnswer> read_device_info(const DesktopApp& app, CommandCall& call) {
  auto target = checked_target(call);
  if (!target) co_return fail(target.error());
  auto session = session_of(app.state);
  auto outcome = co_await run_wired<ws::WiredIdentity>(app, [target = *target, session, settings = app.settings.wired]() {
    return ws::run_wired_device_info(session->slot, target, settings);
  });
  co_return answer_of(std::move(outcome), [](const ws::WiredIdentity& id) { return ws::identity_json(id).dump(); });
}

asio::awaitable<CommandAnswer> probe(const DesktopApp& app, CommandCall& call) {
  auto target = checked_target(call);
  if (!target) co_return fail(target.error());
  auto session = session_of(app.state);
  auto outcome = co_await run_wired<nlohmann::ordered_json>(app, [target = *target, session, settings = app.settings.wired]() {
    return ws::probe_wired_controller(session->slot, target, settings);
  });
  // The probe's result is JSON already, so rendering only serialises it.
  co_return answer_of(std::move(outcome), [](const nlohmann::ordered_json& j) { return j.dump(); });
}

asio::awaitable<CommandAnswer> disconnect(const DesktopApp& app, CommandCall& call) {
  auto target = checked_target(call);
  if (!target) co_return fail(target.error());
  if (target->baud_rate != ws::supported_baud_rate)
    co_return fail(BleError::config(fmt::format("USB-RS485 baud rate {} is not supported", target->baud_rate)).to_string());
  auto session = session_of(app.state);
  // Closing takes the permit through run_wired as the reads do, and so does not bypass work that
  // is waiting for or holding it. The bool only carries success: the renderer ignores it and the
  // page gets null.
  auto outcome = co_await run_wired<bool>(app, [target = *target, session]() -> ws::Result<bool> {
    auto closed = ws::close_usb_rs485_session(session->slot, target);
    if (!closed) return make_unexpected(std::move(closed.error()));
    return true;
  });
  co_return answer_of(std::move(outcome), [](bool) { return std::string("null"); });
}

constexpr std::string_view ota_transport = "usb_rs485";
constexpr std::string_view ota_log_target = "vellmor_desktop_lib::wired";

asio::awaitable<CommandAnswer> pick_ota_image(const DesktopApp& app, CommandCall&) {
  FileChooserRequest request{"Select controller firmware image", {{"Controller signed GBL", {"gbl"}}, {"All files", {"*"}}}, {}};
  auto chosen = co_await ask_file(app.shell, std::move(request));
  // The outer failure means that the picker ended without an answer. An empty inner value means
  // that no file was chosen, which is no error and answers null.
  if (!chosen) co_return fail("firmware file picker closed unexpectedly");
  if (!*chosen) co_return std::string("null");
  // A path need not be valid UTF-8. The replace handler puts U+FFFD in place of bad bytes, where
  // the default handler would throw.
  co_return json((*chosen)->string()).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The update holds its thread for minutes: it gets one of its own, so the blocking pool stays
// free for the other commands. It runs to its end even when the awaiting task is dropped.
// The outer error is the task's own failure (it threw), the inner one the transfer's.
using ThreadOutcome = expected<ws::Result<void>, std::string>;

asio::awaitable<ThreadOutcome> on_own_thread(std::function<ws::Result<void>()> work) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ThreadOutcome)>(
      [work = std::move(work)](auto handler) mutable {
        // The thread is detached and nothing joins it, so work must own whatever it uses;
        // wired_ota hands it copies and shared pointers for that reason.
        std::thread([work = std::move(work), handler = std::move(handler)]() mutable {
          ThreadOutcome outcome = [&]() -> ThreadOutcome {
            try {
              return work();
            } catch (const std::exception& e) {
              return make_unexpected(std::string("USB-RS485 task failed: ") + e.what());
            }
          }();
          // The executor has to be fetched before the handler is moved into the posted function.
          // Posting there resumes the awaiting coroutine on its own executor instead of on this
          // thread.
          auto to = asio::get_associated_executor(handler);
          asio::post(to, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
        }).detach();
      },
      asio::use_awaitable);
}

// The size is given in whole KiB, rounded down: 300000 bytes are shown as 292 KiB, and anything
// under 1024 bytes as 0.
std::string ota_confirmation(std::size_t image_bytes, std::uint64_t serial) {
  return fmt::format(
      "Desktop will stream a {} KiB firmware image to controller {} over the USB-RS485 adapter. Irrigation and other "
      "controller work stop for the transfer; the unit reboots when the update finishes or fails. Continue?",
      image_bytes / 1024, serial_hex(static_cast<std::int64_t>(serial)));
}

void log_ota_start(std::uint64_t serial, std::size_t size, std::uint32_t image_id, std::uint32_t chunk) {
  log::info(ota_log_target, "kyz_usb_rs485_ota: starting wired OTA delivery",
            {{"serial", serial}, {"bytes", size}, {"image_id", image_id}, {"chunk", chunk}});
}

void log_ota_staged(std::int64_t serial) {
  log::info(ota_log_target, "kyz_usb_rs485_ota: image staged; device will reboot", {{"serial", serial}});
}

// The logging calls with fields stay outside the coroutine: g++ 12 mishandles field lists in
// coroutine frames.
asio::awaitable<CommandAnswer> wired_ota(const DesktopApp& app, CommandCall& call) {
  // The order of the steps matters: arguments and target are checked before any file is read, and
  // the authorization comes before the user is asked. The permit is taken only after the
  // confirmation, so a dialog left open does not hold it back from other wired commands.
  auto target = read_target(call);
  if (!target) co_return fail(target.error());
  ArgumentReader args(call);
  auto gbl_path = args.text("gblPath");
  if (!gbl_path) co_return fail(gbl_path.error());
  auto token = args.text("accessToken");
  if (!token) co_return fail(token.error());
  auto image_id = args.optional_u32("imageId");
  if (!image_id) co_return fail(image_id.error());
  auto sig_path = args.optional_text("sigPath");
  if (!sig_path) co_return fail(sig_path.error());
  auto chunk = args.optional_u32("chunkSize");
  if (!chunk) co_return fail(chunk.error());
  if (auto valid = ws::validate_wired_target(target->device_id, target->serial_number); !valid)
    co_return fail(valid.error().to_string());
  if (target->baud_rate != ws::supported_baud_rate)
    co_return fail(BleError::config(fmt::format("USB-RS485 baud rate {} is not supported", target->baud_rate)).to_string());
  // The defaults stand in only for absent arguments; an explicit 0 is passed on as 0.
  const std::uint32_t id = image_id->value_or(1);
  const std::uint32_t chunk_size = chunk->value_or(ws::wired_ota_default_chunk);

  // Without sigPath the signature is expected beside the image: /fw/a.gbl is paired with
  // /fw/a.gbl.sig.
  auto files = co_await read_firmware_files_off_loop(app, *gbl_path, sig_path->value_or(*gbl_path + ".sig"));
  if (!files) co_return fail(files.error());
  std::optional<edge::StorageConfig> storage;
  if (auto config = app.state.service_config->copy()) storage = std::move(config->storage);
  const auto serial = static_cast<std::int64_t>(target->serial_number);
  auto allowed = co_await device_authorization::authorize_controller_maintenance(
      target->device_id, *token, serial, std::move(storage), app.settings.authorization);
  if (!allowed) co_return fail(allowed.error());
  auto confirmed = co_await confirm_in_native_dialog(app.shell, "Update controller firmware over USB?",
                                                     ota_confirmation(files->image.size(), target->serial_number),
                                                     "Update firmware");
  if (!confirmed) co_return fail(confirmed.error());

  // The same lock that run_wired uses, acquired directly here because the transfer does not go
  // through the pool.
  auto permit = co_await app.state.spare_lock->acquire();
  if (!permit) co_return fail("USB-RS485 session is unavailable");
  log_ota_start(target->serial_number, files->image.size(), id, chunk_size);
  auto session = session_of(app.state);
  // The thread and this coroutine share the image and signature from here on. files has been moved
  // from, so the image size needed after the transfer is read through shared.
  auto shared = std::make_shared<FirmwareFiles>(std::move(*files));
  auto progress = std::make_shared<OtaProgressEvents>(app.shell, serial, ota_transport);
  auto delivered = co_await on_own_thread([session, shared, progress, target = *target, id, chunk_size,
                                           settings = app.settings.wired, timings = app.settings.wired_ota]() {
    const ws::WiredOtaImage image{shared->image, shared->signature, id, chunk_size};
    return ws::run_wired_ota(session->slot, target, image, settings, timings,
                             [&progress](std::uint32_t sent, std::uint32_t total) { (*progress)(sent, total); });
  });
  const auto image_bytes = shared->image.size();
  // Either layer can fail: the thread's work may have thrown, or the transfer may have returned an
  // error. The inner error may be read only when the outer value is present, hence the order in
  // the next expression.
  if (!delivered || !*delivered) {
    const auto error = !delivered ? delivered.error() : delivered->error().to_string();
    log::warn(ota_log_target, fmt::format("kyz_usb_rs485_ota: delivery failed for {}: {}", serial, error));
    // The event carries the bare error text, while the command's own answer wraps it in advice on
    // what to check.
    emit_ota_failed(app.shell, serial, error, ota_transport);
    co_return fail(fmt::format(
        "Controller USB-RS485 OTA failed: {}. Confirm RS-485 role is usb_app, the adapter is the USB-RS485 port (not "
        "the debug UART), and a durable link key exists for this controller on this computer",
        error));
  }
  log_ota_staged(serial);
  emit_ota_complete(app.shell, serial, image_bytes, ota_transport);
  // The ordered type keeps the keys in the order in which they are set.
  nlohmann::ordered_json answer;
  answer["serialNumber"] = serial;
  answer["imageBytes"] = image_bytes;
  answer["imageId"] = id;
  answer["success"] = true;
  answer["transport"] = ota_transport;
  co_return answer.dump();
}

// The helper has to match the handler's form: in_place_command takes a plain function that returns
// its answer, task_command a coroutine that may suspend.
constexpr std::array entries = {
    in_place_command("kyz_usb_rs485_list_ports", list_ports),
    task_command("kyz_usb_rs485_execute_command", execute_command),
    task_command("kyz_usb_rs485_read_status", read_status),
    task_command("kyz_usb_rs485_read_device_info", read_device_info),
    task_command("kyz_usb_rs485_probe", probe),
    task_command("kyz_usb_rs485_disconnect", disconnect),
    task_command("kyz_usb_rs485_pick_ota_image", pick_ota_image),
    task_command("kyz_usb_rs485_ota", wired_ota),
};

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run of the
// program.
std::span<const CommandEntry> wired_commands() { return entries; }

#ifndef VELLMOR_DESKTOP_SERIAL_TEST_PORTS
// Unless the build sets this, test_serial_ports returns an empty list and does not read the
// environment.
#define VELLMOR_DESKTOP_SERIAL_TEST_PORTS 0
#endif

std::vector<std::string> test_serial_ports() {
  std::vector<std::string> ports;
  if constexpr (VELLMOR_DESKTOP_SERIAL_TEST_PORTS) {
    const char* value = std::getenv("VELLMOR_TEST_SERIAL_PORTS");
    std::string_view rest = value != nullptr ? value : "";
    // Splits at colons and skips empty parts: a::b gives a and b. For the last part find returns
    // npos, so substr takes all that is left. The break is needed then, because npos + 1 wraps to
    // 0 and remove_prefix would remove nothing, repeating that part for ever.
    while (!rest.empty()) {
      const auto end = rest.find(':');
      if (end != 0) ports.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return ports;
}

}  // namespace vellmor::desktop
