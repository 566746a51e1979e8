#pragma once

// A serial port held for exclusive use, with blocking reads and writes bounded by a time-out.
// Asio stays behind the layer: this header names none of its types.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vellmor/expected.hpp"

namespace vellmor::serial {

struct SerialError {
  // The system's text ("Device or resource busy"), or "timed out" for a wait that ran out.
  std::string message;
  bool timed_out = false;

  const std::string& to_string() const { return message; }
};

struct PortSettings {
  std::uint32_t baud_rate = 115200;
  // Of every write, flush and read wait until changed.
  std::chrono::milliseconds timeout{2'000};
};

// 8 data bits, no parity, one stop bit, no flow control; DTR is left as it is. Opened with
// TIOCEXCL and an flock of the descriptor, since TIOCEXCL alone does not stop root: a second
// open of the same port, from this process or another, fails while this one is open.
class SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  static expected<SerialPort, SerialError> open(const std::string& path, const PortSettings& settings);

  SerialPort(SerialPort&&) noexcept;
  SerialPort& operator=(SerialPort&&) noexcept;
  ~SerialPort();

  std::chrono::milliseconds timeout() const;
  void set_timeout(std::chrono::milliseconds timeout);

  // Drops what the adapter has received and not yet been read.
  expected<void, SerialError> discard_input();
  // All of the bytes, within the time-out.
  expected<void, SerialError> write_all(std::span<const std::uint8_t> bytes);
  // Waits until the bytes written have left the port.
  expected<void, SerialError> flush();
  // The next received byte, waiting until `deadline` at most.
  expected<std::uint8_t, SerialError> read_byte(Clock::time_point deadline);

  void close();
  bool is_open() const;

 private:
  struct State;
  explicit SerialPort(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vellmor::serial
