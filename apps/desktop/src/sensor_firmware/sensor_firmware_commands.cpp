/*
 * Carries out the sensor firmware update and the scan that the page calls as commands. An update
 * checks its arguments and image, gets authorization, takes the radio lease, and then sends the
 * image in at most two runs. What it answers rests mainly on the verification scans that follow,
 * because a failed transfer can still leave a sensor that runs the expected version, and a
 * finished one can leave it in update mode. Two id lists run through this: those taken for this
 * sensor and those to leave alone. A process-wide map of update-mode ids, guarded by its mutex,
 * links one command to the next.
 */
#include "sensor_firmware_commands.hpp"

#include <array>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/ble/sensor_ota.hpp"
#include "vellmor/crypto/base64.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/log/logger.hpp"

#include "../ble_commands/sensor_steps.hpp"

namespace vellmor::desktop {

namespace {

namespace asio = boost::asio;
using device_authorization::FirmwareVersion;
using Ids = std::vector<std::string>;

// Log target shared by the messages of both commands.
constexpr std::string_view target = "vellmor_desktop_lib::sensor_firmware";
// Applies to the decoded bytes, not to the base64 text; an image of exactly 1,048,576 bytes still
// passes.
constexpr std::size_t max_image_bytes = 1'048'576;
// One first run and at most one recovery run.
constexpr int transfer_runs = 2;

// NotReached means the sensor was never asked to leave its application, Stuck that it was last
// seen in update mode, and NotVerified that neither update mode nor the expected version was seen
// last.
enum class Outcome { Updated, NotReached, Refused, Stuck, NotVerified, NoFirmware };

// The same outcome is spelled in two ways: `json` goes into the answer for the page, `variant`
// into the log.
struct OutcomeNames {
  const char* json;
  const char* variant;
};

// The last case shares its branch with `default`, so a value outside the enumeration also yields a
// name pair.
OutcomeNames names_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Updated:
      return {"updated", "Updated"};
    case Outcome::NotReached:
      return {"not_reached", "NotReached"};
    case Outcome::Refused:
      return {"refused", "Refused"};
    case Outcome::Stuck:
      return {"stuck", "Stuck"};
    case Outcome::NotVerified:
      return {"not_verified", "NotVerified"};
    case Outcome::NoFirmware:
    default:
      return {"no_firmware", "NoFirmware"};
  }
}

// What the latest usable scan window showed of the sensor; NotSeen is also the state before the
// first window.
struct Observation {
  enum class Kind { NotSeen, UpdateMode, Running };
  Kind kind = Kind::NotSeen;
  std::string version;  // Running only, as advertised
};

// Used for the log line only; the page gets the version through outcome_answer.
std::string observation_text(const Observation& o) {
  switch (o.kind) {
    case Observation::Kind::UpdateMode:
      return "UpdateMode";
    case Observation::Kind::Running:
      return "Running(" + o.version + ")";
    case Observation::Kind::NotSeen:
    default:
      return "NotSeen";
  }
}

// The version is null unless the sensor was last seen running its application, so the key is
// present in every answer. Early answers pass no observation and take the same null branch.
std::string outcome_answer(Outcome outcome, const Observation* last = nullptr) {
  nlohmann::ordered_json out;
  out["outcome"] = names_of(outcome).json;
  if (last != nullptr && last->kind == Observation::Kind::Running) {
    out["version"] = last->version;
  } else {
    out["version"] = nullptr;
  }
  return out.dump();
}

