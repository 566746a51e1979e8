#include "vellmor/log/logger.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <unistd.h>

#include "line_format.hpp"

namespace vellmor::log {

struct Logger::State {
  Filter filter;
  Format format = Format::Text;
  bool color = false;
  int fd = STDERR_FILENO;
  Sink sink;
  Clock clock;
  std::shared_ptr<const Observer> observer;
};

namespace {

// One write per line where the kernel allows it, so lines from other processes sharing the
// stream do not split ours.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : most_verbose_(static_cast<std::uint8_t>(LevelFilter::Off)) {
  configure(std::move(options));
}

Logger::~Logger() = default;

void Logger::configure(Options options) {
  const int fd = options.stream == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  bool color = false;
  switch (options.color) {
    case ColorMode::Auto:
      color = !options.sink && ::isatty(fd) == 1 && !no_color_requested();
      break;
    case ColorMode::Always:
      color = true;
      break;
    case ColorMode::Never:
      break;
  }
  auto state = std::make_shared<State>();
  state->filter = std::move(options.filter);
  state->format = options.format;
  state->color = color && options.format == Format::Text;
  state->fd = fd;
  state->sink = std::move(options.sink);
  state->clock = std::move(options.clock);
  const auto most_verbose = static_cast<std::uint8_t>(state->filter.most_verbose());

  // Swapped under the write lock: once configure() returns, no call of the old sink is in
  // progress or still to come, so whatever the old sink wrote to may go away.
  std::lock_guard write(write_mutex_);
  std::lock_guard lock(state_mutex_);
  if (state_) state->observer = state_->observer;
  state_ = std::move(state);
  most_verbose_.store(most_verbose, std::memory_order_relaxed);
}

void Logger::set_observer(Observer observer) {
  std::lock_guard lock(state_mutex_);
  auto state = std::make_shared<State>(*state_);
  state->observer = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
  state_ = std::move(state);
}

std::shared_ptr<const Logger::State> Logger::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool Logger::enabled(Level level, std::string_view target) const {
  if (static_cast<std::uint8_t>(level) < most_verbose_.load(std::memory_order_relaxed)) return false;
  return state()->filter.enabled(level, target);
}

void Logger::log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // The common case for verbose levels: no directive admits them, so no lock and no formatting.
  if (static_cast<std::uint8_t>(level) < most_verbose_.load(std::memory_order_relaxed)) return;
  try {
    auto current = state();
    if (!current->filter.enabled(level, target)) return;
    if (current->observer) (*current->observer)(level, target, message);
    const auto format = [&](const State& with) {
      const auto now = with.clock ? with.clock() : std::chrono::system_clock::now();
      const detail::Event event{level, target, message, fields, now};
      return with.format == Format::JsonLines ? detail::format_json(event) : detail::format_text(event, with.color);
    };
    std::string line = format(*current);
    std::lock_guard lock(write_mutex_);
    // Formatted outside the lock; if configure() ran meanwhile, the line goes where it says now.
    if (auto latest = state(); latest != current) {
      current = std::move(latest);
      if (!current->filter.enabled(level, target)) return;
      line = format(*current);
    }
    if (current->sink) {
      current->sink(line);
    } else {
      line += '\n';
      write_all(current->fd, line);
    }
  } catch (...) {
    // Logging must never take its caller down; the line is lost.
  }
}

Logger& global() {
  // Never destroyed, so code running in static destructors can still log.
  static Logger* const logger = new Logger();
  return *logger;
}

}  // namespace vellmor::log
