/*
 * Updates a sensor's firmware over BLE: it finds the sensor by serial, restarts it into update
 * mode, finds it again there and streams the image. run_sensor_ota owns one Run, and transfer
 * takes it through the steps, asking a SendWindow whether a chunk, a pause, a control write or the
 * end comes next. The window's state also tells write_control how to treat a failed write, so it
 * must be set before that call. After the restart the scan helpers collect candidates, and
 * choose_update_mode_candidate picks one or refuses to guess.
 */
#include "vellmor/ble/sensor_ota.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <set>
#include <string_view>

#include "central_impl.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/protocol/send_window.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;
using protocol::SendWindow;
using protocol::WindowAction;
using protocol::WindowActionKind;
using protocol::WindowFailCode;
using protocol::WindowState;

constexpr std::string_view target = "vellmor_core::ble::sensor_ota";
constexpr std::string_view bare_ota_name = "Vellmor-OTA";
constexpr std::uint8_t opcode_begin = 0x00;  // restart into update mode, or begin the upload there
constexpr std::uint32_t connect_attempts = 4;
constexpr std::uint32_t serial_windows = 3;
// Counts whole rounds of finding and connecting; connect_attempts is handed to connect_peripheral
// within each round.
constexpr std::uint32_t app_mode_connections = 3;
// Five writes at most, so no more than four pauses of begin_retry_pause between them.
constexpr std::uint32_t begin_attempts = 5;
// The strongest candidate must lead the next by more than this many dB to be taken as ours.
constexpr int rssi_margin = 14;

// Returns a view into the caller's text, not a copy, so that text must outlive the result. Blank
// input gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Tests plain ASCII ranges, independent of the locale. Any other byte acts as a separator when
// is_sensor_ota_advert_name splits a name into words.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Appends only a new id and leaves the order alone. Order matters for ours, where earlier ids win
// in choose_update_mode_candidate.
void add_once(std::vector<std::string>& list, const std::string& id) {
  if (!contains(list, id)) list.push_back(id);
}

// Suspends this coroutine without blocking the thread. The timer lives in the coroutine frame, so
// it outlasts the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The numeric value of the code indexes the table in ota_status_name, so the enum and that table
// must stay in the same order.
BleError status_error(WindowFailCode code) {
  return BleError::ble("sensor BLE OTA failed: " + ota_status_name(static_cast<std::uint8_t>(code)));
}

// The logging calls live outside the coroutines: g++ 12 mishandles field lists in their frames.
void log_connect_retry(const BleError& error, std::uint32_t serial, std::uint32_t round) {
  log::warn(target, "sensor OTA: connect failed, scanning again: " + error.to_string(),
            {{"serial", serial}, {"round", round}});
}
void log_serial(log::Level level, std::string_view message, std::uint32_t serial) {
  log::log(level, target, message, {{"serial", serial}});
}
void log_skipping(std::size_t count) {
  log::info(target, "sensor OTA: skipping devices already in update mode", {{"count", count}});
}
void log_begin_retry(const BleError& error, std::uint32_t attempt) {
  const auto text = error.to_string();
  log::warn(target, "sensor OTA BEGIN write failed, retrying", {{"error", text}, {"attempt", attempt}});
}
void log_control_error(const BleError& error, std::uint8_t opcode) {
  const auto text = error.to_string();
  log::warn(target, "sensor OTA control write error (may be link drop)", {{"error", text}, {"opcode", opcode}});
}
void log_complete(std::uint32_t serial, std::size_t bytes) {
  log::info(target, "sensor OTA: transfer complete (device applying image)", {{"serial", serial}, {"bytes", bytes}});
}