bool contains(const Ids& ids, const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Keeps the order of first insertion and drops repeats, as the same id can come from the caller,
// the map and a failed run.
void add_once(Ids& ids, const std::string& id) {
  if (!contains(ids, id)) ids.push_back(id);
}

// Exists only once both parts have passed usable_firmware; `expected` is the least version that
// counts as updated.
struct Firmware {
  std::vector<std::uint8_t> image;
  FirmwareVersion expected;
};

// Returns a view into the given text, so the text must outlive it. For " QUJD\n" the first kept
// index is 1 and the last 4, which gives 4 - 1 + 1 = 4 characters; text of nothing but whitespace
// gives an empty view.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The image and the expected version, when both are usable.
std::optional<Firmware> usable_firmware(const std::string& image_base64, const std::string& expected_version) {
  auto expected = device_authorization::parse_firmware_version(expected_version);
  if (!expected) return std::nullopt;
  auto image = crypto::decode_base64(trim_space(image_base64));
  // The lower bound of 4 bytes must be checked before the magic is read, since b[3] is accessed
  // below.
  if (!image || image->empty() || image->size() > max_image_bytes || image->size() < 4) return std::nullopt;
  const auto& b = *image;
  // Assembled least significant byte first, whatever the host's byte order: bytes 01 02 03 04 give
  // 0x04030201. The casts keep the shift by 24 out of signed arithmetic.
  const std::uint32_t magic = b[0] | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16 |
                              static_cast<std::uint32_t>(b[3]) << 24;
  if (magic != ble::gbl_magic) return std::nullopt;
  return Firmware{std::move(*image), *expected};
}

// What one verification window tells of the sensor; `final` when it runs the expected version.
struct WindowView {
  Observation observation;
  bool final = false;
};

// Judges one scan window in order of certainty: the expected version or later ends the search,
// then any sign of update mode, then an older running version, and last nothing seen. Update mode
// comes before an older version so that a sensor waiting for an image is not reported as simply
// running.
WindowView observe(const ble::FirmwareCandidates& seen, std::uint32_t serial, const FirmwareVersion& expected,
                   const Ids& ours, const Ids& skip, bool may_have_left) {
  const ble::FirmwareScanSensor* sensor = nullptr;
  for (const auto& s : seen.sensors) {
    if (s.device.advertising.serial_number == serial) {
      sensor = &s;
      break;
    }
  }
  const std::string version = sensor != nullptr ? sensor->device.advertising.derived_fw_version : std::string();
  if (sensor != nullptr && firmware_version_at_least(version, expected)) {
    return {{Observation::Kind::Running, version}, true};
  }
  for (const auto& entry : seen.update_mode) {
    // An entry counts as this sensor when it reports the serial itself, or when its id is already
    // known as ours. An anonymous entry counts only if the sensor may have left its application
    // and the id is not on the skip list; otherwise a neighbour in update mode would be mistaken
    // for it.
    if ((entry.is_sensor && entry.serial == serial) || contains(ours, entry.peripheral_id) ||
        (may_have_left && !entry.is_sensor && !contains(skip, entry.peripheral_id))) {
      return {{Observation::Kind::UpdateMode, {}}, false};
    }
  }
  if (sensor != nullptr) return {{Observation::Kind::Running, version}, false};
  return {};
}

// Logged outside the coroutines: g++ 12 mishandles field lists in their frames.
void log_refused(const std::string& error, std::uint32_t serial) {
  log::warn(target, "sensor firmware update refused: " + error, {{"serial", serial}});
}
void log_transfer_failed(const ble::BleError& error, std::uint32_t serial, int run, bool requested) {
  log::warn(target, "sensor firmware transfer failed: " + error.to_string(),
            {{"serial", serial}, {"run", run}, {"requested_update_mode", requested}});
}
void log_finished(std::uint32_t serial, Outcome outcome, const Observation& last) {
  const auto text = observation_text(last);
  log::info(target, "sensor firmware update finished",
            {{"serial", serial}, {"outcome", names_of(outcome).variant}, {"last", text}});
}

// Both commands take the lease before they touch the adapter, so a scan and an update wait for one
// another, up to `lease_wait`.
asio::awaitable<expected<ble::RadioLease, std::string>> take_lease(const DesktopApp& app) {
  co_return co_await ble::acquire_radio_lease(app.settings.sensor_firmware.lease_wait, app.state.foreground_lock,
                                              app.settings.ble.lock_path);
}

// The progress of one run: "sending" whenever the whole percentage changes.
ble::SensorOtaProgress sending_progress(Shell& shell, std::int64_t serial) {
  // Shared, so that copies of the callback compare with the same last value. It starts empty for
  // each run, so the first report is sent even at 0 percent.
  auto last = std::make_shared<std::optional<int>>();
  return [&shell, serial, last](std::uint32_t sent, std::uint32_t total) {
    // Widened to 64 bits so that the multiplication cannot overflow for any 32-bit count; the
    // maximum with 1 avoids a division by zero. With 50,000 of 200,000 bytes sent this gives 25.
    const int percent = static_cast<int>(std::uint64_t{sent} * 100 / std::max<std::uint32_t>(total, 1));
    if (*last == percent) return;
    *last = percent;
    emit_sensor_firmware_progress(shell, serial, "sending", percent);
  };
}

// Scans window after window until the expected version shows or the time is up, and returns what
// the latest usable window saw. A window that knew no peripheral leaves the earlier observation as
// it was, while a usable one that misses the sensor resets it to NotSeen. The deadline is tested
// between windows only, so the last one may run past it.
asio::awaitable<Observation> verify(const DesktopApp& app, std::uint32_t serial, const FirmwareVersion& expected,
                                    const Ids& ours, const Ids& skip, bool may_have_left, bool transferred) {
  const auto& settings = app.settings.sensor_firmware;
  const auto deadline =
      std::chrono::steady_clock::now() + (transferred ? settings.verify_after_transfer : settings.verify_after_failure);
  Observation observation;
  bool rebuilt = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<ble::FirmwareCandidates> seen;
    if (auto adapter = co_await ble::scanner_adapter(app.settings.ble.timings)) {
      if (auto window = co_await ble::scan_firmware_candidates(*adapter, settings.verify_window)) seen = std::move(*window);
    }
    // An unavailable adapter, a failed scan and a scan without known peripherals all fall through
    // to the branches below.
    if (seen && seen->known_count > 0) {
      auto view = observe(*seen, serial, expected, ours, skip, may_have_left);
      observation = std::move(view.observation);
      if (view.final) break;
    } else if (!rebuilt) {
      // A central that knows no peripheral at all has lost sight of the radio: start afresh once.
      rebuilt = true;
      if (auto fresh = co_await ble::replace_ble_adapter(app.settings.ble.timings); !fresh) {
        log::warn(target, "sensor firmware: adapter rebuild failed: " + fresh.error().to_string());
      }
    } else {
      // Reached once the single rebuild is spent; without the pause, an adapter that fails at once
      // would make this loop spin until the deadline.
      co_await pause(settings.verify_retry_wait);
    }
  }
  co_return observation;
}

