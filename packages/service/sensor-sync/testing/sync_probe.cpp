// One sensor sync in its own process: the tests kill it at a chosen moment and check that a
// later sync in another process loses nothing.
// Usage: vellmor-sensor-sync-probe <serial> <api url> <api key> <store dir> <lock file>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "vellmor/ble/foreground_lock.hpp"
#include "vellmor/sensor_sync/sync_run.hpp"

int main(int argc, char** argv) {
  using namespace vellmor;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <serial> <api url> <api key> <store dir> <lock file>\n", argv[0]);
    return 2;
  }
  const auto serial = static_cast<std::uint32_t>(std::stoul(argv[1], nullptr, 0));
  sensor_sync::StorageSettings storage;
  storage.timescale_api_url = argv[2];
  storage.supabase_url = argv[2];
  sensor_sync::SyncEnvironment env;
  env.foreground_lock = std::make_shared<ble::ForegroundLock>();
  const std::filesystem::path lock = argv[5];
  env.lock_path = [lock]() -> expected<std::filesystem::path, std::string> { return lock; };
  env.store = sensor_sync::ManifestStore(argv[4]);
  env.edge_api_key = argv[3];
  env.timings.scan_window = std::chrono::milliseconds(300);

  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, sensor_sync::run_ble_sync("probe-token", serial, {}, storage, env), boost::asio::use_future);
  io.run();
  auto result = done.get();
  if (!result) {
    std::printf("sync failed: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("sync finished: %u of %u, saved %llu, cleared %d\n", result->points_synced, result->total_points,
              static_cast<unsigned long long>(result->points_persisted), result->logs_cleared ? 1 : 0);
  return 0;
}
