// Feeds arbitrary line bytes to the response decoder under root and session keys.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "vellmor/proto/cobs.hpp"
#include "vellmor/proto/wired_frame.hpp"

using namespace vellmor::proto;

namespace {

// The seed corpus was sealed with these keys (one byte repeated per key).
SessionKeys fixed_keys(std::uint8_t seed, bool established) {
  SessionKeys k;
  k.host_to_controller.fill(seed);
  k.controller_to_host_response.fill(static_cast<std::uint8_t>(seed + 1));
  k.controller_to_host_event.fill(static_cast<std::uint8_t>(seed + 2));
  k.established = established;
  return k;
}

bool all_zero(const WiredScratch& s) {
  for (auto b : s)
    if (b != 0) return false;
  return true;
}

void check_decode(const SessionKeys& keys, Bytes input) {
  WiredScratch scratch;
  scratch.fill(0xEE);
  auto r = decode_wired_frame(keys, input, scratch);
  if (r) {
    // Only an authenticated response of the right opcode class gets through.
    WiredScratch raw{};
    auto n = cobs_decode(input, raw);
    if (!n || raw[3] != kWiredFrameResponse || r->frame_type != kWiredFrameResponse) std::abort();
    if ((r->opcode == kWiredOpcodeSessionHello) == keys.established) std::abort();
    if (r->payload.data() != scratch.data() + kWiredHeaderSize) std::abort();
    if (r->payload.size() + kWiredMinSealedSize != *n) std::abort();
    return;
  }
  const WireError& e = r.error().wire;
  const bool must_wipe = e.kind == WireErrorKind::AuthenticationFailed ||
                         (e.kind == WireErrorKind::InvalidFrameType && e.expected() == kWiredFrameResponse);
  if (must_wipe && !all_zero(scratch)) std::abort();
  (void)r.error().to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SessionKeys root = fixed_keys(0x11, false);
  static const SessionKeys session = fixed_keys(0x44, true);
  const Bytes input(data, size);
  check_decode(root, input);
  check_decode(session, input);

  // A request the host sealed (type 1) never decodes, even when sealed with the very key the
  // decoder opens responses with.
  if (size >= 1 && size - 1 <= kWiredMaxPayload) {
    SessionKeys mirror = session;
    mirror.host_to_controller = session.controller_to_host_response;
    const WiredFrameHeader header{kWiredFrameRequest, kWiredOpcodeOtaChunk, 0, 1, data[0]};
    WiredFrameBuffer frame;
    auto len = encode_wired_frame_into(mirror, header, input.subspan(1), frame);
    if (!len) std::abort();
    WiredScratch scratch;
    auto r = decode_wired_frame(session, Bytes(frame.data(), *len - 1), scratch);
    if (r || r.error().wire != WireError::invalid_frame_type(kWiredFrameResponse, kWiredFrameRequest)) std::abort();
  }
  return 0;
}
