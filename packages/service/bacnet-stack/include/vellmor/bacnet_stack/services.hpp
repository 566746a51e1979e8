#pragma once

// Who-Is, ReadProperty, ReadPropertyMultiple and WriteProperty: the answers the server sends,
// from the registry. The server holds the registry lock around each call here and never while
// a write waits for the command worker (handle_write_property, then complete_write_property).

#include <cstdint>
#include <optional>
#include <utility>

#include "vellmor/bacnet_stack/apdu.hpp"
#include "vellmor/bacnet_stack/log_summary.hpp"
#include "vellmor/bacnet_stack/registry.hpp"
#include "vellmor/bacnet_stack/server_settings.hpp"

namespace vellmor::bacnet {

namespace property {
inline constexpr std::uint32_t kCovIncrement = 22;
inline constexpr std::uint32_t kObjectList = 76;
inline constexpr std::uint32_t kPresentValue = 85;
inline constexpr std::uint32_t kPriorityArray = 87;
}  // namespace property

// The Device instance a client uses before it knows ours (ReadProperty, ReadPropertyMultiple):
// it names this device.
inline constexpr std::uint32_t kWildcardDeviceInstance = 4194303;

// (error class, error code) of an Error answer.
struct BacnetError {
  std::uint32_t error_class = 0;
  std::uint32_t error_code = 0;

  friend bool operator==(const BacnetError&, const BacnetError&) = default;
};

namespace errors {
inline constexpr BacnetError kUnknownObject{1, 31};
inline constexpr BacnetError kUnknownProperty{2, 32};
inline constexpr BacnetError kInvalidArrayIndex{2, 42};
inline constexpr BacnetError kNotAnArray{2, 50};
inline constexpr BacnetError kWriteAccessDenied{2, 40};
inline constexpr BacnetError kInvalidDataType{2, 9};
inline constexpr BacnetError kValueOutOfRange{2, 37};
inline constexpr BacnetError kOptionalFunctionalityNotSupported{5, 45};
// Never sent as an Error: a value that does not fit in the answer makes the answer an Abort.
inline constexpr BacnetError kAnswerTooLarge{0xFFFFFFFFU, 0xFFFFFFFFU};
}  // namespace errors

// The I-Am, or nothing when a Who-Is range leaves the device out.
std::optional<Octets> handle_who_is(Bytes apdu, std::uint32_t device_id, std::uint16_t vendor_id);

// The application-tagged value of one property, in at most `room` octets (kAnswerTooLarge
// otherwise; a long list is not built past the room).
expected<Octets, BacnetError> encode_property_value(std::uint16_t object_type, std::uint32_t instance,
                                                    std::uint32_t property, std::optional<std::uint32_t> array_index,
                                                    const ObjectRegistry& registry, const BacnetServerSettings& settings,
                                                    std::size_t room);

// The answer datagram, or an Abort (segmentation-not-supported) when its APDU passes the
// request's answer limit.
Octets within_answer_limit(const RequestContext& request, Octets answer);

Octets handle_read_property(const RequestContext& request);
Octets handle_read_property_multiple(const RequestContext& request);

struct WriteValue {
  enum class Kind : std::uint8_t { Null, Real, Unsigned, Enumerated, Boolean, Unsupported, Malformed };
  Kind kind = Kind::Malformed;
  float real = 0.0F;
  std::uint32_t number = 0;
  bool boolean = false;
};

// The first tag of the value octets.
WriteValue decode_write_value(Bytes value);
// Context tag 4 at `position`: its content (4294967295 for a length of 0 or above 4), or nothing.
std::optional<std::uint32_t> decode_write_priority(Bytes apdu, std::size_t position);

// The (object type, instance) a WriteProperty names in its first item, if it names one.
std::optional<std::pair<std::uint16_t, std::uint32_t>> write_property_object(Bytes apdu);

// A write on an output that must reach the controller before the registry changes.
struct PendingWrite {
  std::uint16_t object_type = 0;
  std::uint32_t instance = 0;
  std::size_t slot = 0;             // priority - 1
  std::optional<float> slot_value;  // none: relinquish
  WritePropertyCommand command;     // reply left for the server to fill
};

// Either the answer, or a command to hand to the worker first.
struct WriteStep {
  std::optional<Octets> answer;
  std::optional<PendingWrite> pending;
};

// Denied writes in the log, once per source and window; a window of zero writes every one.
struct WriteDenialLogs {
  explicit WriteDenialLogs(SourceWindows::Duration window = kLogSummaryWindow);
  LogSummary source_not_allowed;
  LogSummary no_command_sink;

  void flush(MonotonicTime now);
};

// Checks a WriteProperty (the allow-list first) and applies what needs no command.
WriteStep handle_write_property(const RequestContext& request);

// After the worker's verdict: applies an accepted write (saving the state when the persisted
// arrays changed) and answers. A refusal is the caller's to log: it knows why.
Octets complete_write_property(const RequestContext& request, const PendingWrite& write, const CommandOutcome& outcome);

}  // namespace vellmor::bacnet
