/*
 * Turns a gateway's settings text into checked bytes and stores them on a mounted card.
 * prepare_gateway_settings consumes the caller's text, puts in a reset pin if one is given,
 * applies the size limit and has check_settings judge the final bytes and extract the EUI. The
 * result travels in a GatewaySettingsBytes, which wipes its bytes when moved from or destroyed.
 * write_gateway_settings takes such bytes as they are, without checking them again, and succeeds
 * only if the file reads back equal. Settings text held in strings here is wiped by zero, mostly
 * through small guards that also cover early returns.
 */
#include "vellmor/edge_install/gateway_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "vellmor/json/strict_reader.hpp"

namespace vellmor::edge_install {
namespace {

// The whole buffer: a short text lives inside the string, where a move leaves it behind.
void zero(std::string& text) {
  // Growing to the capacity needs no new buffer and brings the spare bytes into range, so the
  // cleanse below reaches them as well.
  text.resize(text.capacity());
  // A plain fill just before the text is dropped could be optimised away; OPENSSL_cleanse is made
  // not to be.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Every string of the tree, keys aside (the settings' secrets are values).
void zero_strings(nlohmann::json& value) {
  if (value.is_string()) {
    zero(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    // Objects and arrays recurse through their element values; numbers, booleans and null hold no
    // text and are passed over.
    for (auto& element : value) zero_strings(element);
  }
}

// Wipes a parsed tree on every way out of a scope. It holds only a reference, so it must be
// declared after the tree: it is then destroyed first, while the strings still exist.
struct ZeroTree {
  nlohmann::json& value;
  ~ZeroTree() { zero_strings(value); }
};

bool is_gateway_eui(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Uppercase digits are refused, not converted: "00aa11bb22cc33dd" passes, "00AA11BB22CC33DD"
  // does not.
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Returns the sentence to show on a refusal, or nullopt when the settings pass. `eui` is assigned
// only after the last check, so a refusal leaves it untouched.
std::optional<std::string> check_settings(std::string_view bytes, std::string& eui) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return "The gateway settings are not valid JSON.";
  ZeroTree wipe{*parsed};
  const nlohmann::json& value = *parsed;
  if (!value.is_object()) return "The gateway settings are not a JSON object.";
  const auto version = value.find("version");
  // A value held as a float matches neither test, even when it equals 1, and neither does the
  // string "1".
  const bool one = version != value.end() &&
                   ((version->is_number_unsigned() && version->get<std::uint64_t>() == 1) ||
                    (version->is_number_integer() && version->get<std::int64_t>() == 1));
  if (!one) return "The gateway settings are not version 1.";
  const auto found_eui = value.find("gatewayEui");
  if (found_eui == value.end() || !is_gateway_eui(*found_eui)) {
    return "The gateway EUI must be 16 lowercase hex characters.";
  }
  const auto target = value.find("target");
  // Stays false for a missing target, a target that is not an object, and a kind other than the
  // two accepted words.
  bool has_target = false;
  if (target != value.end() && target->is_object()) {
    const auto kind = target->find("kind");
    has_target = kind != target->end() && kind->is_string() && (*kind == "edge" || *kind == "cloud");
  }
  if (!has_target) return "The gateway settings have no target.";
  eui = found_eui->get<std::string>();
  return std::nullopt;
}

std::string os_error(int error) { return std::strerror(error); }

}  // namespace

// The moved-from bytes are wiped because a short text is copied by the move, not handed over. The
// EUI is moved without a wipe.
GatewaySettingsBytes::GatewaySettingsBytes(GatewaySettingsBytes&& other) noexcept
    : bytes(std::move(other.bytes)), gateway_eui(std::move(other.gateway_eui)) {
  zero(other.bytes);
}
GatewaySettingsBytes& GatewaySettingsBytes::operator=(GatewaySettingsBytes&& other) noexcept {
  // The old bytes go first: the assignment below may free or reuse their buffer, after which they
  // could no longer be reached.
  zero(bytes);
  bytes = std::move(other.bytes);
  gateway_eui = std::move(other.gateway_eui);
  zero(other.bytes);
  return *this;
}
GatewaySettingsBytes::~GatewaySettingsBytes() { zero(bytes); }

// Leaves `config_json` empty whatever the outcome, so a caller that needs the text again must keep
// its own copy.
expected<GatewaySettingsBytes, std::string> prepare_gateway_settings(std::string& config_json,
                                                                     std::optional<std::uint64_t> reset_pin) {
  // Covers the returns inside the pin branch, which come before the explicit wipe further down.
  struct ZeroInput {
    std::string& text;
    ~ZeroInput() { zero(text); }
  } zero_input{config_json};
  GatewaySettingsBytes prepared;
  if (reset_pin) {
    if (*reset_pin > 27) return make_unexpected(std::string("The reset pin must be a GPIO from 0 to 27."));
    auto parsed = json::parse_strict(config_json);
    if (!parsed) return make_unexpected(std::string("The gateway settings are not valid JSON."));
    ZeroTree wipe{*parsed};
    if (!parsed->is_object()) return make_unexpected(std::string("The gateway settings are not a JSON object."));
    // The old strings are wiped before the assignment below frees them. If the member is absent,
    // operator[] adds a null, on which the wipe does nothing. The whole member is replaced, so its
    // other entries go too.
    zero_strings((*parsed)["concentrator"]);
    (*parsed)["concentrator"] = nlohmann::json{{"resetPin", *reset_pin}};
    // nlohmann's objects keep their keys in byte order: the compact text is the sorted one.
    try {
      // dump throws when a string is not valid UTF-8.
      prepared.bytes = parsed->dump();
    } catch (const nlohmann::json::exception&) {
      return make_unexpected(std::string("Cannot write the gateway settings."));
    }
  } else {
    // Without a pin the text is kept byte for byte, with its own spacing and key order.
    prepared.bytes = config_json;
  }
  zero(config_json);
  // Measured after the pin went in, so the limit holds for the bytes that will be stored, not for
  // the input.
  if (prepared.bytes.size() > max_gateway_settings_bytes) {
    return make_unexpected(std::string("The gateway settings are too large."));
  }
  if (auto refused = check_settings(prepared.bytes, prepared.gateway_eui)) return make_unexpected(std::move(*refused));
  return prepared;
}

// Replaces the file in place. Success means that the bytes were written, synced, closed without an
// error and then read back identical through a new descriptor.
expected<void, std::string> write_gateway_settings(const std::filesystem::path& mount_point, std::string_view bytes) {
  const std::filesystem::path path = mount_point / gateway_settings_file;
  const auto failed = [](int error) {
    return make_unexpected("Cannot write " + std::string(gateway_settings_file) + ": " + os_error(error));
  };
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return failed(errno);
    std::size_t done = 0;
    // A write may take only a part: of 1000 bytes with 600 taken, the next round offers the 400
    // from offset 600.
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // A write of zero bytes sets no errno, so EIO stands in for it. The value is saved before
        // close, which may change errno.
        const int error = wrote < 0 ? errno : EIO;
        ::close(fd);
        return failed(error);
      }
      done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd) != 0) {
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return failed(errno);
  }
  std::string back;
  // The read-back copy holds the same secrets as the input and is wiped on each return below.
  struct ZeroBack {
    std::string& text;
    ~ZeroBack() { zero(text); }
  } zero_back{back};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  // Never more than a byte past what was written: enough to see a difference.
  back.resize(bytes.size() + 1);
  std::size_t got = 0;
  while (got < back.size()) {
    const ssize_t read = ::read(fd, back.data() + got, back.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  ::close(fd);
  // With 500 bytes written the buffer is 501 long: a longer file gives 501, a shorter one less
  // than 500, and both fail on the length before the contents are compared.
  if (got != bytes.size() || std::string_view(back.data(), got) != bytes) {
    return make_unexpected(std::string(gateway_settings_file) + " did not save on the card.");
  }
  return {};
}

}  // namespace vellmor::edge_install
