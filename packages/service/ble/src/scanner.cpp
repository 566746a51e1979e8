/*
 * Finds BLE devices through BlueZ: it opens an adapter over D-Bus, runs timed discovery windows on
 * it, and turns the devices BlueZ lists afterwards into hits and parsed sensors. Two pieces of
 * state serve the whole process: a lock that lets one window, clean-up or adapter reset touch
 * discovery at a time, and a slot that caches the open adapter. A window subscribes to changes,
 * starts discovery, waits, stops it, then reads each listed device's properties with several
 * readers at once. Leaving a window without a confirmed stop hands the stop to a background task.
 */
#include "vellmor/ble/scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "central_impl.hpp"
#include "vellmor/ble/cleanups.hpp"
#include "vellmor/ble/foreground_lock.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;
using detail::bounded;
using detail::bounded_blocking;
using detail::StepResult;

constexpr std::string_view target = "vellmor_core::ble::scanner";
constexpr std::size_t max_property_reads = 16;

// Rust-style duration text: 5s, 1.5s, 250ms.
std::string duration_text(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Checked before milliseconds, so 2000ms prints as "2s" and zero as "0s".
  if (d % seconds(1) == nanoseconds::zero()) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d < seconds(1) && d % milliseconds(1) == nanoseconds::zero()) {
    return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  }
  // Nine decimals reach down to one nanosecond; 1500ms becomes "1.500000000" and is then trimmed
  // to "1.5". Whole seconds returned above, so the trimming is not meant to eat into the integer
  // part.
  std::string text = fmt::format("{:.9f}", duration<double>(d).count());
  while (text.back() == '0') text.pop_back();
  return text + "s";
}

// One scan at a time in the process; the clean-up of an abandoned scan holds it too.
ForegroundLock& scan_lock() {
  static ForegroundLock lock;
  return lock;
}

// `mutex` guards `adapter` for short reads and writes and is not held over a co_await. `fill` is
// the lock for the slow part: it stays held while a task waits for D-Bus to open a new adapter.
struct AdapterSlot {
  std::mutex mutex;
  std::optional<BleAdapter> adapter;
  ForegroundLock fill;  // one opener at a time
};

AdapterSlot& adapter_slot() {
  static AdapterSlot slot;
  return slot;
}

// Asks BlueZ to end discovery and waits at most `central_step` for the reply. Callers hold the
// scan lock, since otherwise this could end a window that another task has just started.
asio::awaitable<StepResult<void>> stop_scan(const BleAdapter& adapter) {
  auto central = adapter.central_;
  const auto path = adapter.path();
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await twice.
  auto stop = [central, path](bluez::Reply<void> reply) {
    return central->bus->call(path, "org.bluez.Adapter1", "StopDiscovery", std::move(reply));
  };
  co_return co_await bounded<void>(central->timings.central_step, std::move(stop));
}

// Takes the adapter by value because the task outlives the scan that spawned it. It must first get
// the scan lock, which the abandoned scan gives up only after its guard has run.
asio::awaitable<void> clean_up_cancelled_scan(BleAdapter adapter) {
  auto permit = co_await scan_lock().acquire();
  auto stopped = co_await stop_scan(adapter);
  // Overwriting the permit with an error gives the scan lock back here, so a waiting scan need not
  // wait for the logging below.
  permit = make_unexpected(LockClosed{});
  if (stopped) {
    log::debug(target, "cancelled BLE scan stopped during cleanup");
  } else if (stopped.error().timed_out) {
    log::warn(target, "cancelled BLE scan cleanup timed out");
  } else {
    const auto text = stopped.error().text();
    log::warn(target, "cancelled BLE scan cleanup failed", {{"error", text}});
  }
}

