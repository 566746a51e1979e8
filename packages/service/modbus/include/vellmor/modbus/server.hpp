#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "vellmor/bridge_core/bounded_queue.hpp"
#include "vellmor/bridge_core/metrics.hpp"
#include "vellmor/bridge_core/readings.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/modbus/registers.hpp"
#include "vellmor/runtime/trigger.hpp"

// The read-only Modbus TCP face of the register table, and the intake that fills the table.
namespace vellmor::modbus {

// ---- reading intake ----

using UpdateQueue = bridge_core::BoundedQueue<RegisterUpdate>;

// The bridge's ReadingSink. Its destruction closes the queue, which ends the drain task.
class ModbusReadingSink final : public bridge_core::ReadingSink {
 public:
  ModbusReadingSink(std::shared_ptr<UpdateQueue> queue, std::shared_ptr<bridge_core::MetricsStore> metrics,
                    std::shared_ptr<std::atomic<std::uint64_t>> last_data_time, UnixClock clock = system_unix_seconds);
  ~ModbusReadingSink() override;
  ModbusReadingSink(const ModbusReadingSink&) = delete;
  ModbusReadingSink& operator=(const ModbusReadingSink&) = delete;

  void on_reading(const bridge_core::SensorReading& reading) override;
  void on_generic_reading(const bridge_core::GenericReading& reading) override;

 private:
  void touch();

  std::shared_ptr<UpdateQueue> queue_;
  std::shared_ptr<bridge_core::MetricsStore> metrics_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_data_time_;
  UnixClock clock_;
};

// Applies queued updates in order, each under its own hold of the table's lock, until the queue
// is closed and empty.
boost::asio::awaitable<void> drain_register_updates(std::shared_ptr<UpdateQueue> queue,
                                                    std::shared_ptr<RegisterTable> table);

// ---- Modbus TCP ----

// MBAP header plus the largest PDU.
inline constexpr std::size_t kMaxFrameBytes = 260;
inline constexpr std::uint16_t kConnectionsPerAddress = 4;

std::array<std::uint8_t, 9> modbus_exception_frame(std::uint16_t transaction, std::uint8_t unit,
                                                   std::uint8_t function, std::uint8_t code);

// The reply to one complete request (MBAP header and PDU): function 3 reads the table, every
// other request gets an exception. Nothing for a frame shorter than 8 bytes.
std::optional<std::vector<std::uint8_t>> modbus_reply(std::span<const std::uint8_t> frame,
                                                      const RegisterTable& table);
// The same written into `out`, without allocating: the reply's size, 0 for no reply.
std::size_t modbus_reply_into(std::span<const std::uint8_t> frame, const RegisterTable& table,
                              std::span<std::uint8_t, kMaxFrameBytes> out);

// Cuts a connection's byte stream into requests by the MBAP length field.
class RequestFramer {
 public:
  enum class Status { NeedMore, Frame, BadHeader };
  struct Next {
    Status status = Status::NeedMore;
    std::span<const std::uint8_t> frame;  // valid until the next call on the framer
  };

  // Where the next read goes; never empty while the framer asks for more.
  std::span<std::uint8_t> space();
  void filled(std::size_t count);
  // The next complete request, once per request. BadHeader: a protocol identifier other than 0
  // or a length outside 2..=254; the stream cannot be resynchronised.
  Next next();

 private:
  std::array<std::uint8_t, kMaxFrameBytes> buffer_{};
  std::size_t size_ = 0;
  std::size_t consumed_ = 0;
};

// Open connections per client address, at most `limit` each. Refusals are counted so that the
// warning about an address comes at most once a second, however fast it retries.
class ConnectionLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Admission {
    bool admitted = false;
    // For a refusal: the refusals the warning reports now, this one included; 0 while the
    // address was warned about less than a second ago (this one is then counted into the next).
    std::uint64_t refusals_to_report = 0;
  };

  explicit ConnectionLimiter(std::uint16_t limit = kConnectionsPerAddress,
                             Clock clock = std::chrono::steady_clock::now)
      : limit_(limit), clock_(std::move(clock)) {}
  Admission admit(const boost::asio::ip::address& address);
  // The last connection of an address gone: its refusals not yet warned about are warned about now.
  void release(const boost::asio::ip::address& address);
  std::uint16_t count(const boost::asio::ip::address& address) const;

 private:
  // Exists only while the address holds a connection, so refusals never grow it.
  struct Entry {
    std::uint16_t count = 0;
    std::uint64_t held_back = 0;  // refusals since the last warning
    std::optional<std::chrono::steady_clock::time_point> warned_at;
  };

  const std::uint16_t limit_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, Entry> entries_;
};

struct ServerSettings {
  std::string address = "0.0.0.0";
  std::uint16_t port = 502;  // 0 picks a free port
  // A client that stops taking a reply for this long loses its connection.
  std::chrono::milliseconds write_timeout{10000};
  // A connection that sends no complete request for this long is closed; 0 never closes one.
  std::chrono::milliseconds idle_timeout{120000};
  // Threads that serve the connections, whichever is free taking the next ready one.
  unsigned connection_threads = 2;
};

// Connection loops for a `modbus.connection_threads` setting: 0 means one per core; never fewer
// than two, so one busy client cannot stall the rest, and never more than 1024.
unsigned connection_loop_count(std::uint64_t setting, unsigned cores);

// Every IPv4 interface, at `modbus.port`.
ServerSettings server_settings(const ModbusConfig& config);

// Binds and listens, logging the outcome.
expected<boost::asio::ip::tcp::acceptor, std::string> bind_modbus_listener(const boost::asio::any_io_executor& executor,
                                                                           const ServerSettings& settings);

// Accepts until `shutdown` fires, handing the connections to `settings.connection_threads`
// threads of their own; they are closed when it ends.
boost::asio::awaitable<void> serve_modbus(boost::asio::ip::tcp::acceptor acceptor,
                                          std::shared_ptr<RegisterTable> table,
                                          std::shared_ptr<runtime::Trigger> shutdown, ServerSettings settings = {});

// bind_modbus_listener, then serve_modbus; ends at once when the bind fails.
boost::asio::awaitable<void> run_modbus_tcp_server(std::shared_ptr<RegisterTable> table,
                                                   std::shared_ptr<runtime::Trigger> shutdown,
                                                   ServerSettings settings);

}  // namespace vellmor::modbus