// What one run holds and learns; the outer call turns it into the failure report.
struct Run {
  std::uint32_t serial = 0;
  SensorOtaOptions options;
  // Ids taken to be this sensor. A candidate listed here wins over the others, even when it is
  // also in skip.
  std::vector<std::string> ours;
  // Ids not to pick in the update-mode search, either given by the caller or filled by the
  // pre-scan in connect_in_app_mode.
  std::vector<std::string> skip;
  SendWindow window;
  // True from the start of a recover run, otherwise set just before the restart write. The failure
  // report carries it, so the caller can tell whether the sensor may have left application mode.
  bool requested_update_mode = false;
  // Set as soon as a sensor is found in update mode, before connecting, so a failed connection
  // still reports the id.
  std::optional<std::string> update_mode_id;
  // Filled only when this run did its own pre-scan; a skip list from the caller is not copied
  // here.
  std::vector<std::string> pre_scan_ids;
  // The peripheral last connected or tried; a failed run disconnects it.
  std::optional<PeripheralHandle> held;
  bool connected = false;
};

// Stores the handle before connecting, so that even a failed attempt leaves release_held something
// to disconnect. The connected flag turns true only after success.
asio::awaitable<expected<void, BleError>> connect_held(Run& run, PeripheralHandle peripheral) {
  run.held = std::move(peripheral);
  run.connected = false;
  auto connected = co_await connect_peripheral(*run.held, connect_attempts);
  if (!connected) co_return make_unexpected(std::move(connected.error()));
  run.connected = true;
  co_return expected<void, BleError>{};
}

// Disconnects whatever is held, whether or not the connection succeeded, and does nothing but
// reset the fields when no handle is held. Calling it twice is therefore harmless.
asio::awaitable<void> release_held(Run& run) {
  if (run.held) co_await disconnect_peripheral(*run.held);
  run.held.reset();
  run.connected = false;
}

// One control write; the begin in update mode is retried, and a write that fails while the
// sensor restarts or applies the image is accepted (it may drop the link doing so).
asio::awaitable<expected<void, BleError>> write_control(Run& run, std::uint8_t opcode) {
  if (!run.connected) co_return make_unexpected(BleError::ble("sensor OTA: no connected peripheral"));
  // Both the restart and the begin send opcode_begin, so the window state, not the opcode, tells
  // them apart.
  const bool begin = run.window.state == WindowState::UploadBegun;
  const std::uint32_t attempts = begin ? begin_attempts : 1;
  expected<void, BleError> written;
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Rebuilt on each pass because the write takes the buffer by move.
    Bytes value{opcode};
    written = co_await write_sensor_ota_characteristic(*run.held, sensor_ota::control, std::move(value), true,
                                                       run.options.timings.write_limit);
    // Leaves before the pause after the last attempt. Outside UploadBegun attempts is 1, so the
    // first failure ends the loop.
    if (written || attempt >= attempts) break;
    log_begin_retry(written.error(), attempt);
    co_await sleep_for(run.options.timings.begin_retry_pause);
  }
  // Success leaves the window state as it was; the caller relies on this to see whether the write
  // went through or was merely tolerated.
  if (written) co_return written;
  log_control_error(written.error(), opcode);
  // Moving to Restarting makes transfer skip its window check and go straight to the disconnect
  // and settle.
  if (run.window.state == WindowState::RestartRequested) {
    run.window.state = WindowState::Restarting;
    co_return expected<void, BleError>{};
  }
  // Applying is the one state in which transfer accepts the hand-back as a finished upload.
  if (run.window.state == WindowState::FinishWritten) {
    run.window.state = WindowState::Applying;
    co_return expected<void, BleError>{};
  }
  run.window.state = WindowState::Failed;
  run.window.fail_code = WindowFailCode::WriteFailed;
  co_return make_unexpected(status_error(WindowFailCode::WriteFailed));
}

