/*
 * Lets controller links store their readings through the same upload path as the device service.
 * The link supervisor takes the storage writer from the back end when it has one, wraps it as an
 * upload callback and runs the links until they end.
 */
#include "vellmor/edge_device/controller_readings.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "vellmor/controller_session/link_backend.hpp"
#include "vellmor/edge_config/backend.hpp"
#include "vellmor/edge_device/storage_writer.hpp"

namespace vellmor::edge {

namespace {

namespace asio = boost::asio;

// The rows are copied: the back end's own deadline may give up on the upload before it ends.
asio::awaitable<expected<void, std::string>> upload_readings(std::shared_ptr<const StorageWriter> writer,
                                                             std::vector<SensorReading> rows) {
  auto stored = co_await insert_readings(*writer, rows);
  if (!stored) co_return make_unexpected(stored.error().to_string());
  co_return expected<void, std::string>{};
}

asio::awaitable<void> run_links(std::shared_ptr<ControllerLinkBackend> backend, std::vector<KyzLinkConfig> links,
                                ShutdownFlag shutdown) {
  controller_session::ReadingsUpload readings;
  // Any other back end leaves the callback empty. This must come before the call below, which
  // moves the back end away.
  if (const auto* supabase = dynamic_cast<const SupabaseBackend*>(backend.get())) {
    readings = controller_readings_upload(supabase->readings());
  }
  auto running = controller_session::run_controller_links(std::move(backend), std::move(links), std::move(shutdown),
                                                          std::move(readings));
  co_await std::move(running);
}

}  // namespace

controller_session::ReadingsUpload controller_readings_upload(StorageWriter writer) {
  auto shared = std::make_shared<const StorageWriter>(std::move(writer));
  // The lambda is no coroutine: it copies the pointer and the rows into upload_readings, so
  // neither the callback nor the caller's vector has to outlive the upload.
  return [shared](const std::vector<SensorReading>& rows) { return upload_readings(shared, rows); };
}

LinkSupervisor daemon_link_supervisor() { return run_links; }

}  // namespace vellmor::edge