// Armed while a scan may be running; dropped armed, it leaves a task that stops the scan.
class ScanGuard {
 public:
  ScanGuard(BleAdapter adapter, asio::any_io_executor executor) : adapter_(std::move(adapter)), executor_(executor) {}
  ~ScanGuard() {
    if (!armed_) return;
    // Without an executor there is nothing to run the clean-up on, and a destructor cannot wait
    // for a reply itself, so the warning is all that happens.
    if (!executor_) {
      log::warn(target, "BLE scan cleanup could not access an async runtime");
      return;
    }
    spawn_ble_cleanup(executor_, clean_up_cancelled_scan(std::move(adapter_)), "stopping a cancelled scan");
  }
  // Not copyable: each armed copy would spawn a stop of its own.
  ScanGuard(const ScanGuard&) = delete;
  ScanGuard& operator=(const ScanGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  BleAdapter adapter_;
  asio::any_io_executor executor_;
  bool armed_ = true;
};

// Fetches the whole BlueZ object tree, with the adapters and the devices of all of them. It uses
// only the adapter's central, not its path, so it also works before an adapter has been chosen.
asio::awaitable<StepResult<bluez::ObjectTree>> list_objects(const BleAdapter& adapter) {
  auto central = adapter.central_;
  auto list = [central](bluez::Reply<bluez::ObjectTree> reply) {
    return central->bus->managed_objects(std::move(reply));
  };
  co_return co_await bounded<bluez::ObjectTree>(central->timings.central_step, std::move(list));
}

// Keeps the devices that belong to one adapter, in tree order. The result points into `tree`, so
// the tree must outlive it and stay unchanged.
std::vector<const bluez::DeviceInfo*> devices_of(const bluez::ObjectTree& tree, const std::string& adapter_path) {
  std::vector<const bluez::DeviceInfo*> out;
  for (const auto& d : tree.devices) {
    if (d.adapter == adapter_path) out.push_back(&d);
  }
  return out;
}

// Object paths of the change signals of one window; filled on the bus thread.
struct HeardPaths {
  // Needed because the scan coroutine reads the set from another thread than the one that fills
  // it.
  std::mutex mutex;
  std::set<std::string> paths;
};

// Work list shared by the readers of one window. `next` is the first index nobody has claimed; an
// entry of `hits` stays empty when that device could not be read.
struct PropertyReads {
  std::vector<std::string> paths;
  std::size_t next = 0;
  std::vector<std::optional<ScanHit>> hits;  // by index into paths: the adapter's order survives the readers
};

// One of at most 16 readers; all of them run on one strand, so the shared state needs no lock.
asio::awaitable<void> read_properties(std::shared_ptr<PropertyReads> reads, BleAdapter adapter) {
  auto central = adapter.central_;
  while (reads->next < reads->paths.size()) {
    // There is no co_await between the loop test and this increment, so on the strand two readers
    // cannot claim the same index. With 40 devices the 16 readers first claim 0 to 15, and
    // whichever finishes first goes on with 16.
    const auto index = reads->next++;
    const auto path = reads->paths[index];
    auto read = [central, path](bluez::Reply<bluez::DeviceInfo> reply) {
      return central->bus->device_properties(path, std::move(reply));
    };
    auto props = co_await bounded<bluez::DeviceInfo>(central->timings.properties, std::move(read));
    // A device that fails costs only its own hit: the reader logs it and claims the next path, and
    // the window still succeeds.
    if (!props) {
      if (props.error().timed_out) {
        log::debug(target, "BLE peripheral properties timed out", {{"peripheral", path}});
      } else {
        const auto text = props.error().text();
        log::debug(target, "BLE peripheral properties unavailable", {{"peripheral", path}, {"error", text}});
      }
      continue;
    }
    if (props->address.empty()) continue;  // no properties at all
    std::vector<Uuid> services;
    for (const auto& text : props->service_uuids) {
      // A service UUID that does not parse is left out, while the device and its other services
      // are kept.
      if (auto uuid = Uuid::parse(text)) services.push_back(*uuid);
    }
    reads->hits[index] = ScanHit{detail::make_peripheral(central, props->address, path),
                                 {props->name, std::move(props->manufacturer_data), props->rssi, std::move(services)}};
  }
}

}  // namespace

// Connects to the system bus, lists the objects and picks the first adapter in the tree. A step
// that runs out of time becomes a scan time-out; other failures keep their text in a general BLE
// error.
asio::awaitable<expected<BleAdapter, BleError>> open_ble_adapter(BleTimings timings) {
  auto connect = [] { return bluez::Bus::connect_system(); };
  auto bus = co_await bounded_blocking<std::shared_ptr<bluez::Bus>>(timings.central_step, std::move(connect));
  if (!bus) {
    if (bus.error().timed_out) co_return make_unexpected(BleError::scan_timeout());
    co_return make_unexpected(BleError::ble("failed to create BLE manager: " + bus.error().text()));
  }
  // The path is still empty here; listing needs only the central, and the path is filled in once
  // an adapter is known.
  BleAdapter probe{detail::make_central(std::move(*bus), timings), {}};
  auto tree = co_await list_objects(probe);
  if (!tree) {
    if (tree.error().timed_out) co_return make_unexpected(BleError::scan_timeout());
    co_return make_unexpected(BleError::ble("failed to list adapters: " + tree.error().text()));
  }
  if (tree->adapters.empty()) co_return make_unexpected(BleError::ble("no BLE adapter found"));
  probe.path_ = tree->adapters.front().path;
  co_return probe;
}

