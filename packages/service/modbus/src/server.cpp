/*
 * Keeps a register table fed from sensor readings and serves it over Modbus TCP. Readings pass
 * from the sink through a queue to the drain coroutine, which applies them to the table. On the
 * network side, the accept loop admits connections by address and hands their descriptors to
 * worker threads. The framer cuts a byte stream into requests, and the reply functions answer each
 * from the table. An admitted connection holds a place in the limiter until it is released.
 */
#include "vellmor/modbus/server.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/log/logger.hpp"
#include "connection_workers.hpp"
#include "vellmor/modbus/listener.hpp"
#include "vellmor/runtime/own_strand.hpp"

namespace vellmor::modbus {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "vellmor_modbus::server";
constexpr std::uint8_t kReadHoldingRegisters = 3;
constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalDataValue = 3;
// Keeps the reply's byte count within its single byte: 125 registers take 250 bytes.
constexpr std::uint16_t kMaxQuantity = 125;
constexpr std::size_t kHeaderBytes = 6;  // up to and including the length field
// The length field counts the unit and function bytes, so no valid request has less than these
// two.
constexpr std::uint16_t kMinLength = 2;
constexpr std::uint16_t kMaxLength = 254;

// Errors come back as values instead of exceptions, which the accept loop relies on to log them
// and carry on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void warn_refusals(const asio::ip::address& address, std::uint64_t refused) {
  log::warn(kTarget, fmt::format("rate limit: too many connections from {}", address.to_string()),
            {{"refused", refused}});
}

// Does no bounds check; the caller must know that at + 1 is inside. Bytes 0x01 0x2C give 300.
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void put16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value & 0xFF);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<RegisterTable> table,
                                  std::shared_ptr<runtime::Trigger> shutdown, ServerSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the workers, because a place taken here is given back only after the connection
  // has left this loop.
  auto limiter = std::make_shared<ConnectionLimiter>();
  auto workers = ConnectionWorkers::start({settings.connection_threads, settings.write_timeout, settings.idle_timeout},
                                          table, limiter);
  if (!workers) {
    log::error(kTarget, fmt::format("Modbus TCP connection threads did not start: {}", workers.error()));
    co_return;
  }
  asio::steady_timer backoff_timer(executor);
  AcceptBackoff backoff;
  for (;;) {
    tcp::socket socket(executor);
    // The first to finish cancels the other. A failed accept also counts as finishing, so index 0
    // still needs its error checked, while index 1 means shutdown.
    auto accepted = co_await (acceptor.async_accept(socket, use_tuple) || shutdown->wait());
    if (accepted.index() == 1) {
      log::info(kTarget, "Modbus TCP server shutting down");
      co_return;
    }
    if (const auto [accept_error] = std::get<0>(accepted); accept_error) {
      log::error(kTarget, fmt::format("Modbus TCP accept error: {}", accept_error.message()));
      // Errors such as running out of descriptors repeat at once; waiting keeps the log readable.
      backoff_timer.expires_after(backoff.next());
      // Races the wait against shutdown, so that stopping need not sit out the delay.
      if ((co_await (backoff_timer.async_wait(use_tuple) || shutdown->wait())).index() == 1) {
        log::info(kTarget, "Modbus TCP server shutting down");
        co_return;
      }
      continue;
    }
    backoff.reset();
    boost::system::error_code endpoint_error;
    const auto peer = socket.remote_endpoint(endpoint_error);
    if (endpoint_error) continue;  // gone before we looked
    const auto address = peer.address();
    if (const auto admission = limiter->admit(address); !admission.admitted) {
      if (admission.refusals_to_report > 0) warn_refusals(address, admission.refusals_to_report);
      socket.close(endpoint_error);
      continue;
    }
    log::debug(kTarget, fmt::format("Modbus TCP connection from {}:{}", address.to_string(), peer.port()));
    // Takes the descriptor away from the socket, whose destructor would otherwise close it at the
    // end of this round while a worker uses it.
    const int fd = socket.release(endpoint_error);
    // The address was already admitted, so its place must be given back or it would stay counted
    // forever.
    if (endpoint_error) {
      limiter->release(address);
      continue;
    }
    (*workers)->add(fd, address);
  }
}

}  // namespace

// Zero asks for one loop per core. The result is held between 2 and 1024: one core gives 2, a
// setting of 5000 gives 1024. Clamping comes before the cast, so a huge setting cannot be cut to a
// small number.
unsigned connection_loop_count(std::uint64_t setting, unsigned cores) {
  constexpr std::uint64_t kMost = 1024;
  const std::uint64_t wanted = setting == 0 ? cores : setting;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 2, kMost));
}

// ---- reading intake ----

ModbusReadingSink::ModbusReadingSink(std::shared_ptr<UpdateQueue> queue, std::shared_ptr<bridge_core::MetricsStore> metrics,
                                     std::shared_ptr<std::atomic<std::uint64_t>> last_data_time, UnixClock clock)
    : queue_(std::move(queue)),
      metrics_(std::move(metrics)),
      last_data_time_(std::move(last_data_time)),
      clock_(std::move(clock)) {}