// Runs the whole update. Bad arguments, a busy radio or missing Bluetooth come back as failures,
// while results of the update itself come back as an outcome the page can show. Checks that need
// no radio come first, so a refused request never takes the lease.
asio::awaitable<CommandAnswer> ble_sensor_firmware_update(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto serial = args.integer("serialNumber");
  if (!serial) co_return fail(serial.error());
  auto peripheral_id = args.optional_text("peripheralId");
  if (!peripheral_id) co_return fail(peripheral_id.error());
  auto image_base64 = args.text("imageBase64");
  if (!image_base64) co_return fail(image_base64.error());
  auto expected_version = args.text("expectedVersion");
  if (!expected_version) co_return fail(expected_version.error());
  AccessToken token;
  if (auto taken = take_access_token(call, token); !taken) co_return fail(taken.error());
  auto preexisting = args.optional_text_list("preexistingUpdateModeIds");
  if (!preexisting) co_return fail(preexisting.error());

  // Checked before the narrowing cast, which would otherwise turn 0x1'0000'0001 into serial 1.
  if (*serial < 0 || *serial > 0xFFFF'FFFF) co_return fail("This sensor's serial number is not valid.");
  const auto sensor = static_cast<std::uint32_t>(*serial);
  // Looks at the top byte alone: 0xF1000005 >> 24 is 0xF1, so that serial is turned away.
  if ((sensor >> 24) == 0xF1) co_return fail("This screen updates sensors only.");
  auto firmware = usable_firmware(*image_base64, *expected_version);
  if (!firmware) co_return outcome_answer(Outcome::NoFirmware);

  if (auto allowed = co_await authorize(app, token, *serial); !allowed) {
    log_refused(allowed.error(), sensor);
    co_return outcome_answer(Outcome::Refused);
  }
  auto lease = co_await take_lease(app);
  if (!lease) co_return fail(lease.error());
  // Asked only under the lease and before any transfer; if it fails, the sensor has not been
  // touched.
  if (auto persisted = require_history_persisted(app.state, *serial); !persisted) co_return fail(persisted.error());
  auto adapter = co_await ble::scanner_adapter(app.settings.ble.timings);
  if (!adapter) co_return fail("Bluetooth is not available.");

  // An id named by the caller means that the sensor is taken to be in update mode already, so even
  // the first run is a recovery run. An empty text counts as no id.
  const bool given = *peripheral_id && !(*peripheral_id)->empty();
  Ids ours;
  if (given) ours.push_back(**peripheral_id);
  // Brings in the id from an earlier update in this process, so a sensor left in update mode is
  // recognised even when the caller names none.
  if (auto remembered = remembered_update_mode_peripheral(sensor)) add_once(ours, *remembered);
  Ids skip;
  for (const auto& id : preexisting->value_or(Ids{})) {
    // An id that is ours must stay off the skip list, or the recovery run would pass over the very
    // sensor it is looking for.
    if (!contains(ours, id)) skip.push_back(id);
  }
  auto options = app.settings.sensor_firmware.transfer;
  options.recover = given;

  emit_sensor_firmware_progress(app.shell, *serial, "connecting", 0);
  bool transferred = false;
  // Stays true once set: a later run that fails without a new request does not bring the sensor
  // back to its application.
  bool left_application = false;  // some run may have taken the sensor out of its application
  for (int run = 1; run <= transfer_runs; ++run) {
    auto progress = sending_progress(app.shell, *serial);
    auto result = co_await ble::run_sensor_ota(*adapter, sensor, firmware->image, options, ours, skip, progress);
    if (result) {
      remember_update_mode_peripheral(sensor, *result);
      add_once(ours, *result);
      transferred = true;
      break;
    }
    const auto& failure = result.error();
    const bool requested = options.recover || failure.requested_update_mode;
    left_application = left_application || failure.requested_update_mode;
    log_transfer_failed(failure.error, sensor, run, requested);
    if (failure.update_mode_id) {
      // Kept after a failure too, since the next run, or a later command, can find the sensor only
      // by this id.
      remember_update_mode_peripheral(sensor, *failure.update_mode_id);
      add_once(ours, *failure.update_mode_id);
    }
    // A recovery run must not take another device that was already in update mode for ours.
    for (const auto& id : failure.pre_scan_ids) {
      if (!contains(ours, id)) add_once(skip, id);
    }
    // Nothing was changed on the sensor, so there is nothing to recover or verify.
    if (!given && !left_application) co_return outcome_answer(Outcome::NotReached);
    // Without a known id a recovery run has no device to aim at; verification still follows, as
    // the sensor may come back by itself.
    if (ours.empty()) break;
    options.recover = true;
    // No pause after the last run: with two runs it happens only between the first and the second.
    if (run < transfer_runs) co_await pause(app.settings.sensor_firmware.between_runs);
  }

  emit_sensor_firmware_progress(app.shell, *serial, transferred ? "installing" : "checking", 100);
  const auto last =
      co_await verify(app, sensor, firmware->expected, ours, skip, given || left_application, transferred);
  // An older running version and a sensor not seen both stay NotVerified, but the answer carries
  // the older version. After a failed transfer, Updated is still possible if the sensor advertises
  // the expected version.
  Outcome outcome = Outcome::NotVerified;
  if (last.kind == Observation::Kind::UpdateMode) {
    outcome = Outcome::Stuck;
  } else if (last.kind == Observation::Kind::Running && firmware_version_at_least(last.version, firmware->expected)) {
    outcome = Outcome::Updated;
  }
  log_finished(sensor, outcome, last);
  // Held through verification, because those scans use the same radio.
  ble::release_radio_lease(std::move(*lease));
  co_return outcome_answer(outcome, &last);
}

// A missing adapter and a failed scan become texts fit for the page; the details of a failed scan
// go to the log only.
asio::awaitable<expected<ble::FirmwareCandidates, std::string>> scan_sensor_firmware_once(const DesktopApp& app) {
  using Result = expected<ble::FirmwareCandidates, std::string>;
  auto adapter = co_await ble::scanner_adapter(app.settings.ble.timings);
  if (!adapter) co_return Result(make_unexpected(std::string("Bluetooth is not available.")));
  auto seen = co_await ble::scan_firmware_candidates(*adapter, app.settings.sensor_firmware.scan_window);
  if (!seen) {
    log::warn(target, "sensor firmware scan failed: " + seen.error().to_string());
    co_return Result(make_unexpected(std::string("The Bluetooth scan did not finish. Try again.")));
  }
  co_return Result(std::move(*seen));
}

nlohmann::ordered_json rssi_json(const std::optional<std::int16_t>& rssi) {
  return rssi ? nlohmann::ordered_json(*rssi) : nlohmann::ordered_json(nullptr);
}

std::string scan_answer(const ble::FirmwareCandidates& seen) {
  nlohmann::ordered_json out;
  out["sensors"] = nlohmann::ordered_json::array();
  for (const auto& s : seen.sensors) {
    nlohmann::ordered_json e;
    e["serialNumber"] = s.device.advertising.serial_number;
    e["hexSerialNumber"] = s.device.advertising.hex_serial_number;
    e["firmwareVersion"] = s.device.advertising.derived_fw_version;
    e["peripheralId"] = s.device.peripheral_id;
    e["rssi"] = rssi_json(s.rssi);
    out["sensors"].push_back(std::move(e));
  }
  out["updateMode"] = nlohmann::ordered_json::array();
  for (const auto& u : seen.update_mode) {
    nlohmann::ordered_json e;
    e["peripheralId"] = u.peripheral_id;
    // An entry that does not identify itself as a sensor gets its serial from the remembered ids,
    // or null if this process never reached it in update mode.
    const auto serial = u.is_sensor ? std::optional<std::uint64_t>(u.serial) : serial_of_update_mode_peripheral(u.peripheral_id);
    e["serialNumber"] = serial ? nlohmann::ordered_json(*serial) : nlohmann::ordered_json(nullptr);
    e["rssi"] = rssi_json(u.rssi);
    out["updateMode"].push_back(std::move(e));
  }
  return out.dump();
}

// Scans a second time only if the first scan succeeded and found nothing; an error is returned
// without another try. If the second scan fails, its error is the answer.
asio::awaitable<CommandAnswer> ble_sensor_firmware_scan(const DesktopApp& app, CommandCall&) {
  auto lease = co_await take_lease(app);
  if (!lease) co_return fail(lease.error());
  auto seen = co_await scan_sensor_firmware_once(app);
  if (seen && seen->sensors.empty() && seen->update_mode.empty()) seen = co_await scan_sensor_firmware_once(app);
  if (!seen) co_return fail(seen.error());
  auto answer = scan_answer(*seen);
  ble::release_radio_lease(std::move(*lease));
  co_return answer;
}

}  // namespace

