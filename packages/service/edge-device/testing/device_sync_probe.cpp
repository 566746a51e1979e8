// One daemon sync run in its own process, so that the tests can kill it at a chosen moment and
// check that a later run, in another process, loses nothing.
// Usage: vellmor-device-sync-probe <serial> <api url> <api key> <sync state dir> <reading source>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "vellmor/ble/scanner.hpp"
#include "vellmor/edge_device/device_sync.hpp"

namespace {

namespace asio = boost::asio;
using namespace vellmor;

asio::awaitable<int> probe(std::uint32_t serial, edge::StorageConfig storage, std::filesystem::path state_dir,
                           edge::BleConfig ble) {
  auto adapter = co_await ble::scanner_adapter();
  if (!adapter) {
    std::printf("no adapter: %s\n", adapter.error().to_string().c_str());
    co_return 1;
  }
  auto device = co_await ble::find_peripheral_by_serial(*adapter, serial, std::chrono::milliseconds(300), 3);
  if (!device) {
    std::printf("not found: %s\n", device.error().to_string().c_str());
    co_return 1;
  }
  edge::ServiceEventSender events;
  edge::ServiceState state(std::make_shared<edge::ServiceShared>(), events, state_dir / ble::radio_lock_file_name);
  auto syncer = edge::device_syncer_factory()(edge::DeviceSyncerInputs{state, *adapter, std::move(ble), std::move(storage), state_dir});
  if (!syncer) co_return 1;
  co_await (*syncer)->sync(*device);
  const auto stats = state.stats();
  std::printf("completed %llu, failed %llu\n", static_cast<unsigned long long>(stats.total_syncs_completed),
              static_cast<unsigned long long>(stats.total_syncs_failed));
  co_return stats.total_syncs_completed == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <serial> <api url> <api key> <sync state dir> <reading source>\n", argv[0]);
    return 2;
  }
  edge::StorageConfig storage;
  storage.timescale_api_url = argv[2];
  storage.timescale_api_key = argv[3];
  edge::BleConfig ble;
  ble.source = argv[5];
  asio::io_context io;
  auto done = asio::co_spawn(io, probe(static_cast<std::uint32_t>(std::stoul(argv[1], nullptr, 0)), std::move(storage), argv[4], std::move(ble)),
                             asio::use_future);
  io.run();
  return done.get();
}
