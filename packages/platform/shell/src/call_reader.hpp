#pragma once
// GLib only (through the GUI queue), so that the reader can be tested without a display.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui_queue.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::shell {

// A command's arguments read from the page's text, or the reader's error text.
using ReadArgs = expected<nlohmann::json, std::string>;

// The strict reader with its limits applied while the text is read: duplicate keys refused,
// at most 64 levels, at most call_args_max_bytes.
inline constexpr std::size_t call_args_max_bytes = 16 * 1024 * 1024;
ReadArgs read_call_args(std::string_view text);

// Reads the page's argument texts in the order the calls came. A large text is read on a
// thread of the reader's own, so that no page stalls the GUI thread with what it sends; a call
// after it waits its turn, so that commands still arrive in order.
class CallReader {
 public:
  using Done = std::function<void(ReadArgs)>;
  // Texts up to this size are read at once when no other read is pending.
  static constexpr std::size_t inline_limit = 64 * 1024;

  explicit CallReader(std::weak_ptr<GuiQueue> gui) : gui_(std::move(gui)) {}
  CallReader(const CallReader&) = delete;
  CallReader& operator=(const CallReader&) = delete;
  // The thread ends after the text it is reading; what waits is dropped unread.
  ~CallReader();

  // GUI thread: `done` runs there with the result, after those of the earlier calls. Once the
  // GUI queue is closed it never runs (and is destroyed).
  void read(std::string text, Done done);

 private:
  struct Job {
    std::string text;
    Done done;
  };
  void run();

  std::weak_ptr<GuiQueue> gui_;
  // Reads handed to the thread whose `done` has not run yet; GUI thread only, shared with the
  // functions posted back, which may outlive the reader.
  std::shared_ptr<std::size_t> pending_ = std::make_shared<std::size_t>(0);
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vellmor::shell