// Closing the queue is what lets drain_register_updates run out of updates and finish.
ModbusReadingSink::~ModbusReadingSink() { queue_->close(); }

// A clock before the epoch is stored as 0, since a negative value would wrap to a far future time.
void ModbusReadingSink::touch() {
  const std::int64_t now = clock_();
  last_data_time_->store(now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

// The arrival time is updated first and the metrics are recorded last, both regardless of whether
// the queue had room. A full queue therefore costs only the register update, and the caller is
// never held up waiting for space.
void ModbusReadingSink::on_reading(const bridge_core::SensorReading& reading) {
  touch();
  if (!queue_->try_push(RegisterUpdate{reading})) {
    log::warn(kTarget, "register update channel full, dropping reading");
  }
  if (metrics_) bridge_core::record_sensor_reading(*metrics_, reading);
}

// Takes the same path as on_reading, but records no metrics.
void ModbusReadingSink::on_generic_reading(const bridge_core::GenericReading& reading) {
  touch();
  if (!queue_->try_push(RegisterUpdate{reading})) {
    log::warn(kTarget, "register update channel full, dropping generic reading");
  }
}

// Holds its own shared pointers, so queue and table outlive each suspension. It ends when pop
// yields nothing.
asio::awaitable<void> drain_register_updates(std::shared_ptr<UpdateQueue> queue,
                                             std::shared_ptr<RegisterTable> table) {
  while (auto update = co_await queue->pop()) table->apply(*update);
  log::info(kTarget, "register update channel closed, drain task exiting");
}

// ---- Modbus TCP ----

std::array<std::uint8_t, 9> modbus_exception_frame(std::uint16_t transaction, std::uint8_t unit,
                                                   std::uint8_t function, std::uint8_t code) {
  // The length of 3 covers unit, function and code. The top bit of the function marks an
  // exception, so function 3 is answered as 0x83.
  return {static_cast<std::uint8_t>(transaction >> 8),
          static_cast<std::uint8_t>(transaction & 0xFF),
          0,
          0,
          0,
          3,
          unit,
          static_cast<std::uint8_t>(function | 0x80),
          code};
}

// Gives the reply as an owned vector, or nothing when the frame is too short to be answered.
std::optional<std::vector<std::uint8_t>> modbus_reply(std::span<const std::uint8_t> frame,
                                                      const RegisterTable& table) {
  std::array<std::uint8_t, kMaxFrameBytes> out{};
  const std::size_t size = modbus_reply_into(frame, table, out);
  if (size == 0) return std::nullopt;
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

// Writes the reply into out and returns its size; only that many bytes are meaningful. Zero means
// no reply, which happens only when the frame ends before its function byte.
std::size_t modbus_reply_into(std::span<const std::uint8_t> frame, const RegisterTable& table,
                              std::span<std::uint8_t, kMaxFrameBytes> out) {
  if (frame.size() < 8) return 0;
  const std::uint16_t transaction = be16(frame, 0);
  const std::uint16_t protocol = be16(frame, 2);
  const std::uint8_t unit = frame[6];
  const std::uint8_t function = frame[7];
  const auto exception = [&](std::uint8_t function_code, std::uint8_t code) {
    const auto bytes = modbus_exception_frame(transaction, unit, function_code, code);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return bytes.size();
  };
  // Checked before the size, so an unsupported function gets its own code even in a frame too
  // short to hold a start and quantity.
  if (protocol != 0 || function != kReadHoldingRegisters) return exception(function, kIllegalFunction);
  if (frame.size() < 12) return exception(kReadHoldingRegisters, kIllegalDataValue);
  const std::uint16_t start = be16(frame, 8);
  const std::uint16_t quantity = be16(frame, 10);
  // Must stay ahead of the copy, as the words array has room for no more than the maximum.
  if (quantity < 1 || quantity > kMaxQuantity) return exception(kReadHoldingRegisters, kIllegalDataValue);

  // Copied out first, as of one moment, without a lock; the reply is built from the copy.
  std::array<std::uint16_t, kMaxQuantity> words{};
  table.read_registers_into(start, std::span<std::uint16_t>(words.data(), quantity));
  put16(&out[0], transaction);
  put16(&out[2], 0);
  // Counts unit, function, byte count and data. Two registers give length 7, byte count 4 and 13
  // bytes in all.
  put16(&out[4], static_cast<std::uint16_t>(3 + 2 * quantity));
  out[6] = unit;
  out[7] = kReadHoldingRegisters;
  out[8] = static_cast<std::uint8_t>(2 * quantity);
  for (std::size_t i = 0; i < quantity; ++i) put16(&out[9 + 2 * i], words[i]);
  return 9 + 2 * std::size_t{quantity};
}

// The free room behind the bytes already held; report what was written there through filled(). A
// frame already handed out still takes up room until next() is called again.
std::span<std::uint8_t> RequestFramer::space() {
  return std::span<std::uint8_t>(buffer_).subspan(size_);
}

void RequestFramer::filled(std::size_t count) { size_ = std::min(size_ + count, buffer_.size()); }

// Returns one frame per call, so call it until no frame comes back: one read may bring several.
// The frame points into the buffer and is valid only until the following call, which shifts the
// bytes. An empty result means more bytes are needed.
RequestFramer::Next RequestFramer::next() {
  // Drops the frame returned last time. With 20 bytes held and 12 of them used, the remaining 8
  // move to the front.
  if (consumed_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + consumed_, size_ - consumed_);
    size_ -= consumed_;
    consumed_ = 0;
  }
  const std::span<const std::uint8_t> bytes(buffer_.data(), size_);
  // Tested as soon as four bytes are in, without waiting for the rest of the header. A bad header
  // consumes nothing, so later calls report it again.
  if (size_ >= 4 && be16(bytes, 2) != 0) return {Status::BadHeader, {}};
  if (size_ < kHeaderBytes) return {};
  const std::uint16_t length = be16(bytes, 4);
  if (length < kMinLength || length > kMaxLength) return {Status::BadHeader, {}};
  const std::size_t frame_size = kHeaderBytes + length;
  if (size_ < frame_size) return {};
  consumed_ = frame_size;
  return {Status::Frame, bytes.first(frame_size)};
}

// Each successful admission must be paired with one release(); a refusal must not be, as it takes
// no place. The second value is how many refusals the caller should log now, 0 meaning stay quiet.
ConnectionLimiter::Admission ConnectionLimiter::admit(const asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    // No entry is made here, so there is nowhere to hold refusals back and each is reported at
    // once.
    if (limit_ == 0) return {false, 1};
    entries_.emplace(address, Entry{1, 0, std::nullopt});
    return {true, 0};
  }
  auto& entry = found->second;
  if (entry.count < limit_) {
    ++entry.count;
    return {true, 0};
  }
  // Limits reports to one a second per address. Refusals at 0, 0.2, 0.5 and 1.1 seconds report 1,
  // 0, 0 and 3, so none is lost from the total.
  ++entry.held_back;
  const auto now = clock_();
  if (entry.warned_at && now - *entry.warned_at < std::chrono::seconds(1)) return {false, 0};
  entry.warned_at = now;
  return {false, std::exchange(entry.held_back, 0)};
}

// Gives back one place and drops the entry with the last one, so the map holds only addresses that
// have connections. The warning is logged after the lock is let go, keeping log output from
// delaying other callers.
void ConnectionLimiter::release(const asio::ip::address& address) {
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(address);
    if (found == entries_.end()) return;
    if (found->second.count > 0) --found->second.count;
    if (found->second.count > 0) return;
    held_back = found->second.held_back;
    entries_.erase(found);
  }
  // The refusals of the address's last second would otherwise go with its entry, unreported.
  if (held_back > 0) warn_refusals(address, held_back);
}

