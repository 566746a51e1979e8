#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vellmor/config/env.hpp"
#include "vellmor/crash_report/capture.hpp"
#include "vellmor/crash_report/dsn.hpp"

namespace vellmor::crash_report {

inline constexpr std::string_view sdk_name = "vellmor.crash-report";
inline constexpr std::string_view sdk_version = "1.0.0";

// Everything comes from the caller: the client reads no variable of its own for the DSN, the
// release or the environment.
struct Settings {
  Dsn dsn;
  std::string release;
  std::string environment;
  // Where fatal signals leave their records for the next start (created 0700); empty: they
  // leave none.
  std::filesystem::path crash_dir;
  std::size_t queue_capacity = 32;
  std::size_t max_breadcrumbs = 100;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // One delivery, from resolving the name to the answer.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // Read for the proxy variables only, once when the client is created; the process
  // environment when unset.
  config::EnvReader env;
  // A PEM bundle of trust anchors instead of the system's; the peer is always verified.
  std::string ca_file;
};

struct Stats {
  std::uint64_t sent = 0;     // answered 2xx
  std::uint64_t failed = 0;   // no answer, or another status
  std::uint64_t dropped = 0;  // the queue was full
};

// A frame of a stack trace, innermost first as captured.
struct Frame {
  std::uintptr_t address = 0;
  std::string function;  // demangled, where the dynamic symbol table names it
  std::string module;    // the file the address lies in
  std::uintptr_t module_base = 0;
};

struct ExceptionReport {
  std::string type;   // "std::runtime_error", "SIGSEGV"
  std::string value;  // what(), or the signal's description
  std::string mechanism = "generic";
  int signal = 0;  // the signal number, for the signal mechanism
  std::vector<Frame> frames;
};

// Delivers events on a worker thread of its own, from a bounded queue. Thread safe.
class Client {
 public:
  // Sends the crash records left in settings.crash_dir by an earlier process, then removes them.
  static std::shared_ptr<Client> create(Settings settings);
  // Stops the worker after at most a short delivery bound.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The event id, or empty when the queue was full.
  std::string capture_message(Level level, std::string_view message);
  std::string capture_exception(Level level, ExceptionReport exception);
  // Delivered on the calling thread, bounded by `timeout`, outside the queue: for a process that
  // is about to end. Whether the service took it.
  bool send_now(Level level, ExceptionReport exception, std::chrono::milliseconds timeout);
  void add_breadcrumb(Level level, std::string_view category, std::string_view message);

  bool flush(std::chrono::milliseconds timeout);
  // Flushes within `timeout`, then cuts off what is still in flight and ends the worker.
  void close(std::chrono::milliseconds timeout);
  Stats stats() const;
  const Settings& settings() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Keeps the process-wide client: at its end, the queue gets a bounded flush, the fatal handlers
// are put back and the worker stops.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&& other) noexcept;
  ~Guard();

  Client* client() const { return client_.get(); }

 private:
  void release();
  std::shared_ptr<Client> client_;
};

// Makes a client the process-wide one (replacing any earlier), with the default integrations:
// std::terminate and the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT are reported
// with stack traces, and WARN and ERROR events of the logger become breadcrumbs.
Guard init(Settings settings);

}  // namespace vellmor::crash_report
