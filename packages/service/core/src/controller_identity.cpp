/*
 * Checks that a controller is the device the caller means before it is trusted with work, and puts
 * a label on failed pairings. Device Info bytes go through parse_kyz_device_info, which turns them
 * into an identity without comparing it to anything; verify_controller_identity then holds that
 * identity against the selected serial and, when given, the cloud's name. Maintenance requests and
 * pairing messages take their own paths, which need no parsed identity. The functions share no
 * state, and their refusals come back as values whose kind depends on which check fails first.
 */
#include "vellmor/core/controller_identity.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/core/device_kind.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/text.hpp"

namespace vellmor::core {
namespace {

constexpr std::string_view kInvalidJson = "Controller Device Info returned invalid JSON";
constexpr std::string_view kInvalidIdentity = "Controller Device Info returned an invalid identity";
constexpr std::string_view kInvalidSerial = "Controller serial number is invalid";
constexpr std::string_view kNotAController = "Selected device is not a Controller";
constexpr std::string_view kSessionRequired = "a valid signed-in session is required for controller maintenance";
constexpr std::string_view kMaintenanceIdentityInvalid = "Controller identity is invalid";

// Used for the fixed texts; the two mismatch refusals build their own because they quote the
// values compared.
IdentityError error(IdentityErrorKind kind, std::string_view message) {
  return IdentityError{kind, std::string(message)};
}

// Null stands for both a missing key and a value that is no string, so the caller needs one test
// for both. The pointer leads into the object and is valid only while that object lives unchanged.
const std::string* required_text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Expects serial_text as the full eight digits and advertised_name with its prefix, since both are
// cut at fixed positions below.
bool device_id_names_serial(std::string_view device_id, std::string_view serial_text,
                            std::string_view advertised_name) {
  // A leading '?' stands in for the first serial digit: for F1A0B2D4 the rest must be exactly
  // 1A0B2D4, in upper case. The result is final, so a lone '?' is refused here and no other form
  // is tried.
  if (!device_id.empty() && device_id.front() == '?') return device_id.substr(1) == serial_text.substr(1);
  if (json::iequals_ascii(device_id, serial_text) || json::iequals_ascii(device_id, advertised_name)) return true;
  // Some firmware reports the name with its last prefix character masked.
  constexpr std::string_view kMaskedPrefix = "VELLMOR-KYZ?";
  // Equal lengths let both names be cut right after the prefix, leaving just the four digits to
  // compare.
  static_assert(kMaskedPrefix.size() == kControllerNamePrefix.size());
  // The masked prefix must match in exact case while the digits may be in either. The length test
  // comes first because substr throws when its start lies past the end.
  return device_id.size() >= kMaskedPrefix.size() && device_id.substr(0, kMaskedPrefix.size()) == kMaskedPrefix &&
         json::iequals_ascii(device_id.substr(kMaskedPrefix.size()),
                             advertised_name.substr(kControllerNamePrefix.size()));
}

// Compares byte for byte, so callers must lower-case the haystack and keep the needles in lower
// case.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(haystack, n); });
}

}  // namespace

// Works in two stages with separate error kinds: wrong JSON or wrong types give
// InvalidDeviceInfoJson, and well-typed values outside the limits give InvalidDeviceInfoIdentity.
// An input with both problems reports the first.
expected<KyzDeviceIdentityResponse, IdentityError> parse_kyz_device_info(std::span<const std::uint8_t> raw) {
  std::size_t end = raw.size();
  while (end > 0 && raw[end - 1] == 0) --end;
  // Only zeros at the very end are dropped. One that is followed by another byte stays in the text
  // and makes the parse fail.
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), end);

  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object())
    return make_unexpected(error(IdentityErrorKind::InvalidDeviceInfoJson, kInvalidJson));
  // The pointers and iterators taken below refer into parsed, which must therefore stay alive and
  // unmodified until the fields are copied.
  const nlohmann::json& object = *parsed;

  const std::string* device_id = required_text(object, "device_id");
  const std::string* serial = required_text(object, "serial");
  const std::string* hw_rev = required_text(object, "hw_rev");
  const std::string* fw_version = required_text(object, "fw_version");
  const std::string* mode = required_text(object, "mode");
  const auto provisioned = object.find("provisioned");
  const auto dev_eui = object.find("dev_eui");
  const auto adv = object.find("adv");
  // The end() tests must precede each dereference. The two optional keys may be absent or null,
  // but a value of another type, such as a number for adv, refuses the whole answer.
  const bool shape_ok = device_id && serial && hw_rev && fw_version && mode && provisioned != object.end() &&
                        provisioned->is_boolean() &&
                        (dev_eui == object.end() || dev_eui->is_null() || dev_eui->is_string()) &&
                        (adv == object.end() || adv->is_null() || adv->is_boolean());
  if (!shape_ok) return make_unexpected(error(IdentityErrorKind::InvalidDeviceInfoJson, kInvalidJson));

  // Dereferencing is allowed here only because the shape check has returned on null pointers.
  // Sizes count bytes, not characters, and trimming serves just to detect blank text; the values
  // are stored untrimmed. An empty hw_rev or fw_version passes, and mode must match in exact case.
  const bool limits_ok = !json::trim_unicode_white_space(*device_id).empty() &&
                         device_id->size() <= kMaxDeviceIdBytes && !json::trim_unicode_white_space(*serial).empty() &&
                         serial->size() <= kMaxIdentityFieldBytes &&
                         hw_rev->size() <= kMaxIdentityFieldBytes && fw_version->size() <= kMaxIdentityFieldBytes &&
                         (*mode == "unknown" || *mode == "ac" || *mode == "dc");
  if (!limits_ok) return make_unexpected(error(IdentityErrorKind::InvalidDeviceInfoIdentity, kInvalidIdentity));

  KyzDeviceIdentityResponse identity;
  identity.device_id = *device_id;
  identity.serial = *serial;
  identity.hw_rev = *hw_rev;
  identity.fw_version = *fw_version;
  identity.mode = *mode;
  identity.provisioned = provisioned->get<bool>();
  // Null and absent both leave the field unset, whereas an empty string is kept as an empty
  // string. The text is not checked to be a DevEUI.
  if (dev_eui != object.end() && dev_eui->is_string()) identity.dev_eui = dev_eui->get<std::string>();
  if (adv != object.end() && adv->is_boolean()) identity.adv = adv->get<bool>();
  return identity;
}