// Returns the cached adapter or opens one, with at most one task opening at a time. `timings`
// matter only to the call that opens; a cached adapter keeps those it was opened with.
asio::awaitable<expected<BleAdapter, BleError>> scanner_adapter(BleTimings timings) {
  auto& slot = adapter_slot();
  // A cached adapter whose bus connection was dropped is reopened.
  const auto usable = [&slot] {
    std::lock_guard lock(slot.mutex);
    if (slot.adapter && !slot.adapter->central_->bus->connected()) {
      log::warn(target, "D-Bus connection lost; reopening the BLE adapter");
      slot.adapter.reset();
    }
    // Returns a copy, so the caller can go on using the adapter after the mutex is released.
    return slot.adapter;
  };
  if (auto cached = usable()) co_return *cached;
  auto permit = co_await slot.fill.acquire();
  if (auto cached = usable()) co_return *cached;  // another task filled it meanwhile
  auto opened = co_await open_ble_adapter(timings);
  // The slot stays empty after a failure, so the next caller, perhaps one already waiting on
  // `fill`, tries to open again.
  if (!opened) co_return make_unexpected(opened.error());
  std::lock_guard lock(slot.mutex);
  slot.adapter = *opened;
  co_return *opened;
}

// Empties the slot only; copies already handed out are not touched. It does not take `fill`, so an
// open that is under way still stores its adapter afterwards.
void clear_scanner_adapter() {
  auto& slot = adapter_slot();
  std::lock_guard lock(slot.mutex);
  slot.adapter.reset();
}

// Swaps the cached adapter for a new one. It takes the scan lock first, so a running window ends
// before its adapter is discarded, and then `fill`, so `scanner_adapter` callers that find the
// slot empty wait for this result. A caller that already holds the scan lock would wait on itself.
asio::awaitable<expected<void, BleError>> replace_ble_adapter(BleTimings timings) {
  auto scan = co_await scan_lock().acquire();
  auto& slot = adapter_slot();
  auto fill = co_await slot.fill.acquire();
  std::optional<BleAdapter> old;
  {
    std::lock_guard lock(slot.mutex);
    // Swapping with an empty optional takes the old adapter out and leaves the slot empty, which
    // is also its state if the open below fails.
    old.swap(slot.adapter);
  }
  if (old) {
    // The outcome is only logged, because the old adapter is being dropped and its state must not
    // block opening the new one.
    auto stopped = co_await stop_scan(*old);
    if (stopped) {
      log::debug(target, "stopped scan on the discarded BLE adapter");
    } else if (stopped.error().timed_out) {
      log::debug(target, "discarded BLE adapter timed out on stop_scan");
    } else {
      const auto text = stopped.error().text();
      log::debug(target, "discarded BLE adapter refused stop_scan", {{"error", text}});
    }
  }
  auto opened = co_await open_ble_adapter(timings);
  if (!opened) {
    const auto text = opened.error().to_string();
    log::warn(target, "BLE adapter reset failed; slot left empty for retry", {{"error", text}});
    co_return make_unexpected(std::move(opened.error()));
  }
  {
    std::lock_guard lock(slot.mutex);
    slot.adapter = std::move(*opened);
  }
  log::info(target, "BLE adapter reset: fresh central installed");
  co_return expected<void, BleError>{};
}

