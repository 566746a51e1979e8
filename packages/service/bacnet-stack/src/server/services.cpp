/*
 * Answers Who-Is, ReadProperty, ReadPropertyMultiple and WriteProperty requests from the object
 * registry. Handlers walk the APDU's tagged items by moving a position; both reads then go through
 * encode_property_value, which yields encoded octets or an error, and turn an answer beyond the
 * request's limit into an Abort. Reads leave the registry unchanged. A write to an output has two
 * steps: handle_write_property checks it and works out the effective value, and
 * complete_write_property stores the slot once the command is accepted. When the effective value
 * stays the same, the first step calls the second itself.
 */
#include "vellmor/bacnet_stack/services.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vellmor/bacnet_stack/allow_list.hpp"
#include "vellmor/bacnet_stack/state_file.hpp"
#include "vellmor/log/logger.hpp"
#include "append_octets.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kServicesTarget = "vellmor_bacnet_stack::server";
constexpr std::uint8_t kReadPropertyAnswer = service::kReadProperty;
constexpr std::uint8_t kWritePropertyAnswer = service::kWriteProperty;
// BACnet keeps priority 6 for its minimum on/off time algorithm, so a write at this priority is
// refused.
constexpr std::size_t kReservedPriority = 6;

// The fallback is a function-local static, built on the first call with a zero window and shared
// by the requests that bring no logs of their own.
WriteDenialLogs& write_denials(const RequestContext& request) {
  static WriteDenialLogs every_one(SourceWindows::Duration::zero());
  return request.write_denials != nullptr ? *request.write_denials : every_one;
}

Octets text(std::string_view s) { return encode_application_character_string(s); }

// Each position in `set` must be below `count`, since `out[bit]` is not range-checked. An empty
// set gives `count` clear bits.
Octets bits(std::size_t count, std::initializer_list<std::size_t> set) {
  std::vector<bool> out(count, false);
  for (auto bit : set) out[bit] = true;
  return encode_application_bit_string(out);
}

// Reads one tag at `position` and its content; the position moves past both.
struct Item {
  BacnetTag tag;
  Bytes content;
};
// At the end of the APDU or on an unreadable item the position stays as it was. A caller that
// probes for an optional item must put the position back itself when it finds an item of another
// kind.
std::optional<Item> item_at(Bytes apdu, std::size_t& position) {
  if (position >= apdu.size()) return std::nullopt;
  proto::ByteCursor in(apdu.subspan(position));
  auto item = read_tagged_item(in);
  if (!item) return std::nullopt;
  // The cursor counts from the start of the subspan, so its position is added, not assigned.
  position += in.pos();
  return Item{item->tag, item->content};
}

// Takes the optional itself, so callers need no separate test for a missing item. Opening and
// closing tags carry a context number too and are excluded here: the octet 0x3e opens context 3
// but is no value with tag 3.
bool is_context(const std::optional<Item>& item, std::uint8_t number) {
  return item && item->tag.is_context && !item->tag.is_opening && !item->tag.is_closing && item->tag.tag_number == number;
}

std::uint32_t content_number(const Item& item) { return read_be_unsigned(item.content, item.content.size()); }

// The object a read names. The wildcard Device is this device, and the answer names it by its
// own instance, as its object-identifier does.
std::pair<std::uint16_t, std::uint32_t> read_object(const Item& object, const BacnetServerSettings& settings) {
  // The top 10 bits hold the object type and the low 22 the instance: 0x02000005 gives type 8 and
  // instance 5.
  const std::uint32_t word = content_number(object);
  const auto type = static_cast<std::uint16_t>(word >> 22);
  const std::uint32_t instance = word & 0x3FFFFFU;
  if (type == object_type::kDevice && instance == kWildcardDeviceInstance) return {type, settings.device_id};
  return {type, instance};
}

// One tag octet and four octets of content, the encoded size of an application-tagged object
// identifier.
constexpr std::size_t kObjectIdOctets = 5;

