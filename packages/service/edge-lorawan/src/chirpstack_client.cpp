/*
 * Turns a configured URL and API token into a connection to the network server and forwards calls
 * over it to the gRPC module, which is loaded at run time. Connecting goes in a fixed order: parse
 * the URL, refuse plain http to hosts not allowed it, check the token, load the module, open the
 * channel. A bad setting is thus reported before the module is loaded or the network touched. The
 * module's entry point is shared by the whole process behind a mutex, while each client owns its
 * own calls object.
 */
#include "vellmor/edge_lorawan/chirpstack_client.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <mutex>

#include "chirpstack_calls.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/log/redact.hpp"

namespace vellmor::edge {
namespace {

constexpr std::string_view kTarget = "vellmor_core::chirpstack";

// Compares without regard to letter case, so "HTTPS" matches "https". Texts of different length
// are unequal. The casts are needed because tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Allows the underscore as well, so a name like "chirp_stack" passes. Spaces, percent signs and
// non-ASCII bytes are refused.
bool is_host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// Looks at characters only, not at their grouping. The dot is for addresses that end in an IPv4
// part; a zone suffix with '%' is refused.
bool is_ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

// grpc refuses non-binary metadata values outside printable ASCII.
bool fits_metadata(std::string_view value) {
  // Holds whether char is signed or not: a byte from 0x80 up is either negative or above 0x7e. A
  // line end left on a token (0x0a) fails, and an empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The gRPC half sits beside the program, where the build and `cmake --install` put it; never a
// path from the environment.
expected<ChirpStackOpen, std::string> load_grpc_module() {
  std::error_code failed;
  // The link names the running binary itself, whatever the working directory or the command name.
  // The error_code form reports a failure instead of throwing.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return make_unexpected(fmt::format("cannot find the running program: {}", failed.message()));
  // The module's place is relative to the program's directory: "/opt/app/bin" with "../lib/x.so"
  // becomes "/opt/app/lib/x.so". An absolute path also keeps dlopen from searching the library
  // directories.
  const auto path = (program.parent_path() / VELLMOR_CHIRPSTACK_MODULE_RELPATH).lexically_normal().string();
  // Loaded once and never unloaded: gRPC keeps threads and state for the life of the process.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    // Read once and kept, since dlerror clears its message when it is read.
    const char* why = ::dlerror();
    return make_unexpected(fmt::format("cannot load the ChirpStack client {}: {}", path, why ? why : "unknown error"));
  }
  void* entry = ::dlsym(module, kChirpStackOpenSymbol);
  if (entry == nullptr) return make_unexpected(fmt::format("{} has no {}", path, kChirpStackOpenSymbol));
  // Nothing checks the cast. Program and module must be built from the same chirpstack_calls.hpp,
  // or the signature and the virtual table may not match.
  return reinterpret_cast<ChirpStackOpen>(entry);
}

// Kept once loaded; a load that failed (the module not installed yet, say) is tried again at the
// next call, so that installing it mends a running daemon.
expected<ChirpStackOpen, std::string> grpc_module() {
  static std::mutex mutex;
  static ChirpStackOpen loaded = nullptr;
  // Held during the load as well, so threads that arrive together wait for one load instead of
  // each starting their own.
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto open = load_grpc_module();
  // Only a success is stored; a failure leaves the pointer null, which is what makes the next call
  // try again.
  if (open) loaded = *open;
  return open;
}

// Indexed by the gRPC status number, so the order is fixed: 5 gives NOT_FOUND, 16 gives
// UNAUTHENTICATED.
constexpr std::string_view kCodeNames[] = {
    "OK",           "CANCELLED",         "UNKNOWN",          "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
    "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",      "DATA_LOSS",        "UNAUTHENTICATED"};

}  // namespace

// Code 5 with the message "no such device" gives "NOT_FOUND: no such device"; code 42 with no
// message gives "code 42".
std::string to_string(const RpcStatus& status) {
  // The sign is tested before the cast, which would turn a negative code into a huge index.
  const bool named = status.code >= 0 && static_cast<std::size_t>(status.code) < std::size(kCodeNames);
  const std::string code = named ? std::string(kCodeNames[status.code]) : fmt::format("code {}", status.code);
  return status.message.empty() ? code : fmt::format("{}: {}", code, status.message);
}

// Lets a caller learn whether the module can be loaded without opening a connection. A successful
// load is kept for later connects.
expected<void, std::string> load_client_module() {
  auto open = grpc_module();
  if (!open) return make_unexpected(std::move(open.error()));
  return {};
}

// Accepts scheme, host, optional port and at most one closing slash. The host is returned without
// IPv6 brackets, and the port is always filled in.
expected<Endpoint, std::string> parse_endpoint(std::string_view api_url) {
  const auto scheme_end = api_url.find("://");
  if (scheme_end == std::string_view::npos) return make_unexpected(std::string("expected an http:// or https:// URL"));
  Endpoint endpoint;
  const auto scheme = api_url.substr(0, scheme_end);
  if (iequals(scheme, "https")) {
    endpoint.tls = true;
  } else if (!iequals(scheme, "http")) {
    return make_unexpected(fmt::format("unsupported scheme '{}' (expected http or https)", scheme));
  }
  auto rest = api_url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  // A lone "/" is let through; "/api", "/?x" and "#x" are refused rather than dropped silently.
  if (authority_end != std::string_view::npos && rest.substr(authority_end) != "/") {
    return make_unexpected(std::string("a path, query or fragment is not supported"));
  }
  // Has to come before the host is split off: in "user:word@host" the first colon would make
  // "user" the host. The message does not repeat the text, which may hold a password.
  if (authority.find('@') != std::string_view::npos) {
    return make_unexpected(std::string("user-info is not supported"));
  }

  std::string_view port_text;
  // An IPv6 address has colons of its own, so its port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return make_unexpected(std::string("unclosed '[' in the host"));
    const auto host = authority.substr(1, close - 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_ipv6_char)) {
      return make_unexpected(std::string("invalid IPv6 address in the host"));
    }
    endpoint.host = std::string(host);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_unexpected(std::string("unexpected text after the IPv6 address"));
      port_text = after.substr(1);
      if (port_text.empty()) return make_unexpected(std::string("empty port"));
    }
  } else {
    // The first colon ends the host. An IPv6 address without brackets therefore fails: "::1" has
    // an empty host, and "fe80::1" leaves ":1" as an invalid port.
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    if (host.empty()) return make_unexpected(std::string("the URL has no host"));
    if (!std::all_of(host.begin(), host.end(), is_host_name_char)) {
      return make_unexpected(std::string("the host holds a character not allowed in a host name"));
    }
    endpoint.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return make_unexpected(std::string("empty port"));
    }
  }

  // Empty here means that no colon was given; a colon with nothing after it was refused above.
  if (port_text.empty()) {
    endpoint.port = endpoint.tls ? 443 : 80;
    return endpoint;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The end test refuses "80a", the error code catches numbers too large for the type, and the
  // range refuses 0 and 65536. This also makes the narrowing below lossless.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
    return make_unexpected(fmt::format("invalid port '{}'", port_text));
  }
  endpoint.port = static_cast<std::uint16_t>(value);
  return endpoint;
}

