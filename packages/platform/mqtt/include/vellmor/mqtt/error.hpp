#pragma once

#include <cstdint>
#include <string>

namespace vellmor::mqtt {

// Why a connection ended. Every one is final: the event loop reports it once and then only
// reports it again.
enum class ErrorKind : std::uint8_t {
  InvalidOptions,       // the options cannot make a CONNECT packet
  ConnectFailed,        // name resolution or the TCP connection failed
  Refused,              // the broker answered CONNACK with a refusal
  Timeout,              // no CONNACK within the connect time-out, or no PINGRESP in time
  ConnectionLost,       // the broker closed the connection, or reading or writing failed
  Protocol,             // the broker sent something the protocol does not allow
  SubscriptionRefused,  // a SUBACK return code of 0x80
  Closed,               // after our DISCONNECT, or the event loop was dropped
};

// The texts never hold a password or user-info.
struct Error {
  ErrorKind kind = ErrorKind::ConnectionLost;
  std::string message;

  const std::string& to_string() const { return message; }
};

// Why a request could not be queued.
enum class RequestErrorKind : std::uint8_t {
  QueueFull,       // the bounded request queue is full
  Closed,          // the connection is gone, or a DISCONNECT is already queued
  TooLarge,        // the packet would exceed the packet size limit
  Invalid,         // a topic, filter or QoS the client does not send
  NotAwaitingAck,  // the message is not one of this connection that still waits for its ack
};

struct RequestError {
  RequestErrorKind kind = RequestErrorKind::Closed;
  std::string message;

  const std::string& to_string() const { return message; }
};

// The text of a CONNACK return code, e.g. "bad user name or password" for 4.
std::string connack_refusal_text(std::uint8_t return_code);

}  // namespace vellmor::mqtt