namespace {

// The window itself. Strict (the sensors' scan): time-outs are scan time-outs and a failed stop
// fails the window. Lenient: every failure carries the central's text and a failed stop is
// only reported.
asio::awaitable<expected<ScanWindowResult, BleError>> scan_window(std::chrono::nanoseconds window, BleAdapter adapter,
                                                                  bool lenient) {
  auto central = adapter.central_;
  const auto& timings = central->timings;
  const auto path = adapter.path();
  auto executor = co_await asio::this_coro::executor;
  // For a start that times out, strict mode gives the scan time-out error and lenient mode the
  // text "scan start failed: timed out". Other failures read the same in both modes.
  const auto failure = [&](const char* what, const detail::StepError& e) {
    if (e.timed_out && !lenient) return BleError::scan_timeout();
    return BleError::ble(std::string(what) + (e.timed_out ? std::string("timed out") : e.text()));
  };

  auto permit = co_await scan_lock().acquire();
  // Declared after the permit, so it is destroyed first and the clean-up is queued while the scan
  // lock is still held. It is armed before the start request because a start that timed out here
  // may still take effect in BlueZ.
  ScanGuard guard(adapter, executor);

  // The devices are taken from the central's list afterwards; the events only tell which of
  // them were heard during the window.
  auto heard = std::make_shared<HeardPaths>();
  // Subscribes before discovery starts, so that signals from the first moments of the window are
  // not missed.
  auto subscribe_events = [central, path, heard] {
    return central->bus->watch_changes(path, [heard](const std::string& changed) {
      std::lock_guard lock(heard->mutex);
      heard->paths.insert(changed);
    });
  };
  // A failed subscription does not fail the window; the devices are still listed, but none of them
  // is marked as heard.
  auto events = co_await bounded_blocking<bluez::Subscription>(timings.central_step, std::move(subscribe_events));
  (void)events;

  // An empty filter reports every advertising device; a refusal here only keeps BlueZ's default.
  auto clear_filter = [central, path](bluez::Reply<void> reply) {
    return central->bus->clear_discovery_filter(path, std::move(reply));
  };
  (void)co_await bounded<void>(timings.central_step, std::move(clear_filter));
  auto start_discovery = [central, path](bluez::Reply<void> reply) {
    return central->bus->call(path, "org.bluez.Adapter1", "StartDiscovery", std::move(reply));
  };
  auto started = co_await bounded<void>(timings.central_step, std::move(start_discovery));
  if (!started) co_return make_unexpected(failure("scan start failed: ", started.error()));
  log::info(target, "BLE scan started, window = " + duration_text(window));

  asio::steady_timer timer(executor, window);
  // Cancellation makes this wait throw, and the unwinding destroys the armed guard, which then
  // stops the discovery.
  co_await timer.async_wait(asio::use_awaitable);

  std::optional<BleError> stop_error;
  auto stopped = co_await stop_scan(adapter);
  if (!stopped) {
    stop_error = failure("scan stop failed: ", stopped.error());
    // The guard is still armed on this return, so the clean-up task tries the stop again. The same
    // holds in lenient mode, where the window carries on and the guard fires at its end.
    if (!lenient) co_return make_unexpected(*stop_error);
  } else {
    guard.disarm();
  }
  if (events) events->reset();

  auto tree = co_await list_objects(adapter);
  if (!tree) co_return make_unexpected(failure("failed to list peripherals: ", tree.error()));
  auto reads = std::make_shared<PropertyReads>();
  ScanWindowResult result;
  {
    std::lock_guard lock(heard->mutex);
    for (const auto* device : devices_of(*tree, path)) {
      reads->paths.push_back(device->path);
      // Signals carry object paths while callers get addresses, so the translation happens here,
      // where the listed device has both.
      if (heard->paths.count(device->path) != 0) result.heard.insert(device->address);
    }
  }
  // Sized before any reader starts, since readers write to `hits` by index.
  reads->hits.resize(reads->paths.size());

  // Three devices get three readers, 40 get 16, and with none the group below is skipped.
  const std::size_t readers = std::min(max_property_reads, reads->paths.size());
  if (readers > 0) {
    auto strand = asio::make_strand(executor);
    using Op = decltype(asio::co_spawn(strand, read_properties(reads, adapter), asio::deferred));
    std::vector<Op> ops;
    // Deferred operations do not run yet; the readers start together when the group is awaited.
    for (std::size_t i = 0; i < readers; ++i)
      ops.push_back(asio::co_spawn(strand, read_properties(reads, adapter), asio::deferred));
    auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // The group collects exceptions instead of throwing them, so the first one found is rethrown
    // once all readers have ended.
    for (const auto& e : exceptions) {
      if (e) std::rethrow_exception(e);
    }
  }
  for (auto& hit : reads->hits) {
    if (hit) result.hits.push_back(std::move(*hit));
  }
  // Counts the listed devices, including those whose properties could not be read, so it can be
  // larger than the number of hits.
  result.listed = reads->paths.size();
  // Set only in lenient mode, as a strict window has already returned on a failed stop.
  result.stop_error = std::move(stop_error);
  co_return result;
}

}  // namespace

