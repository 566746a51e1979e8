#include "vellmor/edge_lorawan/chirpstack_client.hpp"

#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "api.grpc.pb.h"
#include "vellmor/log/logger.hpp"
#include "vellmor/log/redact.hpp"

namespace vellmor::edge {
namespace {

constexpr std::string_view kTarget = "vellmor_core::chirpstack";

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

// grpc refuses non-binary metadata values outside printable ASCII.
bool fits_metadata(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string_view state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "transient failure";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shut down";
  }
  return "unknown";
}

RpcStatus to_rpc_status(const grpc::Status& status) {
  return RpcStatus{static_cast<int>(status.error_code()), status.error_message()};
}

}  // namespace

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
  if (authority_end != std::string_view::npos && rest.substr(authority_end) != "/") {
    return make_unexpected(std::string("a path, query or fragment is not supported"));
  }
  if (authority.find('@') != std::string_view::npos) {
    return make_unexpected(std::string("user-info is not supported"));
  }

  std::string_view port_text;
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

  if (port_text.empty()) {
    endpoint.port = endpoint.tls ? 443 : 80;
    return endpoint;
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
    return make_unexpected(fmt::format("invalid port '{}'", port_text));
  }
  endpoint.port = static_cast<std::uint16_t>(value);
  return endpoint;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  int parts = 0;
  std::size_t pos = 0;
  unsigned first = 0;
  while (pos <= host.size()) {
    const auto dot = std::min(host.find('.', pos), host.size());
    const auto part = host.substr(pos, dot - pos);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (parts == 0) first = value;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

struct ChirpStackClient::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<api::TenantService::Stub> tenants;
  std::unique_ptr<api::ApplicationService::Stub> applications;
  std::unique_ptr<api::DeviceProfileService::Stub> profiles;
  std::unique_ptr<api::DeviceService::Stub> devices;
  std::string authorization;  // "Bearer " + token
  std::chrono::milliseconds call_timeout{};

  // Every call carries the token and its own deadline.
  void prepare(grpc::ClientContext& context) const {
    context.set_deadline(std::chrono::system_clock::now() + call_timeout);
    context.AddMetadata("authorization", authorization);
  }

  // The unary calls whose answer is empty.
  template <class Stub, class Request>
  expected<void, RpcStatus> call_empty(
      Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, google::protobuf::Empty*),
      const Request& request) const {
    google::protobuf::Empty response;
    grpc::ClientContext context;
    prepare(context);
    const auto status = (stub.*method)(&context, request, &response);
    if (!status.ok()) return make_unexpected(to_rpc_status(status));
    return {};
  }
};

ChirpStackClient::ChirpStackClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChirpStackClient::ChirpStackClient(ChirpStackClient&&) noexcept = default;
ChirpStackClient& ChirpStackClient::operator=(ChirpStackClient&&) noexcept = default;
ChirpStackClient::~ChirpStackClient() = default;

expected<ChirpStackClient, ConnectError> ChirpStackClient::connect(std::string_view api_url,
                                                                   std::string_view api_token,
                                                                   const ChannelOptions& options) {
  const std::string shown_url = log::redact_url_userinfo(api_url);
  auto endpoint = parse_endpoint(api_url);
  if (!endpoint) {
    return make_unexpected(ConnectError{ConnectErrorKind::InvalidUrl,
                                        fmt::format("invalid ChirpStack URL {}: {}", shown_url, endpoint.error())});
  }
  if (!endpoint->tls && !is_loopback_host(endpoint->host) &&
      !(options.plaintext_host && iequals(*options.plaintext_host, endpoint->host))) {
    return make_unexpected(ConnectError{
        ConnectErrorKind::PlaintextHost,
        fmt::format("refusing to send the ChirpStack API token in plain text to {}: use an https:// URL "
                    "(plain http is only for loopback or the compose network's ChirpStack host)",
                    endpoint->host)});
  }
  auto impl = std::make_unique<Impl>();
  impl->authorization = fmt::format("Bearer {}", api_token);
  if (!fits_metadata(impl->authorization)) {
    return make_unexpected(ConnectError{ConnectErrorKind::InvalidToken,
                                        "the ChirpStack API token holds characters that cannot be sent in call "
                                        "metadata; check [chirpstack] api_token"});
  }
  impl->call_timeout = options.call_timeout;

  const auto target = endpoint->host.find(':') != std::string::npos
                          ? fmt::format("[{}]:{}", endpoint->host, endpoint->port)
                          : fmt::format("{}:{}", endpoint->host, endpoint->port);
  grpc::ChannelArguments args;
  // Each client owns its connection: grpc otherwise shares one across channels to one target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const auto credentials = endpoint->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                         : grpc::InsecureChannelCredentials();
  impl->channel = grpc::CreateCustomChannel(target, credentials, args);
  if (!impl->channel->WaitForConnected(std::chrono::system_clock::now() + options.connect_timeout)) {
    const auto state = impl->channel->GetState(false);
    return make_unexpected(
        ConnectError{ConnectErrorKind::Unreachable,
                     fmt::format("cannot reach ChirpStack at {}: no connection within {} ms (channel {})", shown_url,
                                 options.connect_timeout.count(), state_name(state))});
  }
  impl->tenants = api::TenantService::NewStub(impl->channel);
  impl->applications = api::ApplicationService::NewStub(impl->channel);
  impl->profiles = api::DeviceProfileService::NewStub(impl->channel);
  impl->devices = api::DeviceService::NewStub(impl->channel);
  log::info(kTarget, fmt::format("using ChirpStack API key auth at {}", shown_url));
  return ChirpStackClient(std::move(impl));
}

