#pragma once

// What every part of the BACnet/IP server shares: its settings, the message that carries a write
// on a controller output to the command worker, and the context of one request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/bacnet_stack/allow_list.hpp"
#include "vellmor/bacnet_stack/apdu.hpp"
#include "vellmor/bacnet_stack/config.hpp"
#include "vellmor/bacnet_stack/framing.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::bacnet {

class ObjectRegistry;
struct WriteDenialLogs;

enum class OutputCommandKind : std::uint8_t { On, Off, Level };

// The command worker's verdict: accepted, or rejected with a reason.
struct CommandOutcome {
  bool accepted = false;
  std::string reason;
};

struct WritePropertyCommand {
  std::string kyz_device_id;
  OutputCommandKind kind = OutputCommandKind::Level;
  float level = 0.0F;  // analog outputs: the new present value, 0..100
  std::uint32_t instance = 0;
  float value = 0.0F;  // the new present value: the level, or 1.0 / 0.0
  std::uint16_t object_type = 0;
  std::uint8_t channel = 0;
  // Called once by the worker with its verdict.
  std::function<void(CommandOutcome)> reply;
};

// The bounded queue to the command worker, seen from the server: offer never waits and says
// whether the queue took the command.
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  virtual bool offer(WritePropertyCommand command) = 0;
};

struct BacnetServerSettings {
  std::string ip;  // empty: every IPv4 interface
  std::string device_name;
  std::vector<std::string> bdt_entries;
  bool bbmd_enabled = false;
  std::vector<CidrEntry> allowed_sources;
  std::shared_ptr<CommandSink> command_sink;  // none: writes on outputs are refused
  std::uint32_t device_id = 0;
  std::uint16_t port = kDefaultBacnetPort;
  std::uint16_t vendor_id = 0;
};

// From a loaded configuration; fails only for an allow-list that Config::load would refuse.
expected<BacnetServerSettings, std::string> server_settings_from_config(const BacnetConfig& config,
                                                                        std::shared_ptr<CommandSink> command_sink);

struct UdpSource {
  IpAddress address;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  static std::optional<UdpSource> parse(std::string_view text);

  friend bool operator==(const UdpSource&, const UdpSource&) = default;
};

// One request as the server hands it to a service handler.
struct RequestContext {
  Bytes apdu;  // views the receive buffer
  std::uint8_t invoke_id = 0;
  UdpSource source;
  std::optional<NetworkAddress> route;  // the request's SNET/SADR: where the answer must go
  const BacnetServerSettings& settings;
  ObjectRegistry& registry;
  // APDU octets the answer may take: the client's maximum, at most ours. We do not segment, so
  // an answer that would need more is an Abort.
  std::size_t answer_limit = kMaxApduOctets;
  WriteDenialLogs* write_denials = nullptr;  // the server's; none: every denial is written
  std::chrono::steady_clock::time_point now{};
};

}  // namespace vellmor::bacnet
