#include "vellmor/modbus/server.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "vellmor/log/logger.hpp"
#include "vellmor/modbus/listener.hpp"
#include "vellmor/runtime/task_tracker.hpp"

namespace vellmor::modbus {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "vellmor_modbus::server";
constexpr std::uint8_t kReadHoldingRegisters = 3;
constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalDataValue = 3;
constexpr std::uint16_t kMaxQuantity = 125;
constexpr std::size_t kHeaderBytes = 6;  // up to and including the length field
constexpr std::uint16_t kMinLength = 2;
constexpr std::uint16_t kMaxLength = 254;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void put16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// The part of a reply the socket did not take at once: only a client that stops reading gets
// here. Bounded by the write time-out, so a stuck client cannot hold the connection.
asio::awaitable<bool> finish_reply(tcp::socket& socket, asio::steady_timer& timer, std::vector<std::uint8_t> rest,
                                   milliseconds write_timeout) {
  timer.expires_after(write_timeout);
  auto written = co_await (asio::async_write(socket, asio::buffer(rest), use_tuple) || timer.async_wait(use_tuple));
  if (written.index() == 1) {
    log::debug(kTarget, "Modbus TCP write error: timed out");
    co_return false;
  }
  if (const auto [write_error, bytes] = std::get<0>(written); write_error) {
    log::debug(kTarget, fmt::format("Modbus TCP write error: {}", write_error.message()));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> serve_modbus_requests(tcp::socket& socket, const asio::ip::address& address,
                                            const RegisterTable& table, milliseconds write_timeout,
                                            Clock::time_point& last_request) {
  auto framer = std::make_unique<RequestFramer>();
  auto reply_buffer = std::make_unique<std::array<std::uint8_t, kMaxFrameBytes>>();
  auto& reply = *reply_buffer;
  asio::steady_timer timer(socket.get_executor());
  socket.non_blocking(true);
  for (;;) {
    auto space = framer->space();
    const auto [read_error, count] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (read_error == asio::error::eof || read_error == asio::error::operation_aborted) co_return;
    if (read_error) {
      log::debug(kTarget, fmt::format("Modbus TCP read error: {}", read_error.message()));
      co_return;
    }
    framer->filled(count);
    for (;;) {
      const auto next = framer->next();
      if (next.status == RequestFramer::Status::NeedMore) break;
      if (next.status == RequestFramer::Status::BadHeader) {
        log::debug(kTarget, "malformed MBAP header, closing connection", {{"peer", address.to_string()}});
        co_return;
      }
      last_request = Clock::now();
      const std::size_t size = modbus_reply_into(next.frame, table, reply);
      if (size == 0) {
        log::debug(kTarget, fmt::format("short Modbus TCP frame ({} bytes), ignoring", next.frame.size()));
        continue;
      }
      // Replies are small, so the socket almost always takes them whole, without a wait.
      boost::system::error_code write_error;
      const std::size_t sent = socket.write_some(asio::buffer(reply.data(), size), write_error);
      if (write_error && write_error != asio::error::would_block) {
        log::debug(kTarget, fmt::format("Modbus TCP write error: {}", write_error.message()));
        co_return;
      }
      if (!write_error && sent == size) continue;
      std::vector<std::uint8_t> rest(reply.begin() + static_cast<std::ptrdiff_t>(write_error ? 0 : sent),
                                     reply.begin() + static_cast<std::ptrdiff_t>(size));
      // Out of reach of the shutdown's cancellation: an answer once begun is finished.
      const bool written = co_await asio::co_spawn(
          socket.get_executor(), finish_reply(socket, timer, std::move(rest), write_timeout),
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
      if (!written) co_return;
    }
  }
}

// Ends once no request has come for `limit` since `last_request`. The deadline moves with each
// request, so the timer is armed again only when it fires, not once per request.
asio::awaitable<void> idle_deadline(const Clock::time_point& last_request, milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto deadline = last_request + limit;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    if (const auto [error] = co_await timer.async_wait(use_tuple); error) co_return;
  }
}

asio::awaitable<void> handle_modbus_connection(tcp::socket socket, asio::ip::address address,
                                               std::shared_ptr<RegisterTable> table,
                                               std::shared_ptr<runtime::Trigger> shutdown,
                                               std::shared_ptr<ConnectionLimiter> limiter, milliseconds write_timeout,
                                               milliseconds idle_timeout) {
  struct Release {
    ConnectionLimiter& limiter;
    const asio::ip::address& address;
    ~Release() { limiter.release(address); }
  } release{*limiter, address};
  Clock::time_point last_request = Clock::now();
  // Raced once per connection, not per request: shutdown cancels the pending read.
  auto serving = serve_modbus_requests(socket, address, *table, write_timeout, last_request);
  if (idle_timeout <= milliseconds::zero()) {
    co_await (std::move(serving) || shutdown->async_wait(use_tuple));
    co_return;
  }
  const auto ended =
      co_await (std::move(serving) || shutdown->async_wait(use_tuple) || idle_deadline(last_request, idle_timeout));
  if (ended.index() == 2) {
    // Silent clients would otherwise hold their address's places until they go away.
    log::debug(kTarget, "closing idle Modbus TCP connection",
               {{"peer", address.to_string()},
                {"idle_ms", static_cast<std::uint64_t>(idle_timeout.count())}});
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<RegisterTable> table,
                                  std::shared_ptr<runtime::Trigger> shutdown, ServerSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  auto limiter = std::make_shared<ConnectionLimiter>();
  // Connections are not waited for; the tracker only logs one that fails.
  runtime::TaskTracker connections(executor);
  asio::steady_timer backoff_timer(executor);
  AcceptBackoff backoff;
  std::size_t next_loop = 0;
  const auto connection_executor = [&]() -> asio::any_io_executor {
    if (settings.connection_executors.empty()) return asio::make_strand(executor);
    return settings.connection_executors[next_loop++ % settings.connection_executors.size()];
  };
  for (;;) {
    tcp::socket socket(connection_executor());
    auto accepted = co_await (acceptor.async_accept(socket, use_tuple) || shutdown->wait());
    if (accepted.index() == 1) {
      log::info(kTarget, "Modbus TCP server shutting down");
      co_return;
    }
    if (const auto [accept_error] = std::get<0>(accepted); accept_error) {
      log::error(kTarget, fmt::format("Modbus TCP accept error: {}", accept_error.message()));
      // Errors such as running out of descriptors repeat at once; waiting keeps the log readable.
      backoff_timer.expires_after(backoff.next());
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
      if (admission.refusals_to_report > 0) {
        log::warn(kTarget, fmt::format("rate limit: too many connections from {}", address.to_string()),
                  {{"refused", admission.refusals_to_report}});
      }
      socket.close(endpoint_error);
      continue;
    }
    log::debug(kTarget, fmt::format("Modbus TCP connection from {}:{}", address.to_string(), peer.port()));
    auto connection_executor = socket.get_executor();
    connections.spawn(connection_executor,
                      handle_modbus_connection(std::move(socket), address, table, shutdown, limiter,
                                               settings.write_timeout, settings.idle_timeout),
                      "modbus connection");
  }
}

}  // namespace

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

ModbusReadingSink::~ModbusReadingSink() { queue_->close(); }

void ModbusReadingSink::touch() {
  const std::int64_t now = clock_();
  last_data_time_->store(now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

void ModbusReadingSink::on_reading(const bridge_core::SensorReading& reading) {
  touch();
  if (!queue_->try_push(RegisterUpdate{reading})) {
    log::warn(kTarget, "register update channel full, dropping reading");
  }
  if (metrics_) bridge_core::record_sensor_reading(*metrics_, reading);
}

void ModbusReadingSink::on_generic_reading(const bridge_core::GenericReading& reading) {
  touch();
  if (!queue_->try_push(RegisterUpdate{reading})) {
    log::warn(kTarget, "register update channel full, dropping generic reading");
  }
}

asio::awaitable<void> drain_register_updates(std::shared_ptr<UpdateQueue> queue,
                                             std::shared_ptr<RegisterTable> table) {
  while (auto update = co_await queue->pop()) table->apply(*update);
  log::info(kTarget, "register update channel closed, drain task exiting");
}

// ---- Modbus TCP ----

std::array<std::uint8_t, 9> modbus_exception_frame(std::uint16_t transaction, std::uint8_t unit,
                                                   std::uint8_t function, std::uint8_t code) {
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

std::optional<std::vector<std::uint8_t>> modbus_reply(std::span<const std::uint8_t> frame,
                                                      const RegisterTable& table) {
  std::array<std::uint8_t, kMaxFrameBytes> out{};
  const std::size_t size = modbus_reply_into(frame, table, out);
  if (size == 0) return std::nullopt;
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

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
  if (protocol != 0 || function != kReadHoldingRegisters) return exception(function, kIllegalFunction);
  if (frame.size() < 12) return exception(kReadHoldingRegisters, kIllegalDataValue);
  const std::uint16_t start = be16(frame, 8);
  const std::uint16_t quantity = be16(frame, 10);
  if (quantity < 1 || quantity > kMaxQuantity) return exception(kReadHoldingRegisters, kIllegalDataValue);

  // Copied out under the table's shared lock; the reply is built after it is released.
  std::array<std::uint16_t, kMaxQuantity> words{};
  table.read_registers_into(start, std::span<std::uint16_t>(words.data(), quantity));
  put16(&out[0], transaction);
  put16(&out[2], 0);
  put16(&out[4], static_cast<std::uint16_t>(3 + 2 * quantity));
  out[6] = unit;
  out[7] = kReadHoldingRegisters;
  out[8] = static_cast<std::uint8_t>(2 * quantity);
  for (std::size_t i = 0; i < quantity; ++i) put16(&out[9 + 2 * i], words[i]);
  return 9 + 2 * std::size_t{quantity};
}

std::span<std::uint8_t> RequestFramer::space() {
  return std::span<std::uint8_t>(buffer_).subspan(size_);
}

void RequestFramer::filled(std::size_t count) { size_ = std::min(size_ + count, buffer_.size()); }

RequestFramer::Next RequestFramer::next() {
  if (consumed_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + consumed_, size_ - consumed_);
    size_ -= consumed_;
    consumed_ = 0;
  }
  const std::span<const std::uint8_t> bytes(buffer_.data(), size_);
  if (size_ >= 4 && be16(bytes, 2) != 0) return {Status::BadHeader, {}};
  if (size_ < kHeaderBytes) return {};
  const std::uint16_t length = be16(bytes, 4);
  if (length < kMinLength || length > kMaxLength) return {Status::BadHeader, {}};
  const std::size_t frame_size = kHeaderBytes + length;
  if (size_ < frame_size) return {};
  consumed_ = frame_size;
  return {Status::Frame, bytes.first(frame_size)};
}

ConnectionLimiter::Admission ConnectionLimiter::admit(const asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end()) {
    if (limit_ == 0) return {false, 1};
    entries_.emplace(address, Entry{1, 0, std::nullopt});
    return {true, 0};
  }
  auto& entry = found->second;
  if (entry.count < limit_) {
    ++entry.count;
    return {true, 0};
  }
  ++entry.held_back;
  const auto now = clock_();
  if (entry.warned_at && now - *entry.warned_at < std::chrono::seconds(1)) return {false, 0};
  entry.warned_at = now;
  return {false, std::exchange(entry.held_back, 0)};
}

void ConnectionLimiter::release(const asio::ip::address& address) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  if (found == entries_.end()) return;
  if (found->second.count > 0) --found->second.count;
  if (found->second.count == 0) entries_.erase(found);
}

std::uint16_t ConnectionLimiter::count(const asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(address);
  return found == entries_.end() ? 0 : found->second.count;
}

ServerSettings server_settings(const ModbusConfig& config) {
  ServerSettings settings;
  settings.port = config.port;
  // Far beyond any real setting; keeps the deadline arithmetic in range.
  constexpr std::uint64_t kLongestIdleSecs = 365ULL * 24 * 3600;
  settings.idle_timeout = std::chrono::seconds(std::min(config.idle_timeout_secs, kLongestIdleSecs));
  return settings;
}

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
  const auto bound = acceptor->local_endpoint(error);
  log::info(kTarget, fmt::format("Modbus TCP server listening on {}:{}", settings.address, error ? 0 : bound.port()));
  return std::move(*acceptor);
}

asio::awaitable<void> serve_modbus(tcp::acceptor acceptor, std::shared_ptr<RegisterTable> table,
                                   std::shared_ptr<runtime::Trigger> shutdown, ServerSettings settings) {
  // The awaitable operators need the loop on a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, accept_loop(std::move(acceptor), std::move(table), std::move(shutdown), settings),
                          asio::use_awaitable);
}

asio::awaitable<void> run_modbus_tcp_server(std::shared_ptr<RegisterTable> table,
                                            std::shared_ptr<runtime::Trigger> shutdown, ServerSettings settings) {
  auto listener = bind_modbus_listener(co_await asio::this_coro::executor, settings);
  if (!listener) co_return;
  co_await serve_modbus(std::move(*listener), std::move(table), std::move(shutdown), std::move(settings));
}

}  // namespace vellmor::modbus
