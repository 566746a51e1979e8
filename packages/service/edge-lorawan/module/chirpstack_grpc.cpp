// The network server client's gRPC half, built as a module of its own and loaded by the client at
// its first connection (see chirpstack_calls.hpp).

#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include <exception>
#include <memory>

#include "api.grpc.pb.h"
#include "chirpstack_calls.hpp"

namespace vellmor::edge {
namespace {

// Gives the channel state as words for the connect error in open_channel. The switch has no
// default label, so a compiler that warns about unhandled enumerators can point out a state added
// later.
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
  // Reached only by a value outside the enumerators above.
  return "unknown";
}

// Keeps the gRPC code as its plain number, so the client side can read it without gRPC headers.
// The numbers matter there: is_already_exists_error looks for 6, and to_string uses the code as an
// index into its table of names.
RpcStatus to_rpc_status(const grpc::Status& status) {
  return RpcStatus{static_cast<int>(status.error_code()), status.error_message()};
}

// Shared by create and update so that both send the same set of fields. An update therefore sends
// the whole record: a field the caller leaves at its default is sent as that default, not as
// "unchanged".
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

// The three keys pass through unchanged. Which of them holds the device's root key is decided by
// whoever fills the record.
void fill_keys(api::DeviceKeys& out, const DeviceKeysRecord& keys) {
  out.set_dev_eui(keys.dev_eui);
  out.set_nwk_key(keys.nwk_key);
  out.set_app_key(keys.app_key);
  out.set_gen_app_key(keys.gen_app_key);
}


// One channel with a stub for each service used, all on the same connection. Each method builds
// its request and a fresh context, blocks until the answer or the deadline, and turns a status
// that is not OK into an RpcStatus. What belongs to a single call lives on that call's stack; the
// members stay as the constructor set them.
class GrpcCalls final : public ChirpStackCalls {
 public:
  // The stubs are built from the member channel_, not from the parameter, which has been moved
  // from by then.
  GrpcCalls(std::shared_ptr<grpc::Channel> channel, std::string authorization, std::chrono::milliseconds call_timeout)
      : channel_(std::move(channel)),
        tenants_(api::TenantService::NewStub(channel_)),
        applications_(api::ApplicationService::NewStub(channel_)),
        profiles_(api::DeviceProfileService::NewStub(channel_)),
        devices_(api::DeviceService::NewStub(channel_)),
        internal_(api::InternalService::NewStub(channel_)),
        authorization_(std::move(authorization)),
        call_timeout_(call_timeout) {}

  expected<std::vector<TenantItem>, RpcStatus> list_tenants(std::uint32_t limit) override;
  expected<std::vector<ApplicationItem>, RpcStatus> list_applications(const std::string& tenant_id,
                                                                      std::uint32_t limit) override;
  expected<std::vector<DeviceProfileItem>, RpcStatus> list_device_profiles(const std::string& tenant_id,
                                                                           std::uint32_t limit) override;
  expected<std::string, RpcStatus> create_device_profile(const DeviceProfileSpec& spec) override;
  expected<void, RpcStatus> create_device(const DeviceRecord& device) override;
  expected<void, RpcStatus> update_device(const DeviceRecord& device) override;
  expected<void, RpcStatus> create_keys(const DeviceKeysRecord& keys) override;
  expected<void, RpcStatus> update_keys(const DeviceKeysRecord& keys) override;
  expected<void, RpcStatus> flush_dev_nonces(const std::string& dev_eui) override;
  expected<ActivationAnswer, RpcStatus> get_activation(const std::string& dev_eui) override;
  expected<std::string, RpcStatus> login(const std::string& email, const std::string& password) override;
  expected<CreatedApiKey, RpcStatus> create_api_key(const ApiKeySpec& key, const std::string& authorization) override;

 private:
  // Every call carries its own deadline, and the token when the client has one.
  void prepare(grpc::ClientContext& context) const { prepare(context, authorization_); }
  // Must run once for each context, just before the call: the deadline is a fixed point in time,
  // so with a time-out of 2000 ms the call ends at most 2 seconds after this line, not after the
  // request is sent. An empty authorization adds no entry at all. The value has to be printable
  // ASCII already, which the client checks before it gets here.
  void prepare(grpc::ClientContext& context, const std::string& authorization) const {
    context.set_deadline(std::chrono::system_clock::now() + call_timeout_);
    if (!authorization.empty()) context.AddMetadata("authorization", authorization);
  }

  // The unary calls whose answer is empty.
  template <class Stub, class Request>
  expected<void, RpcStatus> call_empty(
      Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, google::protobuf::Empty*),
      const Request& request) const {
    // A placeholder the stub needs; only the status tells how the call went. Request is deduced
    // from both the method pointer and the argument, so pairing a method with the wrong request
    // type does not compile.
    google::protobuf::Empty response;
    grpc::ClientContext context;
    prepare(context);
    const auto status = (stub.*method)(&context, request, &response);
    if (!status.ok()) return make_unexpected(to_rpc_status(status));
    return {};
  }