// The object list is the one property here that accepts an index. For the others an index is
// refused before the switch, so an indexed read of an unknown property answers kNotAnArray, not
// kUnknownProperty.
expected<Octets, BacnetError> device_property(std::uint32_t property, std::optional<std::uint32_t> index,
                                              const ObjectRegistry& registry, const BacnetServerSettings& settings,
                                              std::size_t room) {
  if (property == property::kObjectList) {
    const auto list = registry.build_object_list();
    if (!index) {
      // Sizes the list before encoding it, so a long list costs no work when it cannot fit: a room
      // of 1000 octets takes at most 200 objects.
      if (list.size() > room / kObjectIdOctets) return make_unexpected(errors::kAnswerTooLarge);
      Octets out;
      out.reserve(list.size() * kObjectIdOctets);
      for (const auto& [type, instance] : list) append(out, encode_application_object_id(type, instance));
      return out;
    }
    // By BACnet's array convention index 0 asks for the number of elements, and the elements
    // themselves count from 1.
    if (*index == 0) return encode_application_unsigned(static_cast<std::uint32_t>(list.size()));
    if (*index > list.size()) return make_unexpected(errors::kInvalidArrayIndex);
    const auto& entry = list[*index - 1];
    return encode_application_object_id(entry.first, entry.second);
  }
  if (index) return make_unexpected(errors::kNotAnArray);
  switch (property) {
    case 11: return encode_application_unsigned(3000);
    case 12: return text("5.5.2");
    case 28: return text("Vellmor LoRaWAN to BACnet/IP Bridge");
    case 44: return text("5.5.2");
    case 62: return encode_application_unsigned(kMaxApduOctets);
    case 70: return text("Vellmor BACnet Bridge");
    case 73: return encode_application_unsigned(3);
    case 75: return encode_application_object_id(object_type::kDevice, settings.device_id);
    case 77: return text(settings.device_name);
    case 79: return encode_application_enumerated(object_type::kDevice);
    // The set bits are object type numbers and must stay in step with the types that
    // object_property serves: a new type there needs its bit here.
    case 96: return bits(35, {0, 1, 2, 3, 4, 8});
    case 97: return bits(41, {5, 12, 14, 15});
    case 98: return encode_application_unsigned(1);
    case 107: return encode_application_enumerated(3);
    case 112: return encode_application_enumerated(0);
    case 120: return encode_application_unsigned(settings.vendor_id);
    case 121: return text("Quillonworks");
    case 139: return encode_application_unsigned(24);
    case 155: return encode_application_unsigned(1);
    default: return make_unexpected(errors::kUnknownProperty);
  }
}

// The properties every object type shares; nothing when the property is not one of them.
std::optional<Octets> common_property(std::uint32_t property, std::uint16_t type, std::uint32_t instance,
                                      const std::string& name, const std::string& description) {
  switch (property) {
    case 28: return text(description);
    case 36: return encode_application_enumerated(0);
    case 75: return encode_application_object_id(type, instance);
    case 77: return text(name);
    case 79: return encode_application_enumerated(type);
    case 81: return encode_application_boolean_false();
    case 111: return bits(4, {});
    default: return std::nullopt;
  }
}

// Without an index the whole array is encoded; index 0 gives its size, 1 to 16 give one slot, and
// an empty slot reads as Null. Both kinds of output keep their slots as floats, so a binary slot
// is turned back into 0 or 1 at the threshold of 0.5.
expected<Octets, BacnetError> priority_slot(const PriorityArray& array, std::optional<std::uint32_t> index, bool binary) {
  if (!index) return binary ? encode_bo_priority_array(array) : encode_ao_priority_array(array);
  if (*index == 0) return encode_application_unsigned(16);
  if (*index > 16) return make_unexpected(errors::kInvalidArrayIndex);
  const auto& slot = array[*index - 1];
  if (!slot) return encode_application_null();
  return binary ? encode_application_enumerated(*slot >= 0.5F ? 1 : 0) : encode_application_real(*slot);
}

Octets error_answer(const RequestContext& request, std::uint8_t service_choice, BacnetError error) {
  return encode_error_pdu(request.invoke_id, service_choice, error.error_class, error.error_code, request.route);
}

}  // namespace