bool firmware_version_at_least(std::string_view text, const FirmwareVersion& expected) {
  const auto version = device_authorization::parse_firmware_version(text);
  return version && *version >= expected;
}

void emit_sensor_firmware_progress(Shell& shell, std::int64_t serial, std::string_view stage, int percent) {
  nlohmann::ordered_json payload;
  payload["serialNumber"] = serial;
  payload["stage"] = stage;
  payload["percent"] = percent;
  shell.emit_window_event("sensor-firmware-progress", payload.dump());
}

// Created on first use, which the language makes safe across threads. The reference gives no
// protection by itself: hold the map's mutex while using `ids`.
UpdateModePeripheralIds& update_mode_peripheral_ids() {
  static UpdateModePeripheralIds ids;
  return ids;
}

void remember_update_mode_peripheral(std::uint64_t serial, const std::string& id) {
  if (id.empty()) return;
  auto& map = update_mode_peripheral_ids();
  std::lock_guard lock(map.mutex);
  map.ids[serial] = id;
}

// Returns a copy made under the lock, so the caller keeps no reference into a map that another
// task may change.
std::optional<std::string> remembered_update_mode_peripheral(std::uint64_t serial) {
  auto& map = update_mode_peripheral_ids();
  std::lock_guard lock(map.mutex);
  const auto found = map.ids.find(serial);
  if (found == map.ids.end()) return std::nullopt;
  return found->second;
}

// Searches by value, as the map is keyed by serial. If two serials share an id, the lower serial
// is returned, since the map is ordered.
std::optional<std::uint64_t> serial_of_update_mode_peripheral(const std::string& id) {
  auto& map = update_mode_peripheral_ids();
  std::lock_guard lock(map.mutex);
  for (const auto& [serial, remembered] : map.ids) {
    if (remembered == id) return serial;
  }
  return std::nullopt;
}

namespace {

constexpr std::array sensor_firmware_entries = {
    task_command("ble_sensor_firmware_update", ble_sensor_firmware_update),
    task_command("ble_sensor_firmware_scan", ble_sensor_firmware_scan),
};

}  // namespace

// The span points into a constant table with static storage, so it stays valid for the life of the
// process.
std::span<const CommandEntry> sensor_firmware_commands() { return sensor_firmware_entries; }

}  // namespace vellmor::desktop
