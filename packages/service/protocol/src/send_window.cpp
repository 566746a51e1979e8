/*
 * Decides, one call at a time, what a chunked upload does next. The caller carries out each
 * returned action and then calls window_next_step again; all progress lives in the SendWindow. An
 * upload runs from UploadBegun through Sending and FinishWritten to Applying, and a requested
 * restart goes straight to Restarting.
 */
#include "vellmor/protocol/send_window.hpp"

#include <algorithm>
#include <limits>

namespace vellmor::protocol {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Gives 0 once the offset has reached or passed the end, where a plain subtraction would wrap.
constexpr std::uint32_t bytes_left(const SendWindow& w) {
  return w.next_offset < w.total ? w.total - w.next_offset : 0;
}

constexpr std::uint16_t next_length(const SendWindow& w) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(bytes_left(w), w.chunk_size));
}

constexpr std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > kU32Max - b ? kU32Max : a + b;
}

WindowAction fail(SendWindow& w, WindowFailCode code) {
  w.state = WindowState::Failed;
  w.fail_code = code;
  return WindowAction::abort(code);
}

}  // namespace

// With ack_every 4, the chunk sent when chunks_sent is 3 is the fourth and gets acknowledged; 0
// turns this off.
WindowAction window_next_chunk(const SendWindow& w) {
  // 64-bit so that the chunk after chunks_sent == u32 max is still judged by its real number.
  const bool acknowledged =
      w.ack_every != 0 && (static_cast<std::uint64_t>(w.chunks_sent) + 1) % w.ack_every == 0;
  return WindowAction::chunk(w.next_offset, next_length(w), acknowledged);
}

WindowAction window_next_step(SendWindow& w) {
  switch (w.state) {
    case WindowState::RestartRequested:
      w.state = WindowState::Restarting;
      return WindowAction::hand_back();

    case WindowState::UploadBegun:
      w.state = WindowState::Sending;
      w.next_offset = 0;
      w.chunks_sent = 0;
      // A zero chunk size would send empty chunks forever.
      if (w.chunk_size == 0 && w.total != 0) return fail(w, WindowFailCode::BadArg);
      return window_next_chunk(w);

    case WindowState::Sending:
      if (w.chunk_size == 0 && bytes_left(w) != 0) return fail(w, WindowFailCode::BadArg);
      // Being called again means the previous chunk is done. With total 10 and chunk size 4 the
      // offsets run 0, 4, 8 with lengths 4, 4, 2, then the upload ends.
      w.next_offset = saturating_add(w.next_offset, next_length(w));
      w.chunks_sent = saturating_add(w.chunks_sent, 1);
      if (w.next_offset >= w.total) {
        w.state = WindowState::FinishWritten;
        return WindowAction::control_write(kWindowControlEndUpload, true);
      }
      // The offset has already advanced, so after the pause the chunk must come from
      // window_next_chunk; another window_next_step would skip it.
      if (w.pause_ms != 0) return WindowAction::pause(w.pause_ms);
      return window_next_chunk(w);

    case WindowState::FinishWritten:
      w.state = WindowState::Applying;
      return WindowAction::hand_back();

    default:
      return fail(w, WindowFailCode::State);
  }
}

}  // namespace vellmor::protocol