expected<std::vector<TenantItem>, RpcStatus> ChirpStackClient::list_tenants(std::uint32_t limit) {
  api::ListTenantsRequest request;
  request.set_limit(limit);
  api::ListTenantsResponse response;
  grpc::ClientContext context;
  impl_->prepare(context);
  const auto status = impl_->tenants->List(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  std::vector<TenantItem> items;
  for (const auto& item : response.result()) items.push_back(TenantItem{item.id(), item.name()});
  return items;
}

expected<std::vector<ApplicationItem>, RpcStatus> ChirpStackClient::list_applications(const std::string& tenant_id,
                                                                                     std::uint32_t limit) {
  api::ListApplicationsRequest request;
  request.set_tenant_id(tenant_id);
  request.set_limit(limit);
  api::ListApplicationsResponse response;
  grpc::ClientContext context;
  impl_->prepare(context);
  const auto status = impl_->applications->List(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  std::vector<ApplicationItem> items;
  for (const auto& item : response.result()) items.push_back(ApplicationItem{item.id(), item.name()});
  return items;
}

expected<std::vector<DeviceProfileItem>, RpcStatus> ChirpStackClient::list_device_profiles(
    const std::string& tenant_id, std::uint32_t limit) {
  api::ListDeviceProfilesRequest request;
  request.set_tenant_id(tenant_id);
  request.set_limit(limit);
  api::ListDeviceProfilesResponse response;
  grpc::ClientContext context;
  impl_->prepare(context);
  const auto status = impl_->profiles->List(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  std::vector<DeviceProfileItem> items;
  for (const auto& item : response.result()) {
    items.push_back(DeviceProfileItem{item.id(), item.name(), static_cast<int>(item.region())});
  }
  return items;
}

expected<std::string, RpcStatus> ChirpStackClient::create_device_profile(const DeviceProfileSpec& spec) {
  api::CreateDeviceProfileRequest request;
  auto& profile = *request.mutable_device_profile();
  profile.set_tenant_id(spec.tenant_id);
  profile.set_name(spec.name);
  profile.set_description(spec.description);
  profile.set_region(static_cast<common::Region>(spec.region));
  profile.set_mac_version(static_cast<common::MacVersion>(spec.mac_version));
  profile.set_reg_params_revision(static_cast<common::RegParamsRevision>(spec.reg_params_revision));
  profile.set_adr_algorithm_id(spec.adr_algorithm_id);
  profile.set_flush_queue_on_activate(spec.flush_queue_on_activate);
  profile.set_uplink_interval(spec.uplink_interval);
  profile.set_supports_otaa(spec.supports_otaa);
  profile.set_supports_class_b(spec.supports_class_b);
  profile.set_supports_class_c(spec.supports_class_c);
  profile.set_class_c_timeout(spec.class_c_timeout);
  api::CreateDeviceProfileResponse response;
  grpc::ClientContext context;
  impl_->prepare(context);
  const auto status = impl_->profiles->Create(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  return response.id();
}

namespace {

void fill_device(api::Device& out, const DeviceRecord& device) {
  out.set_dev_eui(device.dev_eui);
  out.set_name(device.name);
  out.set_description(device.description);
  out.set_application_id(device.application_id);
  out.set_device_profile_id(device.device_profile_id);
  out.set_skip_fcnt_check(device.skip_fcnt_check);
  out.set_is_disabled(device.is_disabled);
  out.set_join_eui(device.join_eui);
}

void fill_keys(api::DeviceKeys& out, const DeviceKeysRecord& keys) {
  out.set_dev_eui(keys.dev_eui);
  out.set_nwk_key(keys.nwk_key);
  out.set_app_key(keys.app_key);
  out.set_gen_app_key(keys.gen_app_key);
}

}  // namespace

expected<void, RpcStatus> ChirpStackClient::create_device(const DeviceRecord& device) {
  api::CreateDeviceRequest request;
  fill_device(*request.mutable_device(), device);
  return impl_->call_empty(*impl_->devices, &api::DeviceService::Stub::Create, request);
}

expected<void, RpcStatus> ChirpStackClient::update_device(const DeviceRecord& device) {
  api::UpdateDeviceRequest request;
  fill_device(*request.mutable_device(), device);
  return impl_->call_empty(*impl_->devices, &api::DeviceService::Stub::Update, request);
}

expected<void, RpcStatus> ChirpStackClient::create_keys(const DeviceKeysRecord& keys) {
  api::CreateDeviceKeysRequest request;
  fill_keys(*request.mutable_device_keys(), keys);
  return impl_->call_empty(*impl_->devices, &api::DeviceService::Stub::CreateKeys, request);
}

expected<void, RpcStatus> ChirpStackClient::update_keys(const DeviceKeysRecord& keys) {
  api::UpdateDeviceKeysRequest request;
  fill_keys(*request.mutable_device_keys(), keys);
  return impl_->call_empty(*impl_->devices, &api::DeviceService::Stub::UpdateKeys, request);
}

expected<void, RpcStatus> ChirpStackClient::flush_dev_nonces(const std::string& dev_eui) {
  api::FlushDevNoncesRequest request;
  request.set_dev_eui(dev_eui);
  return impl_->call_empty(*impl_->devices, &api::DeviceService::Stub::FlushDevNonces, request);
}

expected<ActivationAnswer, RpcStatus> ChirpStackClient::get_activation(const std::string& dev_eui) {
  api::GetDeviceActivationRequest request;
  request.set_dev_eui(dev_eui);
  api::GetDeviceActivationResponse response;
  grpc::ClientContext context;
  impl_->prepare(context);
  const auto status = impl_->devices->GetActivation(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  ActivationAnswer answer;
  if (response.has_device_activation()) answer.dev_addr = response.device_activation().dev_addr();
  return answer;
}

}  // namespace vellmor::edge