// Stays silent only when a complete range excludes this device. Both limits are inclusive, so a
// range of 10 to 20 is answered by device 20 and not by device 21. A request with no range, or
// with a low limit and no readable high one, is answered as if it had no limits.
std::optional<Octets> handle_who_is(Bytes apdu, std::uint32_t device_id, std::uint16_t vendor_id) {
  if (apdu.size() > 2) {
    // An unconfirmed request starts with its PDU type and service choice, so the parameters begin
    // at octet 2.
    std::size_t position = 2;
    const auto low = item_at(apdu, position);
    if (is_context(low, 0)) {
      const auto high = item_at(apdu, position);
      if (is_context(high, 1)) {
        const std::uint32_t from = content_number(*low);
        const std::uint32_t to = content_number(*high);
        if (device_id < from || device_id > to) return std::nullopt;
      }
    }
  }
  return encode_i_am(device_id, vendor_id);
}

namespace {

// Looks up the object before the property, so a read of an unknown object reports kUnknownObject
// whatever property it names. `room` matters only to the Device, whose object list can grow long;
// the other values are measured by encode_property_value.
expected<Octets, BacnetError> object_property(std::uint16_t type, std::uint32_t instance, std::uint32_t property,
                                              std::optional<std::uint32_t> index, const ObjectRegistry& registry,
                                              const BacnetServerSettings& settings, std::size_t room) {
  if (type == object_type::kDevice) {
    // read_object has already replaced the wildcard instance by the device's own, so a plain
    // comparison is enough.
    if (instance != settings.device_id) return make_unexpected(errors::kUnknownObject);
    return device_property(property, index, registry, settings, room);
  }
  // Values that are not arrays pass through here, so that a read with an index gets kNotAnArray
  // instead of the value. Priority arrays bypass it, because priority_slot handles the index
  // itself.
  const auto scalar = [&](std::optional<Octets> value) -> expected<Octets, BacnetError> {
    if (!value) return make_unexpected(errors::kUnknownProperty);
    if (index) return make_unexpected(errors::kNotAnArray);
    return std::move(*value);
  };
  switch (type) {
    case object_type::kAnalogInput:
    case object_type::kAnalogValue: {
      // Both analog types hold the same kind of object and answer the same properties; only the
      // map differs. The COV increment can be read on both, while handle_write_property accepts a
      // write of it only on analog inputs.
      const auto& objects = type == object_type::kAnalogInput ? registry.analog_inputs : registry.analog_values;
      const auto found = objects.find(instance);
      if (found == objects.end()) return make_unexpected(errors::kUnknownObject);
      const AnalogObject& o = found->second;
      if (auto common = common_property(property, type, instance, o.name, o.description)) return scalar(common);
      if (property == property::kCovIncrement) return scalar(encode_application_real(o.cov_increment));
      if (property == property::kPresentValue) return scalar(encode_application_real(o.present_value));
      if (property == 117) return scalar(encode_application_enumerated(o.units));
      return make_unexpected(errors::kUnknownProperty);
    }
    case object_type::kAnalogOutput: {
      const auto found = registry.analog_outputs.find(instance);
      if (found == registry.analog_outputs.end()) return make_unexpected(errors::kUnknownObject);
      const AnalogOutputObject& o = found->second;
      if (auto common = common_property(property, type, instance, o.name, o.description)) return scalar(common);
      if (property == property::kPriorityArray) return priority_slot(o.priority_array, index, false);
      if (property == property::kPresentValue) return scalar(encode_application_real(o.present_value));
      if (property == 103) return scalar(encode_application_enumerated(0));
      // The BACnet relinquish default, the value of an output whose slots are all empty. It must
      // agree with the 0.0F that the write path falls back to through value_or.
      if (property == 104) return scalar(encode_application_real(0.0F));
      if (property == 117) return scalar(encode_application_enumerated(o.units));
      return make_unexpected(errors::kUnknownProperty);
    }
    case object_type::kBinaryInput: {
      // The binary inputs served here are the registry's stale flags.
      const auto found = registry.stale_flags.find(instance);
      if (found == registry.stale_flags.end()) return make_unexpected(errors::kUnknownObject);
      const StaleFlagObject& o = found->second;
      if (auto common = common_property(property, type, instance, o.name, o.description)) return scalar(common);
      if (property == 84 || property == 103) return scalar(encode_application_enumerated(0));
      if (property == property::kPresentValue) return scalar(encode_application_enumerated(o.present_value ? 1 : 0));
      return make_unexpected(errors::kUnknownProperty);
    }
    case object_type::kBinaryOutput: {
      const auto found = registry.binary_outputs.find(instance);
      if (found == registry.binary_outputs.end()) return make_unexpected(errors::kUnknownObject);
      const BinaryOutputObject& o = found->second;
      if (auto common = common_property(property, type, instance, o.name, o.description)) return scalar(common);
      if (property == property::kPriorityArray) return priority_slot(o.priority_array, index, true);
      if (property == 84 || property == 103 || property == 104) return scalar(encode_application_enumerated(0));
      if (property == property::kPresentValue) return scalar(encode_application_enumerated(o.present_value ? 1 : 0));
      return make_unexpected(errors::kUnknownProperty);
    }
    default:
      return make_unexpected(errors::kUnknownObject);
  }
}

}  // namespace