// Application mode: find the sensor by serial, pre-scan for other devices in update mode, connect.
asio::awaitable<expected<void, BleError>> connect_in_app_mode(Run& run, const BleAdapter& adapter) {
  const auto& timings = run.options.timings;
  // Only a failed connection leads to another round. An error from the search or the id lookup
  // ends the run at once.
  for (std::uint32_t round = 1;; ++round) {
    auto found = co_await find_peripheral_by_serial(adapter, run.serial, timings.serial_window, serial_windows);
    if (!found) co_return make_unexpected(std::move(found.error()));
    auto peripheral = co_await peripheral_by_id(adapter, found->peripheral_id);
    if (!peripheral) co_return make_unexpected(std::move(peripheral.error()));
    // Devices already in update mode before our restart cannot be our sensor, so their ids are set
    // aside. This runs in the first round only, and not at all when the caller supplied a skip
    // list.
    if (round == 1 && run.skip.empty()) {
      auto seen = co_await scan_firmware_candidates(adapter, timings.pre_scan);
      // A failed pre-scan is not fatal; the run goes on with an empty skip list.
      if (seen) {
        for (const auto& entry : seen->update_mode) {
          // Our own sensor must stay out of the skip list, or it could be passed over after its
          // restart.
          if (entry.peripheral_id != peripheral->id()) add_once(run.skip, entry.peripheral_id);
        }
        run.pre_scan_ids = run.skip;
        if (!run.skip.empty()) log_skipping(run.skip.size());
      }
    }
    auto connected = co_await connect_held(run, std::move(*peripheral));
    if (connected) break;
    // The handle of the last failed round stays in run.held; run_sensor_ota releases it.
    if (round >= app_mode_connections) co_return connected;
    log_connect_retry(connected.error(), run.serial, round);
    co_await release_held(run);
  }
  log_serial(log::Level::Info, "sensor OTA: connected in app mode", run.serial);
  // If the sensor keeps its id across the restart, this entry lets the update-mode search
  // recognise it without comparing signal strengths.
  add_once(run.ours, run.held->id());
  co_return expected<void, BleError>{};
}

// Searches with the ids learned so far, so in the normal flow it must run after
// connect_in_app_mode. It leaves the window state to transfer.
asio::awaitable<expected<void, BleError>> connect_in_update_mode(Run& run, const BleAdapter& adapter) {
  const auto& timings = run.options.timings;
  auto found =
      co_await find_update_mode_sensor(adapter, timings.update_mode_search, run.ours, run.skip, timings.update_mode_window);
  if (!found) co_return make_unexpected(std::move(found.error()));
  run.update_mode_id = found->id();
  co_return co_await connect_held(run, std::move(*found));
}