std::uint16_t ConnectionLimiter::count(const asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  return found == entries_.end() ? 0 : found->second.count;
}

// Only the port and idle timeout come from the config; the other settings keep their defaults.
ServerSettings server_settings(const ModbusConfig& config) {
  ServerSettings settings;
  settings.port = config.port;
  // Far beyond any real setting; keeps the deadline arithmetic in range.
  constexpr std::uint64_t kLongestIdleSecs = 365ULL * 24 * 3600;
  settings.idle_timeout = std::chrono::seconds(std::min(config.idle_timeout_secs, kLongestIdleSecs));
  return settings;
}

// A failure is both logged and returned as text, so callers need not log it again.
expected<tcp::acceptor, std::string> bind_modbus_listener(const asio::any_io_executor& executor,
                                                          const ServerSettings& settings) {
  const std::string listen_text = fmt::format("{}:{}", settings.address, settings.port);
  auto acceptor = open_listener(executor, settings.address, settings.port);
  if (!acceptor) {
    const std::string message =
        fmt::format("failed to bind Modbus TCP to {}: {}", listen_text, acceptor.error().message());
    log::error(kTarget, message);
    return make_unexpected(message);
  }
  boost::system::error_code error;
  // Asks the socket for its port, because a configured port of 0 leaves the choice to the system.
  const auto bound = acceptor->local_endpoint(error);
  log::info(kTarget, fmt::format("Modbus TCP server listening on {}:{}", settings.address, error ? 0 : bound.port()));
  return std::move(*acceptor);
}

asio::awaitable<void> serve_modbus(tcp::acceptor acceptor, std::shared_ptr<RegisterTable> table,
                                   std::shared_ptr<runtime::Trigger> shutdown, ServerSettings settings) {
  // The awaitable operators need the loop on a strand of its own.
  co_await runtime::on_own_strand(accept_loop(std::move(acceptor), std::move(table), std::move(shutdown), settings));
}

asio::awaitable<void> run_modbus_tcp_server(std::shared_ptr<RegisterTable> table,
                                            std::shared_ptr<runtime::Trigger> shutdown, ServerSettings settings) {
  auto listener = bind_modbus_listener(co_await asio::this_coro::executor, settings);
  // Ends quietly, as the bind failure is already in the log.
  if (!listener) co_return;
  co_await serve_modbus(std::move(*listener), std::move(table), std::move(shutdown), std::move(settings));
}

}  // namespace vellmor::modbus
