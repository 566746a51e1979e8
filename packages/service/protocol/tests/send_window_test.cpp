/*
 * Drives SendWindow, the state machine that cuts an upload into chunks, the way a caller would.
 * window_next_step changes the window and returns the next action, while window_next_chunk
 * describes the chunk at the current offset without moving it. In a full run the restart is handed
 * back to the caller, the caller sets UploadBegun, chunks follow until total is reached, the end
 * of upload is written and control is handed back again.
 */
#include "vellmor/protocol/send_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vellmor::protocol {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Starts in RestartRequested, so tests that want chunks from window_next_step set a later state
// themselves. An ack_every of 0 marks no chunk as acknowledged, and a pause_ms of 0 gives no pause
// actions.
SendWindow make_window(std::uint32_t total, std::uint16_t chunk_size, std::uint16_t ack_every,
                       std::uint32_t pause_ms = 0) {
  SendWindow w;
  w.total = total;
  w.chunk_size = chunk_size;
  w.ack_every = ack_every;
  w.pause_ms = pause_ms;
  w.state = WindowState::RestartRequested;
  return w;
}

TEST(SendWindow, StateAndKindNumbersAreFixed) {
  // Callers store these bytes; the numbering is part of the contract.
  EXPECT_EQ(static_cast<int>(WindowState::RestartRequested), 1);
  EXPECT_EQ(static_cast<int>(WindowState::UploadBegun), 4);
  EXPECT_EQ(static_cast<int>(WindowState::FinishWritten), 6);
  EXPECT_EQ(static_cast<int>(WindowState::Applying), 7);
  EXPECT_EQ(static_cast<int>(WindowState::Failed), 9);
  EXPECT_EQ(static_cast<int>(WindowActionKind::ControlWrite), 0);
  EXPECT_EQ(static_cast<int>(WindowActionKind::Chunk), 1);
  EXPECT_EQ(static_cast<int>(WindowActionKind::HandBack), 2);
  EXPECT_EQ(static_cast<int>(WindowActionKind::Pause), 3);
  EXPECT_EQ(static_cast<int>(WindowActionKind::Abort), 6);
  EXPECT_EQ(static_cast<int>(WindowFailCode::State), 7);
}

TEST(SendWindow, WholeUploadWithoutPause) {
  SendWindow w = make_window(1000, 240, 4);

  EXPECT_EQ(window_next_step(w), WindowAction::hand_back());
  EXPECT_EQ(w.state, WindowState::Restarting);
  w.state = WindowState::UploadBegun;  // the caller saw the device ready for data
  w.next_offset = 123;                 // left over from an earlier attempt
  // Both counters must restart from zero in UploadBegun: the first chunk is expected at offset 0,
  // and the final count is 5, not 14.
  w.chunks_sent = 9;

  // 1000 bytes in pieces of 240 give four full chunks and a rest of 1000 - 960 = 40. With
  // ack_every 4, only the fourth chunk, at offset 720, carries the acknowledged flag.
  const std::vector<WindowAction> expected_chunks = {
      WindowAction::chunk(0, 240, false),   WindowAction::chunk(240, 240, false),
      WindowAction::chunk(480, 240, false), WindowAction::chunk(720, 240, true),
      WindowAction::chunk(960, 40, false),
  };
  std::vector<WindowAction> chunks;
  WindowAction action = window_next_step(w);
  // The limit of 10 ends the loop if the window keeps handing out chunks; the comparison below
  // then fails and the test does not hang.
  while (action.kind == WindowActionKind::Chunk && chunks.size() < 10) {
    EXPECT_EQ(w.state, WindowState::Sending);
    EXPECT_EQ(window_next_chunk(w), action);  // the chunk action does not move the window
    chunks.push_back(action);
    // This step accounts for the chunk just handed out: it moves next_offset and chunks_sent past
    // it and then picks what follows.
    action = window_next_step(w);
  }
  EXPECT_EQ(chunks, expected_chunks);
  EXPECT_EQ(action, WindowAction::control_write(kWindowControlEndUpload, true));
  EXPECT_EQ(w.state, WindowState::FinishWritten);
  EXPECT_EQ(w.next_offset, 1000u);
  EXPECT_EQ(w.chunks_sent, 5u);

  EXPECT_EQ(window_next_step(w), WindowAction::hand_back());
  EXPECT_EQ(w.state, WindowState::Applying);
}