// Returns the id the sensor had in update mode. Error paths may leave the peripheral held, since
// run_sensor_ota cleans up after any failure. The image and progress references must stay valid
// until the coroutine ends.
asio::awaitable<expected<std::string, BleError>> transfer(Run& run, BleAdapter adapter,
                                                           const std::vector<std::uint8_t>& image,
                                                           const SensorOtaProgress& progress) {
  using Result = expected<std::string, BleError>;
  const auto& options = run.options;
  // Reads the first four bytes as a little-endian number, whatever the host's byte order. The size
  // test comes first so that a shorter image is refused before any byte is read. All this happens
  // before the radio is used.
  if (image.size() < 4 || (static_cast<std::uint32_t>(image[0]) | static_cast<std::uint32_t>(image[1]) << 8 |
                           static_cast<std::uint32_t>(image[2]) << 16 | static_cast<std::uint32_t>(image[3]) << 24) !=
                              gbl_magic) {
    co_return Result(make_unexpected(BleError::config("image is not a GBL (bad magic)")));
  }
  // The window counts bytes in 32 bits, so a larger image is refused before the narrowing cast
  // below. A chunk size of zero could never make progress.
  if (options.chunk_size == 0 || image.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return Result(make_unexpected(status_error(WindowFailCode::BadArg)));
  }
  run.window.total = static_cast<std::uint32_t>(image.size());
  run.window.pause_ms = options.pause_ms;
  run.window.chunk_size = options.chunk_size;
  run.window.ack_every = options.ack_interval;

  // A recover run expects the sensor to be in update mode already, so it skips the serial search,
  // the restart and the settle.
  if (options.recover) {
    if (auto connected = co_await connect_in_update_mode(run, adapter); !connected) {
      co_return Result(make_unexpected(std::move(connected.error())));
    }
    log::info(target, "sensor OTA: connected to AppLoader (recover)");
    run.window.state = WindowState::UploadBegun;
  } else {
    if (auto connected = co_await connect_in_app_mode(run, adapter); !connected) {
      co_return Result(make_unexpected(std::move(connected.error())));
    }
    // Set before the write because write_control uses this state to accept a link that drops
    // during the restart.
    run.window.state = WindowState::RestartRequested;
    run.requested_update_mode = true;
    if (auto restart = co_await write_control(run, opcode_begin); !restart) {
      co_return Result(make_unexpected(std::move(restart.error())));
    }
    // A restart request whose write failed has already moved on to the settle.
    if (run.window.state == WindowState::RestartRequested) {
      // Reached when the restart write succeeded and the state is unchanged. The window must then
      // hand back control; any other step ends the run with its code.
      const auto step = protocol::window_next_step(run.window);
      if (step.kind != WindowActionKind::HandBack) co_return Result(make_unexpected(status_error(step.code)));
    }
    // The old connection is given up before the settle, so the search that follows starts with no
    // held handle.
    co_await release_held(run);
    co_await sleep_for(std::chrono::milliseconds(options.reboot_settle_ms));
    run.window.state = WindowState::FindingUpdateMode;
    log::info(target, "sensor OTA: scanning for AppLoader / OTA advertise");
    if (auto connected = co_await connect_in_update_mode(run, adapter); !connected) {
      co_return Result(make_unexpected(std::move(connected.error())));
    }
    // The optional is certain to hold a value here, because connect_in_update_mode fills it before
    // it can succeed.
    add_once(run.ours, *run.update_mode_id);
    if (run.window.state != WindowState::FindingUpdateMode) {
      co_return Result(make_unexpected(status_error(WindowFailCode::NotInDfu)));
    }
    // This state gives the next control write its retries, so it must be set before the begin
    // below.
    run.window.state = WindowState::UploadBegun;
  }

  if (auto begun = co_await write_control(run, opcode_begin); !begun) {
    co_return Result(make_unexpected(std::move(begun.error())));
  }
  co_await sleep_for(options.timings.after_begin);
  // From here each pass carries out one step and fetches the next. The loop ends only through a
  // return in one of the cases.
  WindowAction step = protocol::window_next_step(run.window);
  for (;;) {
    switch (step.kind) {
      case WindowActionKind::Chunk: {
        if (!run.connected) co_return Result(make_unexpected(BleError::ble("sensor OTA: no connected peripheral")));
        // Added in 64 bits so the sum cannot wrap. An offset of 4294967040 with a length of 256
        // gives 4294967296, which would be 0 in 32 bits and slip past the bounds check.
        const std::uint64_t end = static_cast<std::uint64_t>(step.offset) + step.length;
        if (end > image.size()) co_return Result(make_unexpected(BleError::ble("sensor OTA data range out of bounds")));
        Bytes chunk(image.begin() + step.offset, image.begin() + static_cast<std::ptrdiff_t>(end));
        // The window chooses for each chunk whether the write is acknowledged. A failed chunk is
        // not retried here; it ends the run.
        auto written = co_await write_sensor_ota_characteristic(*run.held, sensor_ota::data, std::move(chunk),
                                                                step.acknowledged, options.timings.write_limit);
        if (!written) co_return Result(make_unexpected(std::move(written.error())));
        // Reports the end offset of the chunk just written, not its size. An empty callback is
        // allowed.
        if (progress) progress(static_cast<std::uint32_t>(end), run.window.total);
        step = protocol::window_next_step(run.window);
        break;
      }
      case WindowActionKind::Pause:
        co_await sleep_for(std::chrono::milliseconds(step.milliseconds));
        // After a pause the window is asked for the chunk itself rather than for a next step.
        step = protocol::window_next_chunk(run.window);
        break;
      case WindowActionKind::ControlWrite: {
        if (auto finished = co_await write_control(run, step.value); !finished) {
          co_return Result(make_unexpected(std::move(finished.error())));
        }
        // FinishWritten still standing means the write succeeded, so the window decides what
        // follows. If the write failed and was tolerated, the state is already Applying and the
        // hand-back case can finish directly.
        step = run.window.state == WindowState::FinishWritten ? protocol::window_next_step(run.window)
                                                               : WindowAction::hand_back();
        break;
      }
      case WindowActionKind::HandBack:
        // A hand-back in any other state means the upload did not reach its end, so it is reported
        // as an error.
        if (run.window.state != WindowState::Applying) co_return Result(make_unexpected(status_error(WindowFailCode::State)));
        // The link is released before the settle, and Done is set only after the wait.
        co_await release_held(run);
        co_await sleep_for(std::chrono::milliseconds(options.end_settle_ms));
        run.window.state = WindowState::Done;
        log_complete(run.serial, image.size());
        co_return Result(run.update_mode_id.value_or(std::string()));
      // Abort shares its path with any unexpected kind, so the loop cannot spin on a step it does
      // not know.
      case WindowActionKind::Abort:
      default:
        co_return Result(make_unexpected(status_error(step.code)));
    }
  }
}

}  // namespace

