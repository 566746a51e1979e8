#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vellmor/expected.hpp"

namespace vellmor::lora {

// Why one MQTT message was not settled, and whether a later delivery can settle it.
struct IngestError {
  enum class Kind : std::uint8_t {
    Permanent,  // can never be stored: acknowledge and drop it
    Transient,  // may be stored later: leave it unacknowledged for redelivery
  };
  Kind kind = Kind::Permanent;
  std::string text;

  static IngestError permanent(std::string text) { return {Kind::Permanent, std::move(text)}; }
  static IngestError transient(std::string text) { return {Kind::Transient, std::move(text)}; }

  bool is_permanent() const { return kind == Kind::Permanent; }
  const std::string& to_string() const { return text; }

  friend bool operator==(const IngestError&, const IngestError&) = default;
};

// The handler's answer for one message: a value means Ok (stored, or not meant to be stored).
using IngestOutcome = expected<void, IngestError>;

}  // namespace vellmor::lora