// Keeps a value within `room`, the octets the answer can still take. The object list is measured
// before it is encoded, the rest afterwards. Tags and identifiers that the caller puts around the
// value are not counted, so the caller has to measure the finished answer again. Both callers turn
// kAnswerTooLarge into an Abort and do not send it as an error.
expected<Octets, BacnetError> encode_property_value(std::uint16_t type, std::uint32_t instance, std::uint32_t property,
                                                    std::optional<std::uint32_t> index, const ObjectRegistry& registry,
                                                    const BacnetServerSettings& settings, std::size_t room) {
  auto value = object_property(type, instance, property, index, registry, settings, room);
  if (value && value->size() > room) return make_unexpected(errors::kAnswerTooLarge);
  return value;
}

Octets within_answer_limit(const RequestContext& request, Octets answer) {
  // The answer was built here for this request: its APDU follows the header for the request's
  // route, so it needs no reading back.
  const std::size_t header = bvlc_npdu_header_size(request.route);
  // The limit counts the APDU without the header: with a header of 10 octets and a limit of 50, an
  // answer of 60 passes and one of 61 becomes an Abort. The first test also keeps the unsigned
  // subtraction from wrapping.
  if (answer.size() > header && answer.size() - header <= request.answer_limit) return answer;
  return encode_abort(request.invoke_id, request.route);
}

Octets handle_read_property(const RequestContext& request) {
  // A confirmed request starts with four octets: PDU type, size limits, invoke id and service
  // choice. On a shorter APDU item_at finds nothing, and the request ends in an error answer.
  std::size_t position = 4;
  const auto object = item_at(request.apdu, position);
  if (!is_context(object, 0) || object->content.size() != 4) {
    return error_answer(request, kReadPropertyAnswer, errors::kUnknownObject);
  }
  const auto [type, instance] = read_object(*object, request.settings);
  const auto property = item_at(request.apdu, position);
  if (!is_context(property, 1)) return error_answer(request, kReadPropertyAnswer, errors::kUnknownProperty);
  const std::uint32_t property_id = content_number(*property);
  std::optional<std::uint32_t> index;
  if (position < request.apdu.size()) {
    const auto next = item_at(request.apdu, position);
    // The index is optional: an item other than context 2 is passed over, and the property is read
    // without an index.
    if (is_context(next, 2)) index = content_number(*next);
  }
  auto value = encode_property_value(type, instance, property_id, index, request.registry, request.settings,
                                     request.answer_limit);
  if (!value && value.error() == errors::kAnswerTooLarge) return encode_abort(request.invoke_id, request.route);
  if (!value) return error_answer(request, kReadPropertyAnswer, value.error());
  // So far only the value was measured. The ack adds the object, the property and perhaps an index
  // around it, so the whole is checked once more.
  return within_answer_limit(
      request, encode_read_property_ack(request.invoke_id, type, instance, property_id, index, *value, request.route));
}

