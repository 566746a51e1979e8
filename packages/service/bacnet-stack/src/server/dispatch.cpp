/*
 * Turns one received datagram into the datagrams to send and the work left over, without touching
 * a socket. dispatch_datagram handles BBMD traffic and passes NPDUs to handle_npdu, which answers
 * by service and fills a Dispatched. A write can end answered, pending on a command, or waiting
 * behind a busy output; the server later calls finish_pending_write or resume_write with what was
 * kept. It holds the registry mutex for these calls, and asks RateLimiter about the source before
 * dispatching.
 */
#include "vellmor/bacnet_stack/dispatch.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "vellmor/log/logger.hpp"

namespace vellmor::bacnet {
namespace {

constexpr std::string_view kDispatchTarget = "vellmor_bacnet_stack::server";
// Bits 3 and 2 of the first APDU byte: a segmented request, and more segments to follow. 0x08 or
// 0x0c there gets an Abort, 0x00 goes on.
constexpr std::uint8_t kSegmentedOrMore = 0x0c;

// One write on a busy output waits; any other is handled.
void write_property(ServerState& state, const RequestContext& request, Dispatched& out) {
  const auto object = write_property_object(request.apdu);
  if (object && state.busy_outputs != nullptr && state.busy_outputs->count(*object) != 0) {
    // The APDU is copied because the request only views the datagram's buffer, which is reused
    // before the write is resumed.
    out.waiting = WaitingWrite{Octets(request.apdu.begin(), request.apdu.end()), request.source, request.route,
                               request.invoke_id, *object};
    return;
  }
  auto step = handle_write_property(request);
  if (step.pending) {
    out.pending = PendingAnswer{std::move(*step.pending), request.source, request.route, request.invoke_id};
    return;
  }
  if (step.answer) {
    out.sends.push_back(Outgoing{request.source, std::move(*step.answer)});
    out.answered = true;
    // An answered write may have changed a value, so COV is checked at once. A pending write
    // leaves this false: the server checks after the command's outcome.
    out.cov_due = true;
  }
}

void handle_npdu(ServerState& state, Bytes datagram, const UdpSource& source, MonotonicTime now, Dispatched& out) {
  auto npdu = parse_bvlc_npdu(datagram);
  if (!npdu) return;
  // A forwarded request is answered at its originator, not at the BBMD that forwarded it.
  UdpSource reply_to = source;
  if (npdu->originator) {
    reply_to = UdpSource{IpAddress::v4(npdu->originator->ip[0], npdu->originator->ip[1], npdu->originator->ip[2],
                                       npdu->originator->ip[3]),
                         npdu->originator->port};
  }
  const Bytes apdu = npdu->apdu;
  // The PDU type is the high nibble: a first byte of 0x10 gives 1, an unconfirmed request. The low
  // nibble holds flags.
  const std::uint8_t type = apdu[0] >> 4;
  if (type == static_cast<std::uint8_t>(PduType::UnconfirmedRequest)) {
    if (apdu.size() < 2 || apdu[1] != service::kWhoIs) return;
    auto i_am = handle_who_is(apdu, state.settings.device_id, state.settings.vendor_id);
    if (!i_am) return;
    out.sends.push_back(Outgoing{state.broadcast, *i_am});
    out.answered = true;
    // Foreign devices and peer subnets see neither our broadcast nor the Who-Is: relay both (a
    // Who-Is that came forwarded has been relayed already).
    if (!npdu->originator) {
      // The first 4 bytes are the BVLC header. The relay gets the NPDU behind it, with the asker
      // as its source.
      for (auto& relay : bbmd_relay(state.bbmd, reply_to, datagram.subspan(4), now)) out.sends.push_back(std::move(relay));
    }
    const Bytes i_am_npdu = Bytes(*i_am).subspan(4);
    for (auto& relay : bbmd_relay(state.bbmd, state.advertised, i_am_npdu, now)) out.sends.push_back(std::move(relay));
    return;
  }
  // The invoke ID is the third byte, so a shorter request could not be answered and is dropped.
  if (type != static_cast<std::uint8_t>(PduType::ConfirmedRequest) || apdu.size() < 3) return;
  const std::uint8_t invoke_id = apdu[2];
  const auto answer = [&](Octets datagram_out) {
    out.sends.push_back(Outgoing{reply_to, std::move(datagram_out)});
    out.answered = true;
  };
  if ((apdu[0] & kSegmentedOrMore) != 0) return answer(encode_abort(invoke_id, npdu->source));
  // Three bytes end before the service choice at apdu[3]. This comes after the segmentation test,
  // which needs only the invoke ID.
  if (apdu.size() == 3) return;
  // A reserved maximum-APDU code counts as the smallest size.
  const std::size_t limit = std::min<std::size_t>(max_apdu_accepted(apdu[1] & 0x0F).value_or(50), kMaxApduOctets);
  const RequestContext request{apdu,           invoke_id, reply_to,         npdu->source, state.settings,
                               state.registry, limit,     state.write_denials, now};
  std::optional<Octets> reply;
  switch (apdu[3]) {
    case service::kSubscribeCov:
      reply = handle_subscribe_cov(request, state.cov, now);
      // A new subscription reports at once; a read changes nothing COV reports.
      out.cov_due = reply.has_value();
      break;
    case service::kReadProperty:
      reply = handle_read_property(request);
      break;
    case service::kReadPropertyMultiple:
      reply = handle_read_property_multiple(request);
      break;
    case service::kWriteProperty:
      // Write answers are far below any client's maximum.
      return write_property(state, request, out);
    default:
      reply = encode_reject(invoke_id, npdu->source);
      break;
  }
  if (!reply) return;
  // Without segmentation an answer larger than the client takes is an Abort, never cut or lost.
  answer(within_answer_limit(request, std::move(*reply)));
}

}  // namespace

void RateLimiter::report(const IpAddress& source, std::uint64_t count) const {
  if (count <= limit_) return;
  log::warn(kDispatchTarget, "rate limited, dropping packet", {{"peer", source.to_string()}, {"dropped", count - limit_}});
}

// Refused packets are counted too. With a limit of 10 and 13 packets in a window, the last three
// are refused, and "dropped" is 3 when that window's count is reported.
bool RateLimiter::admit(const IpAddress& source, MonotonicTime now) {
  const auto counted = windows_.count(source, now);
  report(source, counted.ended);
  return counted.number <= limit_;
}

// Reports and forgets sources whose window opened at least 10 seconds ago. Without it, the drops
// of a source that fell silent would go unreported and its entry would stay.
void RateLimiter::prune(MonotonicTime now) {
  windows_.prune(now, std::chrono::seconds(10), [this](const IpAddress& source, std::uint64_t count) {
    report(source, count);
  });
}

Dispatched dispatch_datagram(ServerState& state, Bytes datagram, const UdpSource& source, MonotonicTime now) {
  Dispatched out;
  if (datagram.size() >= 4 && datagram[0] == kBvlcType && datagram[1] >= bvlc::kRegisterForeignDevice &&
      datagram[1] <= bvlc::kDistributeBroadcastToNetwork) {
    auto bbmd = bbmd_handle(state.bbmd, datagram, source, now);
    if (!bbmd) return out;
    out.sends = std::move(bbmd->sends);
    // The distributed NPDU is for this device too.
    if (bbmd->local) handle_npdu(state, *bbmd->local, source, now, out);
    return out;
  }
  if (datagram.size() >= 2 && datagram[0] == kBvlcType && datagram[1] == bvlc::kForwardedNpdu &&
      !bbmd_accepts_forwarded(state.bbmd, source, now)) {
    return out;
  }
  handle_npdu(state, datagram, source, now, out);
  return out;
}

void flush_log_summaries(ServerState& state, MonotonicTime now) {
  state.cov.logs.flush(now);
  state.bbmd.logs.flush(now);
  if (state.write_denials != nullptr) state.write_denials->flush(now);
}

// The caller takes the output out of the busy set first, or the write would be put back to wait.
// The result may be pending again, which makes the output busy for the writes behind it.
Dispatched resume_write(ServerState& state, const WaitingWrite& write, MonotonicTime now) {
  Dispatched out;
  const RequestContext request{write.apdu,     write.invoke_id, write.destination,   write.route, state.settings,
                               state.registry, kMaxApduOctets,  state.write_denials, now};
  write_property(state, request, out);
  return out;
}

Outgoing finish_pending_write(ServerState& state, const PendingAnswer& pending, const CommandOutcome& outcome) {
  // Only the invoke ID and route of the request were kept, so a minimal unsegmented request header
  // is rebuilt for the context. It must outlive the call that builds the answer.
  const std::vector<std::uint8_t> header{0x00, 0x05, pending.invoke_id, service::kWriteProperty};
  const RequestContext request{header, pending.invoke_id, pending.destination, pending.route, state.settings,
                               state.registry};
  return Outgoing{pending.destination, complete_write_property(request, pending.write, outcome)};
}

}  // namespace vellmor::bacnet
