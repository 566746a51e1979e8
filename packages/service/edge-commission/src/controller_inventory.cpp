/*
 * Makes sure a Controller stands in the factory inventory table under one agreed identity.
 * check_controller_identity first turns a serial number and a DevEUI into that identity, and
 * register_controller_inventory then looks for rows that touch it and inserts one when there are
 * none. Whatever rows come back, from the first lookup, from the insert or from the lookup
 * repeated after a 409, are judged by classify_inventory_rows, so one set of rules decides all
 * three cases. Existing rows are never changed or deleted here; a row that disagrees ends the
 * registration with an error.
 */
#include "vellmor/edge_commission/controller_inventory.hpp"

#include <charconv>

#include <fmt/format.h>

#include "gateway_call.hpp"
#include "vellmor/core/device_kind.hpp"
#include "vellmor/edge_commission/hex_field.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge {

namespace {

using boost::asio::awaitable;

constexpr const char* kInventoryTable = "kyz_devices";

std::string or_none(const std::optional<std::string>& value) { return value ? *value : "<none>"; }

// The status is tested before the body is read, so a refusal is reported with its HTTP status and
// not as malformed JSON. Serves lookups and inserts alike, since both answer with an array of
// rows.
expected<std::vector<ExistingInventoryRow>, InventoryError> rows_of(const http::ClientResponse& response) {
  if (!is_success_status(response.status)) return make_unexpected(status_error(response));
  auto rows = read_inventory_rows(response.body);
  if (!rows) return make_unexpected(InventoryError::not_confirmed("invalid PostgREST response: " + rows.error()));
  return std::move(*rows);
}

awaitable<expected<std::vector<ExistingInventoryRow>, InventoryError>> look_up(http::HttpClient& client,
                                                                               const SiteDatabaseSettings& settings,
                                                                               const ControllerIdentity& identity) {
  // The three conditions are joined by "or" so that a row sharing just one identifier is found too
  // and can be reported as a conflict; with "and" it would look absent and an insert would follow.
  // The values stand unquoted in the filter, which relies on the identity holding hex digits only,
  // with no comma or parenthesis that would change its meaning.
  auto url = rest_table_url(settings.url, kInventoryTable,
                            {{"select", "device_id,serial,lora_dev_eui,org_id,site_id"},
                             {"or", fmt::format("(device_id.eq.{},serial.eq.{},lora_dev_eui.eq.{})", identity.device_id,
                                                identity.serial, identity.lora_dev_eui)}});
  if (!url) co_return make_unexpected(InventoryError::request_failed(url.error()));
  auto response = co_await send_to_gateway(
      client, gateway_request("GET", std::move(*url), gateway_headers(settings.service_role_key, settings.service_role_key)));
  if (!response) co_return make_unexpected(std::move(response.error()));
  co_return rows_of(*response);
}

}  // namespace

const char* to_string(InventoryOutcome outcome) {
  return outcome == InventoryOutcome::Created ? "Created" : "AlreadyRegistered";
}

expected<ControllerIdentity, InventoryError> check_controller_identity(std::uint64_t serial_number,
                                                                       std::string_view dev_eui) {
  // Has to come before the narrowing cast, which drops the high bits: 0x100000005 would become 5
  // and be judged as a different serial.
  if (serial_number > 0xFFFFFFFFu) {
    return make_unexpected(InventoryError::invalid_identity("Controller serial number must fit an unsigned 32-bit value"));
  }
  const auto serial = static_cast<std::uint32_t>(serial_number);
  if (!core::is_controller_serial(serial)) {
    return make_unexpected(InventoryError::invalid_identity(fmt::format("serial {:08X} is not a Controller", serial)));
  }
  const std::string normalized = strip_hex_separators(dev_eui);
  const bool hex = normalized.size() == 16 && normalized.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) {
    return make_unexpected(InventoryError::invalid_identity("DevEUI must contain exactly 16 hexadecimal characters"));
  }
  // Characters 10 to 15 are the last six hex digits, the low 24 bits: "0011223344abcdef" gives
  // 0xABCDEF. The conversion result needs no test because the digits were checked above. The first
  // ten digits take no part in the comparison with the serial.
  std::uint32_t low = 0;
  std::from_chars(normalized.data() + 10, normalized.data() + 16, low, 16);
  const std::uint32_t expected_serial = core::kControllerSerialBase | low;
  if (serial != expected_serial) {
    return make_unexpected(InventoryError::invalid_identity(fmt::format(
        "Controller serial {:08X} does not match DevEUI {} (expected {:08X})", serial, normalized, expected_serial)));
  }
  // One text, eight uppercase digits padded with zeros, serves as both device id and serial, while
  // the DevEUI stays lowercase. Rows are later compared with the first two exactly, case included.
  const std::string text = fmt::format("{:08X}", serial);
  return ControllerIdentity{text, text, normalized};
}

