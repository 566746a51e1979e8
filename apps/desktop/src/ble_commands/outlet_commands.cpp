/*
 * Finds smart plugs in Bluetooth range and links a chosen one, with both answers returned as JSON
 * text. The scan keeps the advertisements that look like an outlet and sorts them by signal; the
 * identifier it lists for a plug is the kind of value the link command resolves back to a
 * peripheral. The link command turns its arguments into typed writes through a chain of small JSON
 * readers, and has them validated before it touches the radio. Both commands take the radio lease
 * first and the adapter second, and hold the lease until the Bluetooth work is done. Scan errors
 * are plain text, while link errors past the argument reading are structured JSON.
 */
#include "outlet_commands.hpp"

#include <array>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "vellmor/ble/moko_outlet.hpp"
#include "vellmor/ble/radio_lease.hpp"
#include "vellmor/ble/scanner.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
using ble::OutletError;
using ble::OutletErrorKind;
using nlohmann::json;

// The sensor commands log under the same target text, so a log filter on it shows both groups.
constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";
constexpr std::uint16_t outlet_company_id = 0xAA04;
constexpr std::string_view outlet_name_prefix = "LW005-MP";
// The requested scan window is clamped to these bounds, not refused: 200 ms becomes 1000 and 60000
// ms becomes 15000.
constexpr std::uint32_t shortest_window_ms = 1'000;
constexpr std::uint32_t longest_window_ms = 15'000;

// One row of the scan answer, copied out of the advertisement. An absent name or RSSI stays
// distinct from an empty or zero one until serialize_scan writes it as null.
struct OutletScanEntry {
  std::string peripheral_id;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  ble::Bytes manufacturer_data;
};

// Either mark is enough: manufacturer data under the outlet's company id, or a local name that
// starts with the prefix in any letter case. A name such as "lw005-mp-12" matches; a name shorter
// than the prefix is refused before the loop, which indexes it without a bounds check.
bool is_outlet(const ble::AdvertisementProperties& p) {
  if (p.manufacturer_data.contains(outlet_company_id)) return true;
  if (!p.local_name || p.local_name->size() < outlet_name_prefix.size()) return false;
  for (std::size_t i = 0; i < outlet_name_prefix.size(); ++i) {
    // std::toupper is undefined for negative values, so the byte goes through unsigned char first.
    // Bytes from 0x80 up are left as they are, which keeps the locale away from UTF-8 sequences;
    // they cannot equal the ASCII prefix anyway.
    const auto c = static_cast<unsigned char>((*p.local_name)[i]);
    const auto upper = c < 0x80 ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
    if (upper != outlet_name_prefix[i]) return false;
  }
  return true;
}

std::string serialize_scan(const std::vector<OutletScanEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    // Name and RSSI start as null and are overwritten below when known, so the four keys are
    // present in every row and keep this order.
    nlohmann::ordered_json entry = {{"peripheral_id", e.peripheral_id},
                                    {"name", nullptr},
                                    {"rssi", nullptr},
                                    {"manufacturer_data", e.manufacturer_data}};
    if (e.name) entry["name"] = *e.name;
    if (e.rssi) entry["rssi"] = *e.rssi;
    out.push_back(std::move(entry));
  }
  return out.dump();
}

// Runs under the radio lease from adapter lookup to the end of the scan. A failed scan ends the
// command with an error, but finding no outlet is a success and answers with an empty array.
asio::awaitable<CommandAnswer> ble_outlet_scan(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto window_ms = args.u32("windowMs");
  if (!window_ms) co_return make_unexpected(window_ms.error());
  const auto window = std::chrono::milliseconds(std::clamp(*window_ms, shortest_window_ms, longest_window_ms));
  const auto& settings = app.settings.ble;

  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return make_unexpected(lease.error());
  auto adapter = co_await ble::scanner_adapter(settings.timings);
  if (!adapter) co_return make_unexpected("Bluetooth is unavailable: " + adapter.error().to_string());
  auto seen = co_await ble::scan_all_peripherals(window, *adapter);
  if (!seen) co_return make_unexpected("Outlet scan failed: " + seen.error().to_string());
  // The hits were already collected when stopping failed, so this is logged and the scan still
  // answers.
  if (seen->stop_error) {
    const auto text = seen->stop_error->to_string();
    log::warn(target, "outlet scan stop failed", {{"error", text}});
  }

  std::vector<OutletScanEntry> entries;
  for (const auto& hit : seen->hits) {
    const auto& p = hit.properties;
    if (!is_outlet(p)) continue;
    // An outlet recognised by its name alone may carry no record for this company id; its data is
    // then an empty byte list.
    auto data = p.manufacturer_data.find(outlet_company_id);
    entries.push_back(
        {hit.peripheral.id(), p.local_name, p.rssi, data == p.manufacturer_data.end() ? ble::Bytes{} : data->second});
  }
  // Strongest first; without an RSSI an outlet sorts as the weakest possible.
  std::stable_sort(entries.begin(), entries.end(), [](const OutletScanEntry& a, const OutletScanEntry& b) {
    // RSSI values of -70, none and -50 come out as -50, -70, none. The sort is stable, so equal
    // strengths keep the order in which the scan returned them.
    constexpr auto lowest = std::numeric_limits<std::int16_t>::min();
    return a.rssi.value_or(lowest) > b.rssi.value_or(lowest);
  });
  log::info(target, "outlet scan complete", {{"outlets", entries.size()}});
  ble::release_radio_lease(std::move(*lease));
  co_return serialize_scan(entries);
}