// Judges the text alone and looks up no name. Of the IPv6 forms only "::1" counts; a longer
// spelling of the same address does not.
bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  std::size_t pos = 0;
  unsigned first = 0;
  // The bound includes the end of the text, so a trailing dot yields one more, empty part and the
  // host is refused. An empty host fails in the same way.
  while (pos <= host.size()) {
    const auto dot = std::min(host.find('.', pos), host.size());
    const auto part = host.substr(pos, dot - pos);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Each part must be all digits, one to three of them, and at most 255, so "127.example" is a
    // name and not loopback.
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (parts == 0) first = value;
    ++parts;
    pos = dot + 1;
  }
  // Short forms such as "127.1" end with two parts and do not count.
  return parts == 4 && first == 127;
}

// Keeps ChirpStackCalls out of the public header, which only needs to declare this type.
struct ChirpStackClient::Impl {
  std::unique_ptr<ChirpStackCalls> calls;
};

ChirpStackClient::ChirpStackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A client that was moved from holds no Impl and must not be called.
ChirpStackClient::ChirpStackClient(ChirpStackClient&&) noexcept = default;
ChirpStackClient& ChirpStackClient::operator=(ChirpStackClient&&) noexcept = default;
ChirpStackClient::~ChirpStackClient() = default;

expected<ChirpStackClient, ConnectError> ChirpStackClient::connect(std::string_view api_url,
                                                                   std::string_view api_token,
                                                                   const ChannelOptions& options) {
  // Made before parsing, so that even the error for a malformed URL shows the redacted form.
  const std::string shown_url = log::redact_url_userinfo(api_url);
  auto endpoint = parse_endpoint(api_url);
  if (!endpoint) {
    return make_unexpected(ConnectError{ConnectErrorKind::InvalidUrl,
                                        fmt::format("invalid ChirpStack URL {}: {}", shown_url, endpoint.error())});
  }
  // Plain http passes in three cases: the caller allows it for any host, the host is loopback, or
  // it is the one named host. The test does not depend on whether a token was given.
  if (!endpoint->tls && !options.plaintext_any_host && !is_loopback_host(endpoint->host) &&
      !(options.plaintext_host && iequals(*options.plaintext_host, endpoint->host))) {
    return make_unexpected(ConnectError{
        ConnectErrorKind::PlaintextHost,
        fmt::format("refusing to send the ChirpStack API token in plain text to {}: use an https:// URL "
                    "(plain http is only for loopback or the compose network's ChirpStack host)",
                    endpoint->host)});
  }
  ChirpStackChannelRequest request;
  // With no token the text stays empty, and the module then sends no authorization with its calls.
  if (!api_token.empty()) request.authorization = fmt::format("Bearer {}", api_token);
  // Stops a bad token here because grpc would abort the process on it at the first call.
  if (!fits_metadata(request.authorization)) {
    return make_unexpected(ConnectError{ConnectErrorKind::InvalidToken,
                                        "the ChirpStack API token holds characters that cannot be sent in call "
                                        "metadata; check [chirpstack] api_token"});
  }
  // Only an IPv6 host can hold a colon, since parse_endpoint refuses it in names. The brackets it
  // removed are put back: "::1" and 8080 become "[::1]:8080".
  request.target = endpoint->host.find(':') != std::string::npos
                       ? fmt::format("[{}]:{}", endpoint->host, endpoint->port)
                       : fmt::format("{}:{}", endpoint->host, endpoint->port);
  request.tls = endpoint->tls;
  request.shown_url = shown_url;
  request.connect_timeout = options.connect_timeout;
  request.call_timeout = options.call_timeout;

  const auto open = grpc_module();
  if (!open) return make_unexpected(ConnectError{ConnectErrorKind::Setup, open.error()});
  ConnectError error;
  // Takes ownership at once. A null result means that the module has filled in the error.
  std::unique_ptr<ChirpStackCalls> calls((*open)(request, &error));
  if (!calls) return make_unexpected(std::move(error));
  if (!api_token.empty()) log::info(kTarget, fmt::format("using ChirpStack API key auth at {}", shown_url));
  auto impl = std::make_unique<Impl>();
  impl->calls = std::move(calls);
  return ChirpStackClient(std::move(impl));
}