// Known codes are 0 to 7: 3 gives "WriteFailed", while 8 gives "Unknown(8)".
std::string ota_status_name(std::uint8_t status) {
  static constexpr const char* names[] = {"Ok", "BadImage", "BadArg", "WriteFailed", "Timeout", "NotInDfu", "Rejected", "State"};
  return status < std::size(names) ? names[status] : fmt::format("Unknown({})", status);
}

// Looks for "OTA" as a whole, upper-case word. "Sensor-OTA 12" matches, while "SensorOTA" and
// "sensor ota" do not. A missing name is treated as empty and gives false.
bool is_sensor_ota_advert_name(const std::optional<std::string>& name) {
  std::string_view text = trim(name ? std::string_view(*name) : std::string_view());
  if (!text.empty() && text.back() == ']') {
    const auto open = text.rfind(" [");
    // A name of the form "label [inner]" is judged by its inner part alone. For "ab [OTA x]" the
    // size is 10 and open is 2, so five characters from index 4 are kept: "OTA x".
    if (open != std::string_view::npos && open > 0) text = trim(text.substr(open + 2, text.size() - open - 3));
  }
  // Needed before the word search, which would otherwise split this name at the hyphen and match
  // its second word.
  if (text == bare_ota_name) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    if (text.substr(i, end - i) == "OTA") return true;
    i = end;
  }
  return false;
}

// The bare name is refused first, even when the service is listed. After that the OTA service is
// enough by itself, live or not. A name is weaker evidence: it counts only for a live device that
// does not parse as a normal sensor.
bool classify_update_mode_advertisement(const std::optional<std::string>& name, const std::vector<Uuid>& service_uuids,
                                        bool is_sensor, bool live) {
  if (trim(name ? std::string_view(*name) : std::string_view()) == bare_ota_name) return false;
  if (std::find(service_uuids.begin(), service_uuids.end(), sensor_ota::service) != service_uuids.end()) return true;
  return !is_sensor && live && is_sensor_ota_advert_name(name);
}

// A hit counts as live if it has a signal strength or was heard during this window. Otherwise its
// name alone cannot make it a candidate.
bool is_live(const ScanHit& hit, const ScanWindowResult& window) {
  return hit.properties.rssi.has_value() || window.heard.count(hit.peripheral.id()) != 0;
}