// Builds the answer in place behind its header, one block per object. A property that cannot be
// read puts its error among the results and the reading goes on, whereas an answer beyond the
// limit gives up everything for a single Abort. An object specification that does not parse ends
// the walk, and the results gathered until then are sent.
Octets handle_read_property_multiple(const RequestContext& request) {
  Octets out = encode_bvlc_npdu_header(bvlc::kOriginalUnicastNpdu, request.route);
  const std::size_t apdu_start = out.size();
  // 0x30 marks a complex ack that is not segmented.
  out.insert(out.end(), {0x30, request.invoke_id, service::kReadPropertyMultiple});
  // Checked as the answer grows, so that it passes the limit by one result at most before it
  // becomes an Abort: a short request can ask for far more than any datagram holds.
  const auto used = [&] { return out.size() - apdu_start; };
  // Gives 0 once the limit is passed, where the plain unsigned subtraction would wrap to a huge
  // room.
  const auto room = [&] { return used() < request.answer_limit ? request.answer_limit - used() : 0; };
  const auto too_large = [&] { return encode_abort(request.invoke_id, request.route); };
  const Bytes apdu = request.apdu;
  std::size_t position = 4;
  while (position < apdu.size()) {
    const auto object = item_at(apdu, position);
    if (!is_context(object, 0) || object->content.size() != 4) break;
    const auto [type, instance] = read_object(*object, request.settings);
    const auto open = item_at(apdu, position);
    if (!open || !open->tag.is_opening || open->tag.tag_number != 1) break;
    append(out, encode_context_object_id(0, type, instance));
    // The high digit of such an octet is the context number, and the low digit is e to open and f
    // to close. 0x1e and 0x1f enclose an object's results, 0x4e and 0x4f a value, 0x5e and 0x5f an
    // error.
    out.push_back(0x1e);
    if (used() > request.answer_limit) return too_large();
    while (true) {
      const std::size_t before = position;
      const auto next = item_at(apdu, position);
      if (next && next->tag.is_closing && next->tag.tag_number == 1) break;
      if (!is_context(next, 0)) {
        // An item that is neither the closing tag nor a property reference ends this object's
        // list. Going back lets the outer loop try the item as the start of the next object; if it
        // is not one, that loop stops, so the walk cannot hang here.
        position = before;
        break;
      }
      const std::uint32_t property_id = content_number(*next);
      std::optional<std::uint32_t> index;
      // The item after a property is its index only when it is a context value 1. The closing tag
      // of the list has the number 1 as well, but is_context refuses it, and the position goes
      // back so that the top of the loop can see it.
      const std::size_t at_index = position;
      const auto maybe_index = item_at(apdu, position);
      if (is_context(maybe_index, 1)) {
        index = content_number(*maybe_index);
      } else {
        position = at_index;
      }
      append(out, encode_context_unsigned(2, property_id));
      if (index) append(out, encode_context_unsigned(3, *index));
      // room() is asked only after the property and index have been appended, so it already
      // accounts for them.
      auto value = encode_property_value(type, instance, property_id, index, request.registry, request.settings, room());
      if (!value && value.error() == errors::kAnswerTooLarge) return too_large();
      if (value) {
        out.push_back(0x4e);
        append(out, *value);
        out.push_back(0x4f);
      } else {
        out.push_back(0x5e);
        append(out, encode_application_enumerated(value.error().error_class));
        append(out, encode_application_enumerated(value.error().error_code));
        out.push_back(0x5f);
      }
      // Counts the enclosing tags and the error results too, which the check on the value's room
      // does not cover.
      if (used() > request.answer_limit) return too_large();
    }
    out.push_back(0x1f);
    if (used() > request.answer_limit) return too_large();
  }
  // The header was written before the length was known, so the length is filled in last.
  patch_bvlc_length(out);
  return out;
}

// Decodes the first item of the value. Early returns leave the kind Malformed, which
// handle_write_property answers with kUnknownProperty. A well-formed value of a type not handled
// here comes back as Unsupported instead, which leads to kInvalidDataType where a writable
// property is addressed.
WriteValue decode_write_value(Bytes value) {
  WriteValue out;
  proto::ByteCursor in(value);
  auto item = read_tagged_item(in);
  if (!item || item->tag.is_context || item->tag.is_opening || item->tag.is_closing) return out;  // Malformed
  const auto& tag = item->tag;
  switch (tag.tag_number) {
    case kTagNull:
      out.kind = tag.length_value == 0 ? WriteValue::Kind::Null : WriteValue::Kind::Unsupported;
      return out;
    case kTagBoolean:
      out.kind = WriteValue::Kind::Boolean;
      // An application-tagged Boolean has no content octets; its value sits in the length field of
      // the tag.
      out.boolean = tag.length_value != 0;
      return out;
    case kTagUnsigned:
    case kTagEnumerated:
      // The two kinds share a number format but must stay apart, because an analog output takes
      // Unsigned 40 as a level of 40 and Enumerated 40 as fully on, 100.
      out.kind = tag.tag_number == kTagUnsigned ? WriteValue::Kind::Unsigned : WriteValue::Kind::Enumerated;
      out.number = read_be_unsigned(item->content, item->content.size());
      return out;
    case kTagReal:
      if (item->content.size() != 4) return out;
      out.kind = WriteValue::Kind::Real;
      // Takes the four big-endian octets as the bits of an IEEE 754 float: 0x42480000 gives 50.0.
      out.real = std::bit_cast<float>(read_be_unsigned(item->content, 4));
      return out;
    default:
      out.kind = WriteValue::Kind::Unsupported;
      return out;
  }
}