  // Has to stay declared before the stubs: members are initialised in this order, and stubs built
  // first would get an empty pointer.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<api::TenantService::Stub> tenants_;
  std::unique_ptr<api::ApplicationService::Stub> applications_;
  std::unique_ptr<api::DeviceProfileService::Stub> profiles_;
  std::unique_ptr<api::DeviceService::Stub> devices_;
  std::unique_ptr<api::InternalService::Stub> internal_;
  // The complete header value, "Bearer " included, used by prepare(context). login and
  // create_api_key do not use it.
  std::string authorization_;
  // A length of time, counted anew for each call by prepare.
  std::chrono::milliseconds call_timeout_{};
};

// Asks for a single page, so tenants beyond the limit are not seen. No tenants is a success with
// an empty vector, which the caller has to handle.
expected<std::vector<TenantItem>, RpcStatus> GrpcCalls::list_tenants(std::uint32_t limit) {
  api::ListTenantsRequest request;
  request.set_limit(limit);
  api::ListTenantsResponse response;
  grpc::ClientContext context;
  prepare(context);
  const auto status = tenants_->List(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  std::vector<TenantItem> items;
  // Keeps the server's order, on which callers that take the first tenant depend.
  for (const auto& item : response.result()) items.push_back(TenantItem{item.id(), item.name()});
  return items;
}

// The same single page, narrowed to one tenant; the order of the answer is kept here too.
expected<std::vector<ApplicationItem>, RpcStatus> GrpcCalls::list_applications(const std::string& tenant_id,
                                                                                     std::uint32_t limit) {
  api::ListApplicationsRequest request;
  request.set_tenant_id(tenant_id);
  request.set_limit(limit);
  api::ListApplicationsResponse response;
  grpc::ClientContext context;
  prepare(context);
  const auto status = applications_->List(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  std::vector<ApplicationItem> items;
  for (const auto& item : response.result()) items.push_back(ApplicationItem{item.id(), item.name()});
  return items;
}

// Lists one page of a tenant's profiles. A search by name over the result finds only what fits in
// the limit: with 100, a profile in place 101 reads as missing.
expected<std::vector<DeviceProfileItem>, RpcStatus> GrpcCalls::list_device_profiles(
    const std::string& tenant_id, std::uint32_t limit) {
  api::ListDeviceProfilesRequest request;
  request.set_tenant_id(tenant_id);
  request.set_limit(limit);
  api::ListDeviceProfilesResponse response;
  grpc::ClientContext context;
  prepare(context);
  const auto status = profiles_->List(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  std::vector<DeviceProfileItem> items;
  for (const auto& item : response.result()) {
    // The region leaves as a plain number because the protobuf enum is known only inside this
    // module.
    items.push_back(DeviceProfileItem{item.id(), item.name(), static_cast<int>(item.region())});
  }
  return items;
}

// Returns the id of the new profile. Nothing here looks for a profile of the same name first, so
// the caller has to search before creating one.
expected<std::string, RpcStatus> GrpcCalls::create_device_profile(const DeviceProfileSpec& spec) {
  api::CreateDeviceProfileRequest request;
  auto& profile = *request.mutable_device_profile();
  profile.set_tenant_id(spec.tenant_id);
  profile.set_name(spec.name);
  profile.set_description(spec.description);
  // The casts check nothing: the spec must already hold numbers from the API's own enums.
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
  prepare(context);
  const auto status = profiles_->Create(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  return response.id();
}


// A DevEUI the server already holds comes back as an error status; falling back to update_device
// is the caller's part.
expected<void, RpcStatus> GrpcCalls::create_device(const DeviceRecord& device) {
  api::CreateDeviceRequest request;
  fill_device(*request.mutable_device(), device);
  return call_empty(*devices_, &api::DeviceService::Stub::Create, request);
}

// Replaces the stored record with this one, so the caller needs every field filled in and not just
// the changed ones.
expected<void, RpcStatus> GrpcCalls::update_device(const DeviceRecord& device) {
  api::UpdateDeviceRequest request;
  fill_device(*request.mutable_device(), device);
  return call_empty(*devices_, &api::DeviceService::Stub::Update, request);
}

// The keys are attached to the device by its DevEUI, so the device has to be created first.
expected<void, RpcStatus> GrpcCalls::create_keys(const DeviceKeysRecord& keys) {
  api::CreateDeviceKeysRequest request;
  fill_keys(*request.mutable_device_keys(), keys);
  return call_empty(*devices_, &api::DeviceService::Stub::CreateKeys, request);
}

// Replaces keys that are already there, where create_keys would be refused.
expected<void, RpcStatus> GrpcCalls::update_keys(const DeviceKeysRecord& keys) {
  api::UpdateDeviceKeysRequest request;
  fill_keys(*request.mutable_device_keys(), keys);
  return call_empty(*devices_, &api::DeviceService::Stub::UpdateKeys, request);
}

// Makes the server forget the join nonces it has seen from this device. Without this, a device
// that starts its nonces over could be refused as a repeat when it joins again.
expected<void, RpcStatus> GrpcCalls::flush_dev_nonces(const std::string& dev_eui) {
  api::FlushDevNoncesRequest request;
  request.set_dev_eui(dev_eui);
  return call_empty(*devices_, &api::DeviceService::Stub::FlushDevNonces, request);
}

// A failed call and a device without an activation are different results: the first is an
// RpcStatus, the second a success whose dev_addr was never set.
expected<ActivationAnswer, RpcStatus> GrpcCalls::get_activation(const std::string& dev_eui) {
  api::GetDeviceActivationRequest request;
  request.set_dev_eui(dev_eui);
  api::GetDeviceActivationResponse response;
  grpc::ClientContext context;
  prepare(context);
  const auto status = devices_->GetActivation(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  ActivationAnswer answer;
  // Reading the address without this test would give an empty string for a missing activation,
  // which could pass for an address.
  if (response.has_device_activation()) answer.dev_addr = response.device_activation().dev_addr();
  return answer;
}

expected<std::string, RpcStatus> GrpcCalls::login(const std::string& email, const std::string& password) {
  api::LoginRequest request;
  request.set_email(email);
  request.set_password(password);
  api::LoginResponse response;
  grpc::ClientContext context;
  // The empty string keeps the stored token off this call; prepare(context) would attach it.
  prepare(context, {});
  const auto status = internal_->Login(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  // The bare token, without "Bearer "; ChirpStackClient::create_api_key adds that word.
  return response.jwt();
}

// Runs under the authorization passed in, normally the one gained from login, so it also works on
// a channel opened without a token. It has to be the full header value.
expected<CreatedApiKey, RpcStatus> GrpcCalls::create_api_key(const ApiKeySpec& key, const std::string& authorization) {
  api::CreateApiKeyRequest request;
  auto& record = *request.mutable_api_key();
  record.set_name(key.name);
  record.set_is_admin(key.is_admin);
  record.set_tenant_id(key.tenant_id);
  record.set_is_read_only(key.is_read_only);
  api::CreateApiKeyResponse response;
  grpc::ClientContext context;
  prepare(context, authorization);
  const auto status = internal_->CreateApiKey(&context, request, &response);
  if (!status.ok()) return make_unexpected(to_rpc_status(status));
  return CreatedApiKey{response.id(), response.token()};
}

// Returns a channel that has been connected once, or null with the error filled in. It blocks for
// up to connect_timeout.
ChirpStackCalls* open_channel(const ChirpStackChannelRequest& request, ConnectError& error) {
  grpc::ChannelArguments args;
  // Each client owns its connection: grpc otherwise shares one across channels to one target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The default TLS options check the server against gRPC's default root certificates and present
  // no client certificate. Whether plain text is acceptable for this host was decided by the
  // client before the request was made.
  const auto credentials =
      request.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  // Creating a channel does not connect it, so an unreachable server shows up only in the wait
  // below.
  auto channel = grpc::CreateCustomChannel(request.target, credentials, args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + request.connect_timeout)) {
    // Passing false reads the state without starting another attempt. It helps tell causes apart:
    // a refused port tends to read "transient failure", a host that never answers "connecting".
    const auto state = channel->GetState(false);
    error = ConnectError{ConnectErrorKind::Unreachable,
                         fmt::format("cannot reach ChirpStack at {}: no connection within {} ms (channel {})",
                                     request.shown_url, request.connect_timeout.count(), state_name(state))};
    return nullptr;
  }
  // Ownership passes to the caller through a raw pointer. The object's destructor is code in this
  // module, so the module has to stay loaded for as long as the object lives.
  return new GrpcCalls(std::move(channel), request.authorization, request.call_timeout);
}

}  // namespace
}  // namespace vellmor::edge

// C linkage keeps the name unmangled, so that dlsym finds it by the text in kChirpStackOpenSymbol;
// the two must change together. The visibility attribute exports it even when the module is built
// with hidden symbols. The error pointer is dereferenced and must not be null.
extern "C" __attribute__((visibility("default"))) vellmor::edge::ChirpStackCalls* vellmor_chirpstack_open(
    const vellmor::edge::ChirpStackChannelRequest& request, vellmor::edge::ConnectError* error) {
  // A std::exception becomes an ordinary connect error here, so the caller has one form of failure
  // to handle: null, with the error set.
  try {
    return vellmor::edge::open_channel(request, *error);
  } catch (const std::exception& failure) {
    *error = vellmor::edge::ConnectError{vellmor::edge::ConnectErrorKind::Unreachable,
                                         fmt::format("cannot open a channel to ChirpStack at {}: {}",
                                                     request.shown_url, failure.what())};
    return nullptr;
  }
}