// A number 0 to 255, or the reader's message.
expected<std::uint8_t, std::string> byte_of(const json& value) {
  if (!value.is_number_integer()) return make_unexpected(invalid_type_text(value, "u8"));
  // The JSON library holds non-negative parsed integers as unsigned and negative ones as signed,
  // so each is compared in its own type: 256 fails the first test and -1 the second. A value such
  // as 1.0 is a float and was already refused as a wrong type.
  const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 255
                                                   : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255;
  if (!in_range) return make_unexpected(invalid_value_text(value, "u8"));
  return static_cast<std::uint8_t>(value.get<std::int64_t>());
}

// Stops at the first element that byte_of refuses and returns that message, so no partial list
// gets out. An empty array gives an empty byte list.
expected<ble::Bytes, std::string> bytes_of(const json& value) {
  if (!value.is_array()) return make_unexpected(invalid_type_text(value, "a sequence"));
  ble::Bytes out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto b = byte_of(item);
    if (!b) return make_unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

// Null is accepted and means no label, which is why an explicit null needs no filtering in
// outlet_write_of.
expected<std::optional<std::string>, std::string> label_of(const json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return make_unexpected(invalid_type_text(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

// One write, as an object {"key", "bytes", "verify"?, "label"?} or as [key, bytes, verify?, label?].
expected<ble::OutletWrite, std::string> outlet_write_of(const json& value) {
  ble::OutletWrite w;
  const json* key = nullptr;
  const json* bytes = nullptr;
  const json* verify = nullptr;
  const json* label = nullptr;
  if (value.is_object()) {
    // Both fields are checked up front because operator[] on a const JSON object requires the key
    // to exist.
    for (const char* field : {"key", "bytes"}) {
      if (!value.contains(field)) return make_unexpected(fmt::format("missing field `{}`", field));
    }
    key = &value["key"];
    bytes = &value["bytes"];
    // In the object form a null counts as absent, so the default of OutletWrite stays in force.
    if (auto it = value.find("verify"); it != value.end() && !it->is_null()) verify = &*it;
    if (auto it = value.find("label"); it != value.end()) label = &*it;
  } else if (value.is_array()) {
    if (value.size() < 2 || value.size() > 4) {
      return make_unexpected(
          fmt::format("invalid length {}, expected an outlet write of 2 to 4 elements", value.size()));
    }
    key = &value[0];
    bytes = &value[1];
    // In the array form a third element has to be a boolean, so a label can be given only after an
    // explicit verify: [1, [2, 3], true, "x"].
    if (value.size() > 2) verify = &value[2];
    if (value.size() > 3) label = &value[3];
  } else {
    return make_unexpected(invalid_type_text(value, "an outlet write"));
  }
  auto k = byte_of(*key);
  if (!k) return make_unexpected(k.error());
  w.key = *k;
  auto b = bytes_of(*bytes);
  if (!b) return make_unexpected(b.error());
  w.bytes = std::move(*b);
  if (verify != nullptr) {
    if (!verify->is_boolean()) return make_unexpected(invalid_type_text(*verify, "a boolean"));
    w.verify = verify->get<bool>();
  }
  if (label != nullptr) {
    auto l = label_of(*label);
    if (!l) return make_unexpected(l.error());
    w.label = std::move(*l);
  }
  return w;
}

// One bad write refuses the whole list, so a link never starts with part of what was asked. The
// reason from the inner reader is wrapped by the argument reader's refusal for "writes".
expected<std::vector<ble::OutletWrite>, std::string> read_writes(const ArgumentReader& args) {
  auto value = args.value("writes");
  if (!value) return make_unexpected(value.error());
  if (!value->is_array()) return make_unexpected(args.refusal("writes", invalid_type_text(*value, "a sequence")));
  std::vector<ble::OutletWrite> writes;
  for (const auto& item : *value) {
    auto w = outlet_write_of(item);
    if (!w) return make_unexpected(args.refusal("writes", w.error()));
    writes.push_back(std::move(*w));
  }
  return writes;
}

// Wipes a text that held the password when it goes, on every way out.
struct WipedText {
  std::string& text;
  ~WipedText() { crypto::secure_wipe(text); }
};

// The password's text; the refusal never shows the value that was sent.
expected<std::string, std::string> read_password(CommandCall& call, const ArgumentReader& args) {
  auto value = args.value("password");
  if (!value) return make_unexpected(value.error());
  if (!value->is_string()) return make_unexpected(args.refusal("password", "invalid type, expected a string"));
  auto& held = value->get_ref<std::string&>();
  // The password is copied out before the wipe. Two JSON strings are then cleared: the one the
  // argument reader returned and the one still held in the call's arguments.
  expected<std::string, std::string> password(tl::in_place, held);
  crypto::secure_wipe(held);
  if (auto it = call.args.find("password"); it != call.args.end() && it->is_string()) {
    crypto::secure_wipe(it->get_ref<std::string&>());
  }
  return password;
}

// Passes the error's JSON form through structured_error, so link failures keep their kind as well
// as their message.
CommandAnswer outlet_failure(const OutletError& error) { return make_unexpected(structured_error(error.to_json())); }

asio::awaitable<CommandAnswer> ble_outlet_link(const DesktopApp& app, CommandCall& call) {
  ArgumentReader args(call);
  auto peripheral_id = args.text("peripheralId");
  if (!peripheral_id) co_return make_unexpected(peripheral_id.error());
  auto password = read_password(call, args);
  if (!password) co_return make_unexpected(password.error());
  // Declared after the password, so it is destroyed first and wipes text that still exists. From
  // here on, a refused write, a failed link and a success all clear it.
  WipedText wiped{*password};
  auto writes = read_writes(args);
  if (!writes) co_return make_unexpected(writes.error());

  // Checked before the lease is requested, so an invalid list costs no waiting and no radio time.
  if (auto valid = ble::validate_outlet_writes(*writes); !valid) co_return outlet_failure(valid.error());
  const auto& settings = app.settings.ble;
  auto lease = co_await ble::acquire_radio_lease(settings.lease_wait, app.state.foreground_lock, settings.lock_path);
  if (!lease) co_return outlet_failure({OutletErrorKind::Connect, lease.error()});
  auto adapter = co_await ble::scanner_adapter(settings.timings);
  if (!adapter) {
    co_return outlet_failure({OutletErrorKind::NotFound, "Bluetooth is unavailable: " + adapter.error().to_string()});
  }
  auto peripheral = co_await ble::peripheral_by_id(*adapter, *peripheral_id);
  if (!peripheral) co_return outlet_failure({OutletErrorKind::NotFound, peripheral.error().to_string()});

  // The peripheral and the writes are moved into the link and must not be used afterwards. The
  // password stays owned by this coroutine, which wipes it on leaving.
  auto linked = co_await ble::link_outlet(std::move(*peripheral), *password, std::move(*writes));
  if (linked) {
    log::info(target, "ble_outlet_link: outlet linked");
  } else {
    log::warn(target, fmt::format("ble_outlet_link failed: {}: {}", ble::outlet_error_kind_variant(linked.error().kind),
                                  linked.error().message));
  }
  // Released before the result is examined, so a failed link and a successful one give the radio
  // back at the same point.
  ble::release_radio_lease(std::move(*lease));
  if (!linked) co_return outlet_failure(linked.error());
  co_return linked->to_json();
}

}  // namespace

namespace {

constexpr std::array outlet_entries = {
    task_command("ble_outlet_scan", ble_outlet_scan),
    task_command("ble_outlet_link", ble_outlet_link),
};

}  // namespace

// The span points at a constant with static storage, so callers may keep it.
std::span<const CommandEntry> outlet_commands() { return outlet_entries; }

}  // namespace vellmor::desktop
