// The road from choosing an Edge Server as storage target to the readings in its database: the
// approval asked once, then a BLE sync upload through the pinned client to vellmor-timescale-api
// behind nginx with a self-signed certificate.

#include <gtest/gtest.h>

#include "edge_peers.hpp"
#include "shell_double.hpp"
#include "vellmor/edge_trust/client_cache.hpp"
#include "vellmor/edge_trust/connect.hpp"
#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/edge_trust/storage_target.hpp"
#include "vellmor/fixtures/io_threads.hpp"
#include "vellmor/fixtures/readings_api.hpp"
#include "vellmor/sensor_sync/sync_run.hpp"

namespace vellmor::edge_trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Runs a real upload end to end: the readings API starts first, then nginx with a self-signed
// certificate in front of it, since the proxy configuration needs the API's port. The test trusts
// that certificate by fingerprint, sets the storage target through a shell double and derives the
// upload target from the state this leaves. One upload without a pinned client must fail, one with
// it must succeed, and the rows are then counted in the database. The key below is given to both
// the API and nginx, so the two must stay equal.
constexpr const char* kApiKey = "edge-gateway-key";
constexpr std::int64_t kSerial = 0x5E750001;

// nginx terminating TLS with the named certificate in front of the API, adding the key the
// Edge Server's gateway adds.
std::unique_ptr<fixtures::ServiceProcess> start_nginx(const fs::path& dir, std::uint16_t port, std::uint16_t api_port) {
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // reads it. Doubled braces are literal ones for fmt. With daemon and master process off, nginx
  // stays the very process that was started, and its temporary paths lie inside the test's folder.
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log {0}/error.log;\npid {0}/nginx.pid;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n  access_log off;\n  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
      "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
      "  server {{\n    listen 127.0.0.1:{1} ssl;\n    ssl_certificate {2};\n    ssl_certificate_key {3};\n"
      "    client_max_body_size 16m;\n"
      "    location / {{ proxy_pass http://127.0.0.1:{4}; proxy_set_header x-api-key {5}; }}\n  }}\n}}\n",
      dir.string(), port, edge_peers::cert_file("edge").string(), edge_peers::key_file("edge").string(), api_port,
      kApiKey);
  fixtures::ServiceProcess::Options options;
  options.program = "/usr/sbin/nginx";
  options.args = {"-p", dir.string(), "-c", (dir / "nginx.conf").string()};
  auto process = fixtures::ServiceProcess::start(std::move(options));
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // result. Null means nginx did not start; a port still closed after ten seconds marks the test
  // failed but returns the process.
  EXPECT_TRUE(process) << process.error();
  if (!process) return nullptr;
  EXPECT_TRUE((*process)->wait_for_port(port, 10s)) << (*process)->err();
  return std::move(*process);
}

sensor_sync::SyncDownload synced_readings(int count) {
  sensor_sync::SyncDownload download;
  for (int i = 0; i < count; ++i) {
    ble::SensorReading reading;
    reading.serial_number = kSerial;
    // Each reading lies 60 seconds before the previous one, matching the interval below, so no two
    // share a time: reading 24 is 1440 seconds older than reading 0.
    reading.time = ble::ReadingTime{std::chrono::sys_seconds(std::chrono::seconds(1'765'000'000 - 60 * i)), 0};
    reading.source = "ble-desktop";
    reading.air_temp = 20.0 + i;
    reading.humidity = 50.0;
    download.readings.push_back(reading);
  }
  download.points_received = static_cast<std::uint32_t>(count);
  download.total_points = static_cast<std::uint32_t>(count);
  download.interval = 60;
  download.firmware_version = "4.1.2";
  return download;
}

// The [storage] fields the sync reads, from the target the command set.
sensor_sync::StorageSettings sync_settings(const edge::StorageConfig& storage) {
  sensor_sync::StorageSettings settings;
  settings.timescale_api_url = storage.timescale_api_url;
  settings.supabase_url = storage.supabase_url;
  settings.firebase_project_id = storage.firebase_project_id;
  settings.firebase_region = storage.firebase_region;
  return settings;
}

TEST(StorageUpload, AnApprovedEdgeServerReceivesTheSyncThroughItsPinnedClient) {
  edge_peers::TempDir temp;
  // Built on the temporary folder, so it is declared after it and destroyed before it.
  edge_peers::DataHome home(temp.path());
  auto api = fixtures::ReadingsApi::start(VELLMOR_TIMESCALE_API_BIN, "edge_trust_upload", kApiKey);
  ASSERT_TRUE(api) << api.error();
  const auto port = fixtures::pick_free_port();
  auto nginx = start_nginx(temp.path() / "nginx", port, (*api)->port());
  ASSERT_TRUE(nginx);
  const std::string edge = fmt::format("https://127.0.0.1:{}", port);

  shell_double::ShellDouble shell;
  shell.state.start(default_storage_config());
  fixtures::IoThreads io(2);
  ASSERT_TRUE(io.run(trust_edge_certificate(edge, edge_peers::openssl_fingerprint("edge"))));
  ASSERT_TRUE(io.run(set_storage_target(shell, edge + "/", edge, "anon-key")));
  ASSERT_TRUE(io.run(set_storage_target(shell, edge, edge + "/", "anon-key")));
  // The two calls swap the trailing slash between the addresses, yet one prompt covers both.
  EXPECT_EQ(shell.shown().size(), 1U);

  auto target = sensor_sync::choose_upload_target("user-token", sync_settings(*shell.state.storage()), "cloudfunctions.net");
  ASSERT_TRUE(target) << target.error();
  ASSERT_EQ(target->kind, sensor_sync::UploadTarget::Kind::Edge);
  sensor_sync::ManifestStore store(temp.path() / "pending-ble-sync");

  // Without its pinned client the Edge Server is not tried: the system's trust never stands in.
  const auto refused = io.run(sensor_sync::stage_and_upload(store, *target, kSerial, synced_readings(3), {}));
  // The server is up and its certificate already trusted, so only the unset pinned_client accounts
  // for this refusal.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sensor data downloaded but storage write failed: This Edge has no trusted certificate");

  std::vector<std::string> asked;
  // Captures the list by reference, so no upload may use this target once the list is gone.
  target->pinned_client = [&asked](const std::string& origin) {
    asked.push_back(origin);
    return cached_pinned_edge_client(origin);
  };
  const auto staged = io.run(sensor_sync::stage_and_upload(store, *target, kSerial, synced_readings(25), {}));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->points_persisted, 25U);
  // One lookup serves the whole run, and the origin carries no trailing slash.
  EXPECT_EQ(asked, std::vector<std::string>{edge});
  const auto rows = (*api)->sql(fmt::format("SELECT count(*), min(air_temp), max(air_temp) FROM vellmor_data "
                                            "WHERE serial_number = {}",
                                            kSerial));
  ASSERT_TRUE(rows) << rows.error().to_string();
  // Temperatures run from 20 + 0 to 20 + 24. The three refused readings equal the first three of
  // these 25, and the count shows no extra rows from them.
  EXPECT_EQ(*rows, "25|20|44");
  // The cache is looked up by origin alone and is not owned by this test, so the entry is removed
  // here.
  evict_cached_edge_client(edge);
}

}  // namespace
}  // namespace vellmor::edge_trust