// Expects the position just past the closing tag of the value. No priority gives nullopt, which
// the caller reads as 16. One with an unusable length gives a number far outside 1 to 16 instead,
// so that it is refused and not mistaken for an absent one.
std::optional<std::uint32_t> decode_write_priority(Bytes apdu, std::size_t position) {
  const auto item = item_at(apdu, position);
  if (!is_context(item, 4)) return std::nullopt;
  if (item->content.empty() || item->content.size() > 4) return 0xFFFFFFFFU;
  return content_number(*item);
}

WriteDenialLogs::WriteDenialLogs(SourceWindows::Duration window)
    : source_not_allowed(log::Level::Warn, kServicesTarget, "BACnet WriteProperty denied: source not in allowed_sources",
                         window),
      no_command_sink(log::Level::Warn, kServicesTarget, "BACnet WriteProperty denied: no Kyz command sink configured",
                      window) {}

// Flushes each kind of denial with the caller's time; a log added to the constructor has to be
// added here too.
void WriteDenialLogs::flush(MonotonicTime now) {
  source_not_allowed.flush(now);
  no_command_sink.flush(now);
}

// Tells which object a WriteProperty names without looking at sender, property or value. It must
// read the identifier just as handle_write_property does. Neither of them replaces the wildcard
// Device instance, unlike read_object.
std::optional<std::pair<std::uint16_t, std::uint32_t>> write_property_object(Bytes apdu) {
  std::size_t position = 4;
  const auto object = item_at(apdu, position);
  if (!is_context(object, 0) || object->content.size() != 4) return std::nullopt;
  const std::uint32_t word = content_number(*object);
  return std::pair{static_cast<std::uint16_t>(word >> 22), word & 0x3FFFFFU};
}

