#pragma once

#include <cstdint>

namespace vellmor::protocol {

// States of the sensor update send window. The step function moves 1->2, 4->5, 5->6 and
// 6->7 and fails every state it does not own; the caller moves the radio states.
enum class WindowState : std::uint8_t {
  Idle = 0,
  RestartRequested = 1,   // restart request written; the caller creates the window here
  Restarting = 2,
  FindingUpdateMode = 3,  // looking for the device in update mode
  UploadBegun = 4,        // device ready for data
  Sending = 5,
  FinishWritten = 6,      // end-of-upload control write issued
  Applying = 7,
  Done = 8,
  Failed = 9,
};

// fail_code values, set together with WindowState::Failed.
enum class WindowFailCode : std::uint8_t {
  Ok = 0,
  BadImage = 1,
  BadArg = 2,
  WriteFailed = 3,
  Timeout = 4,
  NotInDfu = 5,
  Rejected = 6,
  State = 7,
};

// Control value that ends the upload.
inline constexpr std::uint8_t kWindowControlEndUpload = 0x03;

struct SendWindow {
  std::uint32_t total = 0;        // image size in bytes
  std::uint32_t next_offset = 0;  // offset of the next chunk
  std::uint32_t chunks_sent = 0;  // chunks completed
  std::uint32_t pause_ms = 0;     // pause before each further chunk; 0 for none
  std::uint16_t chunk_size = 0;   // largest chunk
  std::uint16_t ack_every = 0;    // every n-th chunk is acknowledged; 0: never
  WindowState state = WindowState::Idle;
  WindowFailCode fail_code = WindowFailCode::Ok;

  friend bool operator==(const SendWindow&, const SendWindow&) = default;
};

enum class WindowActionKind : std::uint8_t {
  ControlWrite = 0,  // value, with_response
  Chunk = 1,         // acknowledged, length, offset
  HandBack = 2,      // the caller acts on the window's new state
  Pause = 3,         // milliseconds, then window_next_chunk
  Abort = 6,         // code
};

// One step's instruction; only the fields of its kind are meaningful, the rest stay zero.
struct WindowAction {
  WindowActionKind kind = WindowActionKind::HandBack;
  std::uint8_t value = 0;
  bool with_response = false;
  bool acknowledged = false;
  std::uint16_t length = 0;
  std::uint32_t offset = 0;
  std::uint32_t milliseconds = 0;
  WindowFailCode code = WindowFailCode::Ok;

  static constexpr WindowAction control_write(std::uint8_t value, bool with_response) {
    WindowAction a;
    a.kind = WindowActionKind::ControlWrite;
    a.value = value;
    a.with_response = with_response;
    return a;
  }
  static constexpr WindowAction chunk(std::uint32_t offset, std::uint16_t length, bool acknowledged) {
    WindowAction a;
    a.kind = WindowActionKind::Chunk;
    a.offset = offset;
    a.length = length;
    a.acknowledged = acknowledged;
    return a;
  }
  static constexpr WindowAction hand_back() { return WindowAction{}; }
  static constexpr WindowAction pause(std::uint32_t milliseconds) {
    WindowAction a;
    a.kind = WindowActionKind::Pause;
    a.milliseconds = milliseconds;
    return a;
  }
  static constexpr WindowAction abort(WindowFailCode code) {
    WindowAction a;
    a.kind = WindowActionKind::Abort;
    a.code = code;
    return a;
  }

  friend bool operator==(const WindowAction&, const WindowAction&) = default;
};

// Advances the window by one step and says what the caller does next.
WindowAction window_next_step(SendWindow& window);

// The chunk at the current offset; the window is not changed.
WindowAction window_next_chunk(const SendWindow& window);

}  // namespace vellmor::protocol