std::vector<UpdateModeCandidate> update_mode_candidates(const ScanWindowResult& window,
                                                        const std::vector<std::string>& ours) {
  std::vector<UpdateModeCandidate> out;
  for (const auto& hit : window.hits) {
    const auto& id = hit.peripheral.id();
    const auto& props = hit.properties;
    const bool live = is_live(hit, window);
    const bool is_sensor = parse_sensor_advertisement(id, props).has_value();
    // One of our own ids may still parse as a sensor advertisement, which would block the name
    // rule in classify_update_mode_advertisement. Knowing the id, a live OTA name is accepted
    // anyway.
    if ((live && contains(ours, id) && is_sensor_ota_advert_name(props.local_name)) ||
        classify_update_mode_advertisement(props.local_name, props.service_uuids, is_sensor, live)) {
      out.push_back({id, props.rssi});
    }
  }
  return out;
}

// Tries known ids first, then a sole remaining candidate, then a clear lead in signal strength.
// Ambiguous is returned rather than a guess, since a wrong choice would put the image on another
// sensor.
UpdateModeChoice choose_update_mode_candidate(const std::vector<UpdateModeCandidate>& candidates,
                                              const std::vector<std::string>& ours,
                                              const std::vector<std::string>& skip) {
  using Kind = UpdateModeChoice::Kind;
  // The outer loop runs over ours, so its order decides when several known ids are present. The
  // skip list is not consulted here.
  for (const auto& id : ours) {
    for (const auto& c : candidates) {
      if (c.id == id) return {Kind::Chosen, c.id};
    }
  }
  std::vector<UpdateModeCandidate> left;
  for (const auto& c : candidates) {
    if (!contains(skip, c.id)) left.push_back(c);
  }
  if (left.empty()) return {Kind::NoCandidate, {}};
  // A sole candidate is taken whatever its signal strength, even if that is missing.
  if (left.size() == 1) return {Kind::Chosen, left.front().id};
  std::stable_sort(left.begin(), left.end(), [](const UpdateModeCandidate& a, const UpdateModeCandidate& b) {
    // A missing signal strength counts as the weakest.
    if (!a.rssi || !b.rssi) return a.rssi.has_value() && !b.rssi.has_value();
    return *a.rssi > *b.rssi;
  });
  const auto& first = left[0];
  const auto& second = left[1];
  // The lead must exceed the margin: -50 against -65 is 15 dB and is chosen, -50 against -64 is 14
  // dB and stays ambiguous. If either value is missing, no lead can be shown.
  if (first.rssi && second.rssi && int{*first.rssi} - int{*second.rssi} > rssi_margin) return {Kind::Chosen, first.id};
  return {Kind::Ambiguous, {}};
}

// Scans window after window until one candidate is chosen. Finding none means another try, but an
// ambiguous result or a scan error ends the search immediately.
asio::awaitable<expected<PeripheralHandle, BleError>> find_update_mode_sensor(BleAdapter adapter,
                                                                              std::chrono::milliseconds timeout,
                                                                              std::vector<std::string> ours,
                                                                              std::vector<std::string> skip,
                                                                              std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto seen = co_await run_scan_window(window, adapter);
    if (!seen) co_return make_unexpected(std::move(seen.error()));
    const auto choice = choose_update_mode_candidate(update_mode_candidates(*seen, ours), ours, skip);
    if (choice.kind == UpdateModeChoice::Kind::Ambiguous) {
      co_return make_unexpected(BleError::ble("several sensors are in update mode; cannot tell which one is ours"));
    }
    if (choice.kind == UpdateModeChoice::Kind::Chosen) {
      // The choice carries only an id, so the matching hit is looked up to hand out its peripheral
      // handle.
      for (auto& hit : seen->hits) {
        if (hit.peripheral.id() == choice.id) co_return std::move(hit.peripheral);
      }
    }
    // Checked after a full window, so at least one scan runs even with a zero timeout, and the
    // search may run past the timeout by part of a window.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return make_unexpected(BleError::ble(fmt::format("no device advertising SiLabs OTA service within {}s",
                                                          std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
    }
  }
}

