/*
 * Opens a serial port for one holder and gives blocking calls on top of Asio's asynchronous ones.
 * Each object has its own io_context, which no background thread runs: write_all and read_byte
 * start an operation and then drive the context through State::run_until until it completes or its
 * time is up. Reads fetch up to a buffer at once and hand it out byte by byte, so discard_input
 * and close must reset that buffer along with the port. There is no lock, so calls on one port
 * must not overlap.
 */
#include "vellmor/serial/serial_port.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>

namespace vellmor::serial {
namespace {

namespace asio = boost::asio;

SerialError system_error(int code) { return SerialError{std::strerror(code), false}; }
SerialError asio_error(const boost::system::error_code& code) { return SerialError{code.message(), false}; }
// The only maker that sets the flag, by which callers tell a wait that ran out from a failed port.
SerialError timed_out() { return SerialError{"timed out", true}; }

}  // namespace

// `io` is declared before `port` because the port is built on it and must be destroyed first.
struct SerialPort::State {
  asio::io_context io;
  asio::serial_port port{io};
  std::chrono::milliseconds timeout;
  // Bytes received by the last read and not yet handed out.
  std::array<std::uint8_t, 256> buffer{};
  // Unread bytes are buffer[begin] up to but not including buffer[end]; equal indexes mean none
  // are left.
  std::size_t begin = 0;
  std::size_t end = 0;

  explicit State(std::chrono::milliseconds t) : timeout(t) {}

  // Runs the started operation until it completes or `deadline` passes; a late operation is
  // cancelled and its handler drained, so nothing of it remains in the context.
  bool run_until(Clock::time_point deadline, const bool& done) {
    // A context that ran out of work stays stopped, and without the restart the next operation
    // would return at once without running.
    io.restart();
    // One handler may not be enough, since a long write takes several steps; `done` is a reference
    // so that the loop sees the final handler set it.
    while (!done && io.run_one_until(deadline) > 0) {
    }
    if (done) return true;
    boost::system::error_code ignored;
    port.cancel(ignored);
    io.restart();
    // The handlers refer to local variables of the calling method, so they must have run before it
    // returns.
    while (!done && io.run_one() > 0) {
    }
    return false;
  }
};

SerialPort::SerialPort(std::unique_ptr<State> state) : state_(std::move(state)) {}
SerialPort::SerialPort(SerialPort&&) noexcept = default;
SerialPort& SerialPort::operator=(SerialPort&&) noexcept = default;
// A moved-from port has no state, which close() accepts.
SerialPort::~SerialPort() { close(); }

expected<SerialPort, SerialError> SerialPort::open(const std::string& path, const PortSettings& settings) {
  auto state = std::make_unique<State>(settings.timeout);
  boost::system::error_code error;
  state->port.open(path, error);
  if (error) return make_unexpected(asio_error(error));
  const int fd = state->port.native_handle();
  if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because closing the port may overwrite errno.
    const int code = errno;
    state->port.close(error);
    return make_unexpected(system_error(code));
  }
  using Port = asio::serial_port;
  // Each option is tried only if the one before succeeded, so `error` keeps the first failure.
  state->port.set_option(Port::baud_rate(settings.baud_rate), error);
  if (!error) state->port.set_option(Port::character_size(8), error);
  if (!error) state->port.set_option(Port::parity(Port::parity::none), error);
  if (!error) state->port.set_option(Port::stop_bits(Port::stop_bits::one), error);
  if (!error) state->port.set_option(Port::flow_control(Port::flow_control::none), error);
  if (error) {
    // A separate code, so that closing does not replace the error being reported.
    boost::system::error_code ignored;
    state->port.close(ignored);
    return make_unexpected(asio_error(error));
  }
  return SerialPort(std::move(state));
}

// Both work on a closed port, since close() keeps the state, but not on a moved-from one.
std::chrono::milliseconds SerialPort::timeout() const { return state_->timeout; }
void SerialPort::set_timeout(std::chrono::milliseconds timeout) { state_->timeout = timeout; }

expected<void, SerialError> SerialPort::discard_input() {
  if (!is_open()) return make_unexpected(system_error(EBADF));
  // Input waits in two places, our buffer and the system's queue; clearing just one would let old
  // bytes through.
  state_->begin = state_->end = 0;
  if (::tcflush(state_->port.native_handle(), TCIFLUSH) != 0) return make_unexpected(system_error(errno));
  return {};
}

expected<void, SerialError> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  if (!is_open()) return make_unexpected(system_error(EBADF));
  bool done = false;
  boost::system::error_code result;
  // Asio does not copy the bytes, so they must stay valid until the handler has run, which
  // run_until ensures before returning. After a time-out some of them may already have been sent.
  asio::async_write(state_->port, asio::buffer(bytes.data(), bytes.size()),
                    [&](const boost::system::error_code& e, std::size_t) {
                      result = e;
                      done = true;
                    });
  if (!state_->run_until(Clock::now() + state_->timeout, done)) return make_unexpected(timed_out());
  if (result) return make_unexpected(asio_error(result));
  return {};
}

expected<void, SerialError> SerialPort::flush() {
  if (!is_open()) return make_unexpected(system_error(EBADF));
  if (::tcdrain(state_->port.native_handle()) != 0) return make_unexpected(system_error(errno));
  return {};
}

expected<std::uint8_t, SerialError> SerialPort::read_byte(Clock::time_point deadline) {
  // Buffered bytes are served without waiting, even past the deadline. After a read of 5 bytes,
  // that call returns the first and the next four calls return the others from here.
  if (state_->begin < state_->end) return state_->buffer[state_->begin++];
  if (!is_open()) return make_unexpected(system_error(EBADF));
  bool done = false;
  boost::system::error_code result;
  std::size_t received = 0;
  state_->port.async_read_some(asio::buffer(state_->buffer), [&](const boost::system::error_code& e, std::size_t n) {
    result = e;
    received = n;
    done = true;
  });
  const bool finished = state_->run_until(deadline, done);
  // A read that completed while it was being cancelled still delivered its bytes.
  if (received > 0) {
    state_->begin = 1;
    state_->end = received;
    return state_->buffer[0];
  }
  // With no byte received, a cancelled read is a time-out to the caller, not a port failure.
  if (!finished || result == asio::error::operation_aborted) return make_unexpected(timed_out());
  if (result) return make_unexpected(asio_error(result));
  // The read ended with neither an error nor a byte, so there is nothing to return and it is
  // reported as an I/O error.
  return make_unexpected(system_error(EIO));
}

void SerialPort::close() {
  // Makes a second close harmless, such as the destructor's after an explicit one.
  if (!state_ || !state_->port.is_open()) return;
  // The flag outlives this descriptor on some drivers; the next opener must not meet it.
  ::ioctl(state_->port.native_handle(), TIOCNXCL);
  boost::system::error_code ignored;
  state_->port.close(ignored);
  // Without this read_byte would go on serving old bytes, as it looks at the buffer before
  // checking that the port is open.
  state_->begin = state_->end = 0;
}

bool SerialPort::is_open() const { return state_ && state_->port.is_open(); }

}  // namespace vellmor::serial