// Each path returns either a finished answer or a PendingWrite, not both. With a PendingWrite the
// registry is still unchanged: the caller must have the command carried out and hand its outcome
// to complete_write_property, which stores the slot and builds the answer.
WriteStep handle_write_property(const RequestContext& request) {
  const auto fail = [&](BacnetError error) { return WriteStep{error_answer(request, kWritePropertyAnswer, error), {}}; };
  ObjectRegistry& registry = request.registry;
  // Comes before any parsing, so a denied source gets the same error whatever object it names. It
  // covers writes of the COV increment as well as those to outputs.
  if (!write_allowed(request.settings.allowed_sources, request.source.address, registry.has_writable_outputs())) {
    write_denials(request).source_not_allowed.log(request.source.address, request.now,
                                                  {{"peer", request.source.address.to_string()}});
    return fail(errors::kWriteAccessDenied);
  }
  const Bytes apdu = request.apdu;
  std::size_t position = 4;
  const auto object = item_at(apdu, position);
  if (!is_context(object, 0) || object->content.size() != 4) return fail(errors::kUnknownObject);
  const std::uint32_t word = content_number(*object);
  const auto type = static_cast<std::uint16_t>(word >> 22);
  const std::uint32_t instance = word & 0x3FFFFFU;
  const auto property = item_at(apdu, position);
  if (!is_context(property, 1)) return fail(errors::kUnknownProperty);
  const std::uint32_t property_id = content_number(*property);

  std::size_t at = position;
  auto next = item_at(apdu, at);
  if (is_context(next, 2)) return fail(errors::kUnknownProperty);  // no element of an array is writable
  if (!next || !next->tag.is_opening || next->tag.tag_number != 3) return fail(errors::kUnknownProperty);
  const std::size_t value_start = at;
  std::size_t value_end = 0;
  // Looks for the closing tag 3 that matches the opening one. Nested constructed data raises the
  // depth, so in 3e 3e 3f 3f the value ends at the second 3f. Going item by item also keeps an
  // octet 0x3f inside some content from being taken for a tag. Each pass moves forward or fails,
  // so the loop ends.
  for (int depth = 0;;) {
    const std::size_t before = at;
    const auto tag = item_at(apdu, at);
    if (!tag) return fail(errors::kUnknownProperty);
    if (tag->tag.is_opening) ++depth;
    if (tag->tag.is_closing) {
      if (depth == 0 && tag->tag.tag_number == 3) {
        // The value stops where the closing tag begins, while `at` is already past that tag, where
        // the priority may follow.
        value_end = before;
        break;
      }
      --depth;
    }
  }
  const WriteValue value = decode_write_value(apdu.subspan(value_start, value_end - value_start));
  if (value.kind == WriteValue::Kind::Malformed) return fail(errors::kUnknownProperty);
  const auto priority = decode_write_priority(apdu, at);

  // Takes effect directly in the registry: this path uses no priority, sends no command and saves
  // no state.
  if (property_id == property::kCovIncrement) {
    if (type != object_type::kAnalogInput) return fail(errors::kWriteAccessDenied);
    auto found = registry.analog_inputs.find(instance);
    if (found == registry.analog_inputs.end()) return fail(errors::kUnknownObject);
    if (value.kind != WriteValue::Kind::Real) return fail(errors::kInvalidDataType);
    // Zero is accepted; negative numbers, infinities and NaN are not.
    if (!std::isfinite(value.real) || value.real < 0.0F) return fail(errors::kValueOutOfRange);
    found->second.cov_increment = value.real;
    return WriteStep{encode_simple_ack(request.invoke_id, request.route), {}};
  }
  if (property_id != property::kPresentValue) return fail(errors::kWriteAccessDenied);
  if (type != object_type::kBinaryOutput && type != object_type::kAnalogOutput) return fail(errors::kWriteAccessDenied);
  const bool binary = type == object_type::kBinaryOutput;

  // Reduces both kinds of output to the same few values, so the steps below can treat them alike.
  // `array` points into the registry and is only read from here.
  const PriorityArray* array = nullptr;
  std::string kyz_device_id;
  std::uint8_t channel = 0;
  bool writable = false;
  if (binary) {
    const auto found = registry.binary_outputs.find(instance);
    if (found == registry.binary_outputs.end()) return fail(errors::kUnknownObject);
    array = &found->second.priority_array;
    kyz_device_id = found->second.kyz_device_id;
    channel = found->second.channel;
    writable = found->second.writable;
  } else {
    const auto found = registry.analog_outputs.find(instance);
    if (found == registry.analog_outputs.end()) return fail(errors::kUnknownObject);
    array = &found->second.priority_array;
    kyz_device_id = found->second.kyz_device_id;
    channel = found->second.channel;
    writable = found->second.writable;
  }
  // An output needs both the writable flag and a controller id, since the command is addressed by
  // that id.
  if (!writable || kyz_device_id.empty()) return fail(errors::kWriteAccessDenied);
  // A write without a priority goes to 16, the lowest.
  const std::uint32_t p = priority.value_or(16);
  if (p < 1 || p > 16) return fail(errors::kValueOutOfRange);
  if (p == kReservedPriority) return fail(errors::kWriteAccessDenied);

  // Stays empty for Null, which releases the slot and leaves the output to the remaining
  // priorities.
  std::optional<float> slot;
  switch (value.kind) {
    case WriteValue::Kind::Null:
      break;
    case WriteValue::Kind::Real:
      if (!std::isfinite(value.real)) return fail(errors::kValueOutOfRange);
      slot = binary ? (value.real >= 0.5F ? 1.0F : 0.0F) : value.real;
      break;
    case WriteValue::Kind::Unsigned:
      slot = binary ? (value.number != 0 ? 1.0F : 0.0F) : static_cast<float>(value.number);
      break;
    case WriteValue::Kind::Enumerated:
      // For an analog output, on means the top of its 0 to 100 range: Enumerated 1 becomes 100,
      // while Unsigned 1 above stays 1.
      slot = value.number != 0 ? (binary ? 1.0F : 100.0F) : 0.0F;
      break;
    case WriteValue::Kind::Boolean:
      slot = value.boolean ? (binary ? 1.0F : 100.0F) : 0.0F;
      break;
    default:
      return fail(errors::kInvalidDataType);
  }
  // Levels out of range are limited, not refused: 250 is stored as 100 and -5 as 0. NaN would pass
  // through the clamp, so it has to be refused earlier, in the Real case.
  if (slot && !binary) slot = std::clamp(*slot, 0.0F, 100.0F);

  // Tries the write on a copy, because the registry may change only after the command is accepted.
  PriorityArray after = *array;
  after[p - 1] = slot;
  // The filled slot with the lowest number wins. With 80 at priority 8 and 30 at 16, writing 50 at
  // 16 leaves the effective value at 80 and needs no command; a Null at 8 instead brings it down
  // to 30 and needs one.
  const float old_value = effective_value(*array).value_or(0.0F);
  const float new_value = effective_value(after).value_or(0.0F);
  // Only a change of the output's effective state reaches the controller.
  const bool command_needed = binary ? (old_value >= 0.5F) != (new_value >= 0.5F)
                                     : std::fabs(old_value - new_value) > 1.1920929e-7F;
  // Asked even when no command is needed, so without a sink a write that would change nothing is
  // refused as well. Invalid writes have got their more precise errors by now.
  if (!request.settings.command_sink) {
    write_denials(request).no_command_sink.log(request.source.address, request.now,
                                               {{"object_type", type}, {"instance", instance}});
    return fail(errors::kOptionalFunctionalityNotSupported);
  }
  // Priorities count from 1 and slots from 0, so priority 16 is slot 15.
  PendingWrite write{type, instance, p - 1, slot, {}};
  // The slot must be stored even though the output does not move, since it counts once a higher
  // priority is released. An outcome made up as accepted lets this case share the normal storing
  // path.
  if (!command_needed) {
    return WriteStep{complete_write_property(request, write, CommandOutcome{true, {}}), {}};
  }
  // The command carries the effective value, not the written one: a Null at priority 8 can send
  // the level held at 16.
  WritePropertyCommand& command = write.command;
  command.kyz_device_id = kyz_device_id;
  command.channel = channel;
  command.instance = instance;
  command.object_type = type;
  if (binary) {
    const bool active = new_value >= 0.5F;
    command.kind = active ? OutputCommandKind::On : OutputCommandKind::Off;
    command.value = active ? 1.0F : 0.0F;
  } else {
    command.kind = OutputCommandKind::Level;
    command.level = new_value;
    command.value = new_value;
  }
  return WriteStep{std::nullopt, std::move(write)};
}

