#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vellmor/log/filter.hpp"
#include "vellmor/log/level.hpp"

namespace vellmor::log {

// A field value. Strings are held as views: a field lives for the one logging call that
// receives it, so building the field list costs nothing when the event is filtered out.
class Value {
 public:
  using Storage = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  Value(std::string_view text) : storage_(text) {}
  Value(const char* text) : storage_(std::string_view(text != nullptr ? text : "")) {}
  Value(const std::string& text) : storage_(std::string_view(text)) {}
  Value(bool flag) : storage_(flag) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T number) : storage_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T number) : storage_(static_cast<std::uint64_t>(number)) {}
  template <std::floating_point T>
  Value(T number) : storage_(static_cast<double>(number)) {}

  const Storage& storage() const { return storage_; }

 private:
  Storage storage_;
};

struct Field {
  std::string_view key;  // unique within an event, and not "message"
  Value value;
};

enum class Format : std::uint8_t {
  Text,       // 2026-12-15T01:02:03.456789Z  INFO target: message key=value
  JsonLines,  // {"timestamp":…,"level":"INFO","fields":{"message":…,"key":…},"target":…}
};

enum class ColorMode : std::uint8_t {
  Auto,    // the level is coloured when the stream is a terminal and NO_COLOR is unset or empty
  Always,  // text lines always carry colour
  Never,
};

enum class Stream : std::uint8_t { Stderr, Stdout };

// Receives each finished line, without its line feed.
using Sink = std::function<void(std::string_view line)>;
// Sees each event that passes the filter, besides the line written (for crash-report breadcrumbs).
using Observer = std::function<void(Level level, std::string_view target, std::string_view message)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  Filter filter{LevelFilter::Info};
  Format format = Format::Text;
  ColorMode color = ColorMode::Auto;
  Stream stream = Stream::Stderr;
  Sink sink;    // replaces the stream when set (Auto colour is then off)
  Clock clock;  // replaces the system clock when set
};

// True when NO_COLOR is set to a non-empty value.
bool no_color_requested();

// Thread safe: every event is one whole line, never interleaved with another. Logging never
// throws; a failing sink loses the line.
class Logger {
 public:
  Logger();
  explicit Logger(Options options);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Takes effect for the events logged after it returns.
  void configure(Options options);
  // Kept across configure(); an empty one removes it. A logging call that began before may still
  // reach the old one (its copy lives until then).
  void set_observer(Observer observer);

  bool enabled(Level level, std::string_view target) const;
  void log(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

 private:
  struct State;
  std::shared_ptr<const State> state() const;

  std::atomic<std::uint8_t> most_verbose_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<const State> state_;
  std::mutex write_mutex_;
};

// The process-wide logger behind the free functions; stderr, text, "info" until configured.
Logger& global();
inline void install(Options options) { global().configure(std::move(options)); }
inline void set_observer(Observer observer) { global().set_observer(std::move(observer)); }
inline bool enabled(Level level, std::string_view target) { return global().enabled(level, target); }

inline void log(Level level, std::string_view target, std::string_view message,
                std::span<const Field> fields = {}) {
  global().log(level, target, message, fields);
}
inline void log(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) {
  global().log(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  log(Level::Error, target, message, fields);
}

}  // namespace vellmor::log