asio::awaitable<expected<ScanWindowResult, BleError>> run_scan_window(std::chrono::nanoseconds window,
                                                                      BleAdapter adapter) {
  return scan_window(window, std::move(adapter), false);
}

asio::awaitable<expected<ScanWindowResult, BleError>> scan_all_peripherals(std::chrono::nanoseconds window,
                                                                           BleAdapter adapter) {
  return scan_window(window, std::move(adapter), true);
}

// Runs a strict window and keeps the hits that parse as sensor advertisements, one for each serial
// number.
asio::awaitable<expected<std::vector<DiscoveredDevice>, BleError>> scan_for_devices(std::chrono::nanoseconds window,
                                                                                    BleAdapter adapter) {
  auto result = co_await run_scan_window(window, std::move(adapter));
  if (!result) co_return make_unexpected(result.error());
  std::vector<DiscoveredDevice> devices;
  std::set<std::uint32_t> serials;
  std::size_t vellmor_like = 0;
  for (const auto& hit : result->hits) {
    const auto& name = hit.properties.local_name;
    // The name serves only the log and the count; whether a hit becomes a device is decided by
    // parsing its advertisement.
    if (name && (name->find("Vellmor") != std::string::npos || name->find("vellmor") != std::string::npos)) {
      ++vellmor_like;
      std::string keys;
      for (const auto& [company, bytes] : hit.properties.manufacturer_data) {
        keys += (keys.empty() ? "" : ",") + std::to_string(company);
      }
      log::debug(target, "found Vellmor-like peripheral",
                 {{"name", *name},
                  {"manufacturer_data_keys", keys},
                  {"manufacturer_data_len", hit.properties.manufacturer_data.size()}});
    }
    auto device = parse_sensor_advertisement(hit.peripheral.id(), hit.properties);
    if (!device) continue;
    // When two hits carry the same serial, the first in the adapter's order is kept.
    if (!serials.insert(device->advertising.serial_number).second) continue;
    log::debug(target, "discovered Vellmor device",
               {{"serial", device->advertising.serial_number},
                {"fw", device->advertising.derived_fw_version},
                {"points", device->advertising.point_count}});
    devices.push_back(std::move(*device));
  }
  log::info(target, "scan complete",
            {{"total_peripherals", result->listed},
             {"vellmor_peripherals", vellmor_like},
             {"parsed_devices", devices.size()}});
  co_return devices;
}

// Runs whole windows one after another until the serial turns up. A match is looked for only when
// a window has ended, so three attempts of 5s take at least 15s before "not found". Zero attempts
// count as one.
asio::awaitable<expected<DiscoveredDevice, BleError>> find_peripheral_by_serial(BleAdapter adapter,
                                                                                std::uint32_t serial,
                                                                                std::chrono::nanoseconds window,
                                                                                std::uint32_t attempts) {
  const std::uint32_t windows = std::max<std::uint32_t>(attempts, 1);
  for (std::uint32_t attempt = 1; attempt <= windows; ++attempt) {
    auto devices = co_await scan_for_devices(window, adapter);
    // A failed scan ends the search at once; attempts are for sensors that were not seen, not for
    // errors.
    if (!devices) co_return make_unexpected(devices.error());
    for (auto& d : *devices) {
      if (d.advertising.serial_number == serial) co_return std::move(d);
    }
    log::debug(target, "target not seen this scan window; retrying", {{"serial_number", serial}, {"attempt", attempt}});
  }
  co_return make_unexpected(BleError::device_not_found(serial));
}

// Looks a device up in BlueZ's current list without scanning. `id` must equal the device's address
// exactly, and a device under another adapter does not count.
asio::awaitable<expected<PeripheralHandle, BleError>> peripheral_by_id(BleAdapter adapter, std::string id) {
  auto tree = co_await list_objects(adapter);
  if (!tree) {
    if (tree.error().timed_out) co_return make_unexpected(BleError::scan_timeout());
    co_return make_unexpected(BleError::ble("failed to list peripherals: " + tree.error().text()));
  }
  for (const auto* device : devices_of(*tree, adapter.path())) {
    if (device->address == id) co_return detail::make_peripheral(adapter.central_, device->address, device->path);
  }
  co_return make_unexpected(BleError::ble("peripheral " + id + " no longer available"));
}

}  // namespace vellmor::ble