// Like the forwarding calls below, this blocks for up to call_timeout and hands back the module's
// status unchanged.
expected<std::vector<TenantItem>, RpcStatus> ChirpStackClient::list_tenants(std::uint32_t limit) {
  return impl_->calls->list_tenants(limit);
}

expected<std::vector<ApplicationItem>, RpcStatus> ChirpStackClient::list_applications(const std::string& tenant_id,
                                                                                     std::uint32_t limit) {
  return impl_->calls->list_applications(tenant_id, limit);
}

expected<std::vector<DeviceProfileItem>, RpcStatus> ChirpStackClient::list_device_profiles(
    const std::string& tenant_id, std::uint32_t limit) {
  return impl_->calls->list_device_profiles(tenant_id, limit);
}

expected<std::string, RpcStatus> ChirpStackClient::create_device_profile(const DeviceProfileSpec& spec) {
  return impl_->calls->create_device_profile(spec);
}

expected<void, RpcStatus> ChirpStackClient::create_device(const DeviceRecord& device) {
  return impl_->calls->create_device(device);
}

expected<void, RpcStatus> ChirpStackClient::update_device(const DeviceRecord& device) {
  return impl_->calls->update_device(device);
}

expected<void, RpcStatus> ChirpStackClient::create_keys(const DeviceKeysRecord& keys) {
  return impl_->calls->create_keys(keys);
}

expected<void, RpcStatus> ChirpStackClient::update_keys(const DeviceKeysRecord& keys) {
  return impl_->calls->update_keys(keys);
}

expected<void, RpcStatus> ChirpStackClient::flush_dev_nonces(const std::string& dev_eui) {
  return impl_->calls->flush_dev_nonces(dev_eui);
}

expected<ActivationAnswer, RpcStatus> ChirpStackClient::get_activation(const std::string& dev_eui) {
  return impl_->calls->get_activation(dev_eui);
}

expected<std::string, RpcStatus> ChirpStackClient::login(const std::string& email, const std::string& password) {
  return impl_->calls->login(email, password);
}

// Uses the jwt from login in place of the channel's token, so a client connected without a token
// can create its first key.
expected<CreatedApiKey, RpcStatus> ChirpStackClient::create_api_key(const ApiKeySpec& key, const std::string& jwt) {
  const std::string authorization = fmt::format("Bearer {}", jwt);
  // grpc aborts the process on metadata it cannot send; the token comes from the server.
  if (jwt.empty() || !fits_metadata(authorization)) {
    // Code 3 is INVALID_ARGUMENT, so callers handle this like a refusal by the server, although
    // nothing was sent.
    return make_unexpected(RpcStatus{3, "the sign-in token cannot be sent in call metadata"});
  }
  return impl_->calls->create_api_key(key, authorization);
}

}  // namespace vellmor::edge
