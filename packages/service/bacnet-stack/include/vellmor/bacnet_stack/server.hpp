#pragma once

// The BACnet/IP server: one UDP socket, one strand. Asio stays in the .cpp file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vellmor/bacnet_stack/registry.hpp"
#include "vellmor/bacnet_stack/server_settings.hpp"
#include "vellmor/expected.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vellmor::bacnet {

// The one registry of the process and its lock; every holder keeps it only for a step that
// never waits.
struct SharedRegistry {
  explicit SharedRegistry(ObjectRegistry r) : registry(std::move(r)) {}
  std::mutex mutex;
  ObjectRegistry registry;
};

// The first IPv4 address of an interface that is up and not a loopback, else "0.0.0.0".
std::string advertised_address();

class BacnetServer {
 public:
  // Binds the socket ("failed to bind BACnet/IP to {}: {}" as the error), announces the device
  // and serves until stop() or the io_context ends.
  static expected<std::shared_ptr<BacnetServer>, std::string> start(boost::asio::io_context& io,
                                                                   BacnetServerSettings settings,
                                                                   std::shared_ptr<SharedRegistry> registry);
  virtual ~BacnetServer() = default;

  // The UDP port the socket got (the configured one, or the system's pick for port 0).
  virtual std::uint16_t local_port() const = 0;
  // Objects changed: run the COV check soon. Any thread.
  virtual void notify_changes() = 0;
  virtual void stop() = 0;
};

}  // namespace vellmor::bacnet