FirmwareCandidates firmware_candidates_of(const ScanWindowResult& window) {
  FirmwareCandidates out;
  std::set<std::uint32_t> serials;
  for (const auto& hit : window.hits) {
    const auto& id = hit.peripheral.id();
    const auto& props = hit.properties;
    auto parsed = parse_sensor_advertisement(id, props);
    // Serials whose top byte is 0xF1 are not counted as sensors: 0xA1000001 shifts down to 0xA1
    // and passes, 0xF1000001 does not. Such a device still counts as parsed in the classification
    // below.
    const bool sensor = parsed && (parsed->advertising.serial_number >> 24) != 0xF1;
    if (classify_update_mode_advertisement(props.local_name, props.service_uuids, parsed.has_value(),
                                           is_live(hit, window))) {
      // Serial 0 stands for an advertisement that did not parse. A device listed here can also
      // appear among the sensors.
      out.update_mode.push_back({sensor, parsed ? parsed->advertising.serial_number : 0, id, props.rssi});
    }
    // Insertion reports whether the serial is new, so the first hit for each serial is kept and
    // later ones are dropped.
    if (sensor && serials.insert(parsed->advertising.serial_number).second) {
      out.sensors.push_back({std::move(*parsed), props.rssi});
    }
  }
  out.known_count = window.listed;
  return out;
}

asio::awaitable<expected<FirmwareCandidates, BleError>> scan_firmware_candidates(BleAdapter adapter,
                                                                                 std::chrono::milliseconds window) {
  auto seen = co_await run_scan_window(window, std::move(adapter));
  if (!seen) co_return make_unexpected(std::move(seen.error()));
  co_return firmware_candidates_of(*seen);
}

// Looks the characteristic up on every call, matching both service and UUID, so it works with
// whatever the current connection offers. The peripheral must outlive the write.
asio::awaitable<expected<void, BleError>> write_sensor_ota_characteristic(const PeripheralHandle& peripheral,
                                                                          Uuid characteristic, Bytes bytes,
                                                                          bool acknowledged,
                                                                          std::chrono::milliseconds limit) {
  std::optional<Characteristic> found;
  for (auto& c : peripheral.characteristics()) {
    if (c.service == sensor_ota::service && c.uuid == characteristic) {
      found = std::move(c);
      break;
    }
  }
  if (!found) {
    co_return make_unexpected(BleError::ble(fmt::format("SiLabs OTA characteristic {} not found — not in DFU/AppLoader mode?",
                                                        characteristic.to_string())));
  }
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  auto write = detail::write_start(peripheral.central_, found->path, std::move(bytes), acknowledged);
  auto written = co_await detail::bounded<void>(limit, std::move(write));
  if (written) co_return expected<void, BleError>{};
  // A timeout gets its own message, so it can be told apart from a write that was answered with an
  // error.
  if (written.error().timed_out) co_return make_unexpected(BleError::ble("OTA GATT write timed out"));
  co_return make_unexpected(BleError::ble("OTA GATT write failed: " + written.error().text()));
}

// The image is held by reference, so the caller must keep it alive until the coroutine has
// finished. The other arguments are taken by value.
asio::awaitable<expected<std::string, SensorOtaFailure>> run_sensor_ota(BleAdapter adapter, std::uint32_t serial,
                                                                        const std::vector<std::uint8_t>& image,
                                                                        SensorOtaOptions options,
                                                                        std::vector<std::string> ours,
                                                                        std::vector<std::string> skip,
                                                                        SensorOtaProgress progress) {
  Run run;
  run.serial = serial;
  run.options = std::move(options);
  run.ours = std::move(ours);
  run.skip = std::move(skip);
  run.requested_update_mode = run.options.recover;
  auto done = co_await transfer(run, std::move(adapter), image, progress);
  if (done) co_return std::move(*done);
  // transfer releases the link itself on success, so this covers the failures, at whatever step
  // they happened.
  co_await release_held(run);
  SensorOtaFailure failure{std::move(done.error()), run.requested_update_mode, std::move(run.update_mode_id),
                           std::move(run.pre_scan_ids)};
  co_return make_unexpected(std::move(failure));
}

}  // namespace vellmor::ble