// Works on the rows alone and sends nothing. Present means a single row with the same device id,
// serial and DevEUI and no owner; no rows means Absent; everything else is a conflict.
expected<InventoryPresence, InventoryError> classify_inventory_rows(const ControllerIdentity& identity,
                                                                    const std::vector<ExistingInventoryRow>& rows) {
  if (rows.empty()) return InventoryPresence::Absent;
  // Two rows never pass, even when one of them matches fully, because the other one holds part of
  // the same identity.
  if (rows.size() == 1 && rows[0].device_id == identity.device_id && rows[0].serial == identity.serial) {
    const auto& row = rows[0];
    // Ownership is tested before the DevEUI, so a row with an organization or a site is a conflict
    // even when all its identifiers match.
    if (row.org_id || row.site_id) {
      return make_unexpected(InventoryError::conflict(fmt::format(
          "{} / {} is already owned; factory inventory registration requires both org_id and site_id to be NULL",
          identity.device_id, identity.serial)));
    }
    if (!row.lora_dev_eui) {
      return make_unexpected(InventoryError::conflict(fmt::format(
          "{} / {} is missing its factory DevEUI; explicitly reset the incomplete inventory row before registration",
          identity.device_id, identity.serial)));
    }
    // The stored DevEUI may be in upper or lower case, while the identity holds it in lowercase.
    if (json::iequals_ascii(*row.lora_dev_eui, identity.lora_dev_eui)) return InventoryPresence::Present;
    return make_unexpected(InventoryError::conflict(
        fmt::format("{} / {} already maps to DevEUI {}", identity.device_id, identity.serial, *row.lora_dev_eui)));
  }
  // Lists every row found, so that a split identity can be seen: with the serial in one row and
  // the DevEUI in another, both appear in the message.
  std::string found;
  for (const auto& row : rows) {
    if (!found.empty()) found += ", ";
    found += fmt::format("{} / {} / {} / org={} / site={}", row.device_id, row.serial, or_none(row.lora_dev_eui),
                         or_none(row.org_id), or_none(row.site_id));
  }
  return make_unexpected(InventoryError::conflict(fmt::format("requested {} / {} / {}, found {}", identity.device_id,
                                                              identity.serial, identity.lora_dev_eui, found)));
}

// Expects an identity made by check_controller_identity. A repeated call for an unowned, matching
// row writes nothing and yields AlreadyRegistered.
awaitable<expected<InventoryOutcome, InventoryError>> register_controller_inventory(
    const SiteDatabaseSettings& settings, const ControllerIdentity& identity) {
  auto client = open_gateway_client(settings);
  if (!client) co_return make_unexpected(std::move(client.error()));

  auto existing = co_await look_up(*client, settings, identity);
  if (!existing) co_return make_unexpected(std::move(existing.error()));
  auto presence = classify_inventory_rows(identity, *existing);
  if (!presence) co_return make_unexpected(std::move(presence.error()));

  // This value also stands after a 409, since the row was then written by someone else.
  InventoryOutcome outcome = InventoryOutcome::AlreadyRegistered;
  if (*presence == InventoryPresence::Absent) {
    auto url = rest_table_url(settings.url, kInventoryTable);
    if (!url) co_return make_unexpected(InventoryError::request_failed(url.error()));
    http::Headers headers = gateway_headers(settings.service_role_key, settings.service_role_key);
    // Asks PostgREST to answer the insert with the stored row. Without it the body would be empty
    // and the check of the written row below would fail.
    headers.add("Prefer", "return=representation");
    auto inserted = co_await send_to_gateway(
        *client, gateway_request("POST", std::move(*url), std::move(headers),
                                 inventory_body(identity.device_id, identity.serial, identity.lora_dev_eui)));
    if (!inserted) co_return make_unexpected(std::move(inserted.error()));

    if (inserted->status == 409) {
      // Another commission inserted first: its row must carry the same identity.
      auto again = co_await look_up(*client, settings, identity);
      if (!again) co_return make_unexpected(std::move(again.error()));
      auto now = classify_inventory_rows(identity, *again);
      if (!now) co_return make_unexpected(std::move(now.error()));
      // The insert was refused, yet the repeated lookup finds no row, so nothing proves the
      // registration. The insert is not tried a second time.
      if (*now == InventoryPresence::Absent) {
        co_return make_unexpected(InventoryError::not_confirmed("a concurrent write did not leave the expected identity"));
      }
    } else {
      auto rows = rows_of(*inserted);
      if (!rows) co_return make_unexpected(std::move(rows.error()));
      // Judges the row as stored, not as sent: if the database filled in an owner or altered an
      // identifier, that is a conflict here, and the row stays in the table.
      auto written = classify_inventory_rows(identity, *rows);
      if (!written) co_return make_unexpected(std::move(written.error()));
      if (*written == InventoryPresence::Absent) {
        co_return make_unexpected(
            InventoryError::not_confirmed(fmt::format("expected one exact row for {}", identity.device_id)));
      }
      outcome = InventoryOutcome::Created;
    }
  }

  // The identity holds the serial only as hex text, so it is read back for the log: "0000001F" is
  // logged as 31.
  std::uint32_t serial_number = 0;
  std::from_chars(identity.serial.data(), identity.serial.data() + identity.serial.size(), serial_number, 16);
  log::info(kCommissionTarget, "Controller factory inventory registered",
            {{"serial_number", serial_number}, {"dev_eui", identity.lora_dev_eui}, {"device_id", identity.device_id},
             {"outcome", to_string(outcome)}});
  co_return outcome;
}

}  // namespace vellmor::edge