expected<void, IdentityError> verify_controller_identity(const KyzDeviceIdentityResponse& identity,
                                                         std::int64_t selected_serial,
                                                         std::optional<std::string_view> cloud_name) {
  // The range is checked before the value is narrowed: 0x1F1A0B2D4 cut to 32 bits would look like
  // the controller F1A0B2D4.
  const auto serial = serial_from_i64(selected_serial);
  if (!serial) return make_unexpected(error(IdentityErrorKind::InvalidSerial, kInvalidSerial));
  if (!is_controller_serial(*serial)) return make_unexpected(error(IdentityErrorKind::NotAController, kNotAController));

  const std::string serial_text = controller_serial_text(*serial);
  const std::string advertised_name = controller_advertised_name(*serial);
  // The advertised name carries only the low 16 bits, so F1A0B2D4 and F1A1B2D4 share one. The
  // serial field settles which it is and must equal the eight upper-case digits exactly.
  if (!device_id_names_serial(identity.device_id, serial_text, advertised_name) || identity.serial != serial_text) {
    return make_unexpected(IdentityError{
        IdentityErrorKind::IdentityMismatch,
        fmt::format("Controller authenticated identity mismatch: selected {}, controller reported {}/{}", serial_text,
                    identity.device_id, identity.serial)});
  }
  // No cloud name skips this check. A given one must be the advertised name in any letter case;
  // the serial text is not accepted in its place.
  if (cloud_name && !json::iequals_ascii(*cloud_name, advertised_name)) {
    return make_unexpected(
        IdentityError{IdentityErrorKind::CloudIdentityMismatch,
                      fmt::format("Controller cloud identity mismatch: {} does not name serial {}", *cloud_name,
                                  serial_text)});
  }
  return {};
}

// Checks the token, then the serial's range, then the name. The outer result tells whether the
// request is accepted, the inner optional whether a token came with it.
expected<std::optional<std::string>, IdentityError> check_controller_maintenance_request(
    std::string_view advertised_name, std::int64_t serial, std::string_view access_token) {
  // White space at either end is refused, not trimmed away; inside the token it is allowed.
  if (access_token.size() > kMaxMaintenanceTokenBytes || json::trim_unicode_white_space(access_token) != access_token)
    return make_unexpected(error(IdentityErrorKind::SessionRequired, kSessionRequired));
  const auto checked = serial_from_i64(serial);
  if (!checked) return make_unexpected(error(IdentityErrorKind::InvalidSerial, kInvalidSerial));
  // Unlike the cloud name above, this name must match in exact case. A serial of another device
  // class gives the same error as a wrong name.
  if (!is_controller_serial(*checked) || advertised_name != controller_advertised_name(*checked))
    return make_unexpected(error(IdentityErrorKind::InvalidIdentity, kMaintenanceIdentityInvalid));
  if (access_token.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(access_token)};
}

// Returns "kyz-link-error:<code>: <message>" for a recognised text and the message unchanged
// otherwise, so the prefix tells the two apart.
std::string classify_pairing_error(std::string_view message, bool used_remembered_bond) {
  // These give stale-bond whether or not a remembered bond was used. Entries in all three lists
  // must be lower case, as they are searched for in lower-cased text.
  static constexpr std::array<std::string_view, 6> kStaleBond = {
      "peer removed pairing information",       "insufficient encryption",
      "encryption timed out",                   "authentication canceled",
      "org.bluez.error.authenticationfailed",   "le-connection-abort-by-local",
  };
  static constexpr std::array<std::string_view, 2> kPairingWindow = {"pairing window", "ble pairing failed"};
  static constexpr std::array<std::string_view, 6> kNotAuthorized = {
      "insufficient authentication",
      "insufficient authorization",
      "not authenticated",
      "authentication required",
      "org.bluez.error.authenticationrejected",
      "attributeerror(insufficientauthentication)",
  };

  // Only this copy is lower-cased; the returned text keeps the original spelling.
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(), json::ascii_lower);

  std::string_view code;
  // Tested first, so a message that also matches a later list is still stale-bond.
  if (contains_any(lower, kStaleBond)) {
    code = "stale-bond";
  } else if (contains_any(lower, kPairingWindow) || contains_any(lower, kNotAuthorized)) {
    // The controller refuses an unbonded peer the same way once its pairing window has closed.
    code = used_remembered_bond ? "stale-bond" : "window-closed";
  } else {
    return std::string(message);
  }
  return fmt::format("kyz-link-error:{}: {}", code, message);
}

}  // namespace vellmor::core