TEST(SendWindow, PauseComesBeforeEachFurtherChunk) {
  SendWindow w = make_window(500, 240, 0, 12);
  w.state = WindowState::UploadBegun;
  EXPECT_EQ(window_next_step(w), WindowAction::chunk(0, 240, false));
  // The step that returns the pause has already moved the offset to 240. After waiting, the caller
  // takes the data from window_next_chunk; another window_next_step would move past a chunk that
  // was not sent.
  EXPECT_EQ(window_next_step(w), WindowAction::pause(12));
  EXPECT_EQ(w.state, WindowState::Sending);
  EXPECT_EQ(window_next_chunk(w), WindowAction::chunk(240, 240, false));
  EXPECT_EQ(window_next_step(w), WindowAction::pause(12));
  EXPECT_EQ(window_next_chunk(w), WindowAction::chunk(480, 20, false));
  // No pause after the last chunk: the end of upload follows at once.
  EXPECT_EQ(window_next_step(w), WindowAction::control_write(kWindowControlEndUpload, true));
}

TEST(SendWindow, StatesItDoesNotOwnFailTheWindow) {
  for (int s : {0, 2, 3, 7, 8, 9, 10, 255}) {
    SCOPED_TRACE(s);
    // Each state needs a fresh window, because a failure overwrites both state and fail_code.
    SendWindow w = make_window(1000, 240, 4);
    w.state = static_cast<WindowState>(s);
    EXPECT_EQ(window_next_step(w), WindowAction::abort(WindowFailCode::State));
    EXPECT_EQ(static_cast<int>(w.state), 9);
    EXPECT_EQ(static_cast<int>(w.fail_code), 7);
  }
}

// A chunk of 0 bytes would leave next_offset where it is, so the total of 1000 would not be
// reached.
TEST(SendWindow, ZeroChunkSizeFailsInsteadOfLoopingForever) {
  SendWindow w = make_window(1000, 0, 0);
  w.state = WindowState::UploadBegun;
  EXPECT_EQ(window_next_step(w), WindowAction::abort(WindowFailCode::BadArg));
  EXPECT_EQ(w.state, WindowState::Failed);
  EXPECT_EQ(w.fail_code, WindowFailCode::BadArg);
}

TEST(SendWindow, NextChunkClampsAtTheEnd) {
  SendWindow w = make_window(1000, 240, 0);
  w.next_offset = 1200;  // past the image: nothing left, not a wrapped length
  // In unsigned 32-bit arithmetic 1000 - 1200 would be 4294967096. The length is held at 0
  // instead, while the offset is reported as it stands.
  EXPECT_EQ(window_next_chunk(w), WindowAction::chunk(1200, 0, false));
  w.next_offset = 1000;
  EXPECT_EQ(window_next_chunk(w), WindowAction::chunk(1000, 0, false));
}

TEST(SendWindow, CountersSaturateNearTheTop) {
  SendWindow w = make_window(kU32Max, 240, 3);
  w.state = WindowState::Sending;
  // Only 100 bytes remain, so the step must add 100. Adding the chunk size of 240 would wrap the
  // offset to 139, far below total, and sending would go on from there.
  w.next_offset = kU32Max - 100;
  w.chunks_sent = kU32Max;
  EXPECT_EQ(window_next_chunk(w), WindowAction::chunk(kU32Max - 100, 100, false));

  EXPECT_EQ(window_next_step(w), WindowAction::control_write(kWindowControlEndUpload, true));
  EXPECT_EQ(w.next_offset, kU32Max);
  EXPECT_EQ(w.chunks_sent, kU32Max);
  EXPECT_EQ(w.state, WindowState::FinishWritten);
}

TEST(SendWindow, AcknowledgementJudgedOnTheRealChunkNumber) {
  // 2^32 is not a multiple of 3, though a wrapped 0 would be.
  SendWindow w = make_window(kU32Max, 240, 3);
  // The chunk number is chunks_sent + 1, here 2^32, so it has to be worked out in more than 32
  // bits. Divided by 3 it leaves 1, divided by 2 it leaves 0, hence the two different answers.
  w.chunks_sent = kU32Max;
  EXPECT_FALSE(window_next_chunk(w).acknowledged);
  w.ack_every = 2;
  EXPECT_TRUE(window_next_chunk(w).acknowledged);
  w.chunks_sent = 5;
  w.ack_every = 1;
  EXPECT_TRUE(window_next_chunk(w).acknowledged);
}

}  // namespace
}  // namespace vellmor::protocol