// Runs once the outcome of the command is known; if it was not accepted, the registry stays as it
// is. The object is looked up again by its instance. If it is not found, nothing is stored, and
// the accepted write is still acknowledged.
Octets complete_write_property(const RequestContext& request, const PendingWrite& write, const CommandOutcome& outcome) {
  if (!outcome.accepted) return error_answer(request, kWritePropertyAnswer, errors::kOptionalFunctionalityNotSupported);
  ObjectRegistry& registry = request.registry;
  bool changed = false;
  if (write.object_type == object_type::kBinaryOutput) {
    const auto found = registry.binary_outputs.find(write.instance);
    if (found != registry.binary_outputs.end()) {
      // Sets the one slot in the array as it is now, not in the copy made during checking, so
      // changes to other slots in the meantime are kept. The present value is then worked out from
      // the current array for the same reason.
      found->second.priority_array[write.slot] = write.slot_value;
      found->second.present_value = effective_value(found->second.priority_array).value_or(0.0F) >= 0.5F;
      changed = set_priority_array(registry.bo_priority_arrays, found->second.name, found->second.priority_array);
    }
  } else {
    const auto found = registry.analog_outputs.find(write.instance);
    if (found != registry.analog_outputs.end()) {
      found->second.priority_array[write.slot] = write.slot_value;
      found->second.present_value = effective_value(found->second.priority_array).value_or(0.0F);
      changed = set_priority_array(registry.ao_priority_arrays, found->second.name, found->second.priority_array);
    }
  }
  // State is saved only when set_priority_array reports a change, and the dirty flag is set before
  // the save.
  if (changed) {
    registry.dirty = true;
    save_persisted_state(registry);
  }
  return encode_simple_ack(request.invoke_id, request.route);
}

}  // namespace vellmor::bacnet
