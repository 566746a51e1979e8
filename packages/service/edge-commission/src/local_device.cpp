/*
 * Writes the row that marks a device as added here, as a single insert-or-merge request.
 * write_record reports what went wrong as an error, and record_local_device turns that error into
 * a warning, so its caller has no result to check.
 */
#include "vellmor/edge_commission/local_device.hpp"

#include <nlohmann/json.hpp>

#include "gateway_call.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {

namespace {

boost::asio::awaitable<expected<void, InventoryError>> write_record(const SiteDatabaseSettings& settings,
                                                                    std::string body) {
  auto client = open_gateway_client(settings);
  if (!client) co_return make_unexpected(std::move(client.error()));
  // Names the column whose match makes the request a merge; together with the Prefer header below,
  // a second commission of the same DevEUI updates its row instead of ending in a 409.
  auto url = rest_table_url(settings.url, "edge_local_devices", {{"on_conflict", "dev_eui"}});
  if (!url) co_return make_unexpected(InventoryError::request_failed(url.error()));
  http::Headers headers = gateway_headers(settings.service_role_key, settings.service_role_key);
  headers.add("Prefer", "resolution=merge-duplicates,return=minimal");
  auto answer = co_await send_to_gateway(*client, gateway_request("POST", std::move(*url), std::move(headers), std::move(body)));
  if (!answer) co_return make_unexpected(std::move(answer.error()));
  if (!is_success_status(answer->status)) co_return make_unexpected(status_error(*answer));
  co_return expected<void, InventoryError>{};
}

}  // namespace

const char* to_string(LocalDeviceKind kind) { return kind == LocalDeviceKind::Controller ? "controller" : "sensor"; }

// dev_eui is a view that is read again for the warning after the write, so the caller's text must
// outlive the await.
boost::asio::awaitable<void> record_local_device(const std::optional<SiteDatabaseSettings>& settings,
                                                 std::string_view dev_eui, LocalDeviceKind kind,
                                                 std::string_view device_ref, std::optional<std::string> added_by) {
  if (!settings) {
    log::warn(kCommissionTarget, "Device not recorded as added on this Edge Server: [storage] Supabase is not configured",
              {{"dev_eui", dev_eui}});
    co_return;
  }
  nlohmann::ordered_json row;
  // A merge overwrites each column that is sent, so commissioning again without a user sets an
  // earlier added_by back to null.
  row["added_by"] = added_by ? nlohmann::ordered_json(*added_by) : nlohmann::ordered_json(nullptr);
  row["dev_eui"] = std::string(dev_eui);
  row["device_ref"] = std::string(device_ref);
  row["kind"] = to_string(kind);
  // Sent as an explicit null: leaving the key out would keep the old mark on a device that was
  // removed and is now added again.
  row["removed_at"] = nullptr;
  // With this handler, invalid UTF-8 is replaced in the output; the default one would throw, and
  // the exception would reach the commission.
  auto written = co_await write_record(*settings, row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!written) {
    log::warn(kCommissionTarget, "Could not record a device added on this Edge Server",
              {{"dev_eui", dev_eui}, {"error", written.error().to_string()}});
  }
}

}  // namespace vellmor::edge
