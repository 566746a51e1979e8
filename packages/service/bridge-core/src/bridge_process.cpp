/*
 * Carries a bridge process from its first instruction to its exit status: standard streams,
 * configuration path, environment overrides, logging, worker threads and an orderly stop. Log
 * lines written before the configuration is known go to a HeldLog, and install_bridge_logger sends
 * them through the real logger once the level is settled. run_bridge_runtime then blocks its
 * caller while worker threads drive the main coroutine. The periodic and metrics tasks end on a
 * shared shutdown trigger, the kind that stop_bridge_tasks fires before it waits for the tracked
 * tasks and writes the final state.
 */
#include "vellmor/bridge_core/bridge_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/json/utf8.hpp"
#include "vellmor/runtime/own_strand.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::bridge_core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogFilterVariable = "VELLMOR_LOG";

std::optional<log::Level> level_named(std::string_view name) {
  for (const auto level : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error}) {
    if (log::level_name(level) == name) return level;
  }
  return std::nullopt;
}

// A failed stat, whether for a missing file or for lack of permission, counts as absent; a
// directory counts as present.
bool exists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

}  // namespace

std::string resolve_config_path(const std::vector<std::string>& args, std::string_view env_variable,
                                const std::string& system_path, const config::EnvReader& env) {
  // The first `--config` followed by another argument wins over the environment and the default
  // places. With {"bridge", "--config"} only index 0 is examined, so a trailing flag without a
  // value falls through.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") return args[i + 1];
  }
  std::string path;
  if (config::override_text(env, env_variable, path) == config::Override::Taken) return path;
  for (const char* candidate : {system_path.c_str(), "./config.toml"}) {
    if (exists(candidate)) return candidate;
  }
  // Returned without a check that it exists, so the caller still gets a path to try and to name in
  // its error.
  return "config.toml";
}

void install_bridge_logger(std::string_view logging_level, std::string_view program, std::string_view version,
                           std::string_view log_target, HeldLog& held) {
  std::vector<log::FilterError> ignored;
  auto log_options = bridge_log_options(logging_level, config::process_env(), &ignored);
  for (const auto& directive : ignored) fmt::print(stderr, "ignoring `{}`: {}\n", directive.directive, directive.reason);
  std::fflush(stderr);
  log::install(std::move(log_options));
  // The order matters: replaying before the install would put the held lines straight back into
  // the holding sink. This start line therefore precedes the earlier ones, which now pass through
  // the configured filter.
  log::info(log_target, fmt::format("{} v{} starting", program, version));
  held.replay();
}

void override_port(const config::EnvReader& env, std::string_view name, std::uint16_t& port,
                   std::string_view log_target) {
  std::uint16_t value = port;
  const auto outcome = config::override_number(env, name, value);
  // Parsing goes into a copy, so `port` changes only on success. A value of "0" parses but is
  // refused with the same warning as unreadable text; an unset variable stays silent.
  if (outcome == config::Override::Taken && value != 0) {
    port = value;
  } else if (outcome != config::Override::Unset) {
    const std::string text = env(name).value_or("");
    log::warn(log_target, fmt::format("{} is not a valid port number, keeping current value", name),
              {{"value", text}, {"default", port}});
  }
}

void override_bind_address(const config::EnvReader& env, std::string_view name, std::string& address,
                           std::string_view log_target) {
  const auto value = env(name);
  if (!value) return;
  boost::system::error_code invalid;
  // Accepts literal addresses only and resolves no names: "::1" is taken, while "localhost" or an
  // empty value keeps the current address and is logged.
  asio::ip::make_address(*value, invalid);
  if (!invalid) {
    address = *value;
  } else {
    log::warn(log_target, fmt::format("{} is not a valid IP address, keeping current value", name),
              {{"value", *value}, {"default", address}});
  }
}

int config_load_failure(const std::string& path, std::string_view error) {
  fmt::print(stderr, "failed to load config from {}: {}\n", path, error);
  std::fflush(stderr);
  return 1;
}

int run_bridge_runtime(asio::io_context& io, std::function<asio::awaitable<int>()> main, std::string_view program) {
  std::vector<std::thread> workers;
  std::optional<std::future<int>> done;
  try {
    const unsigned count = std::max(1U, std::thread::hardware_concurrency());
    // Spawned before the workers start, because io.run() returns at once when the context has no
    // work. `main` stays alive until this function returns, which keeps a coroutine lambda's
    // captures valid while it runs.
    done = asio::co_spawn(io, main(), asio::use_future);
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::exception& failure) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", failure.what());
    std::fflush(stderr);
    std::abort();
  }
  int status = 0;
  try {
    // Blocks the calling thread, which runs no handlers itself, and rethrows what escaped the main
    // coroutine; that becomes status 1.
    status = done->get();
  } catch (const std::exception& failure) {
    fmt::print(stderr, "{} failed: {}\n", program, failure.what());
    status = 1;
  }
  // Tasks that outlived the stop are dropped with the runtime.
  io.stop();
  // Without the stop before it, a join would last as long as any task still had pending work.
  for (auto& worker : workers) worker.join();
  std::fflush(stdout);
  return status;
}

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free descriptor, so going upwards from 0 normally fills exactly the
    // gap: with only 1 closed, it returns 1. Left closed, the number could go to a later file or
    // socket, which would then receive the log output.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::vector<std::string> begin_bridge_process(int argc, const char* const* argv) {
  open_standard_streams();
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

asio::awaitable<bool> stop_bridge_tasks(runtime::Trigger& shutdown, runtime::TaskTracker& tasks,
                                        std::chrono::steady_clock::duration limit, std::string_view log_target,
                                        std::function<void()> final_write) {
  log::info(log_target, "shutdown signal received, stopping tasks...");
  shutdown.fire();
  // The state is written after this wait so that it includes what the tasks did while stopping. It
  // is also written when the limit passes, so `final_write` must cope with tasks that are still
  // running.
  const bool stopped = co_await runtime::with_timeout(tasks.wait(), limit);
  if (!stopped) log::warn(log_target, "some tasks did not stop within 5s, forcing exit");
  log::info(log_target, "flushing state...");
  final_write();
  log::info(log_target, "shutdown complete");
  co_return stopped;
}

log::Options bridge_log_options(std::string_view logging_level, const config::EnvReader& env,
                                std::vector<log::FilterError>* ignored) {
  log::Options options;
  options.format = log::Format::Text;
  options.stream = log::Stream::Stdout;
  const auto no_color = env("NO_COLOR");
  options.color = no_color && !no_color->empty() ? log::ColorMode::Never : log::ColorMode::Always;

  // A variable that parses strictly replaces the configured level entirely. Otherwise it is passed
  // over without an entry in `ignored`, and the configured level applies; if that yields no
  // directives, only errors are logged.
  if (const auto variable = env(kLogFilterVariable); variable && json::valid_utf8(*variable)) {
    if (auto strict = log::parse_filter(*variable)) {
      options.filter = std::move(*strict);
      return options;
    }
  }
  options.filter = log::parse_filter_lenient(logging_level, ignored);
  if (!options.filter.has_directives()) options.filter = log::Filter(log::LevelFilter::Error);
  return options;
}

// Shared by the HeldLog and the sink it installs, so the sink stays valid even if the logger
// outlives the object. The mutex covers lines logged from several threads.
struct HeldLog::Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Construction replaces the process's logger. Trace level keeps everything, since the final filter
// is not known yet, and JSON lines let replay recover level, target and typed fields.
HeldLog::HeldLog() : lines_(std::make_shared<Lines>()) {
  log::Options options;
  options.format = log::Format::JsonLines;
  options.filter = log::Filter(log::LevelFilter::Trace);
  options.sink = [lines = lines_](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->lines.emplace_back(line);
  };
  log::install(std::move(options));
}

HeldLog::~HeldLog() = default;

void HeldLog::replay() {
  std::vector<std::string> held;
  {
    std::lock_guard lock(lines_->mutex);
    // Takes the lines out and releases the lock before logging, since a sink that is still the
    // holding one would lock the same mutex again. A second replay finds nothing.
    held.swap(lines_->lines);
  }
  for (const auto& line : held) {
    // With exceptions off, unparsable text gives a discarded value, which is not an object, so the
    // line is skipped.
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("fields") || !event["fields"].is_object()) continue;
    const auto level = level_named(event.value("level", ""));
    if (!level) continue;
    const std::string target = event.value("target", "");
    std::string message;
    std::deque<std::string> texts;  // stable storage for the fields' views
    std::vector<log::Field> fields;
    for (const auto& [key, value] : event["fields"].items()) {
      if (key == "message") {
        message = value.is_string() ? value.get<std::string>() : value.dump();
      } else if (value.is_boolean()) {
        // Unsigned must be tested before integer, because is_number_integer is true for both:
        // 18446744073709551615 read as a signed 64-bit value would come out as -1.
        fields.push_back({key, log::Value(value.get<bool>())});
      } else if (value.is_number_unsigned()) {
        fields.push_back({key, log::Value(value.get<std::uint64_t>())});
      } else if (value.is_number_integer()) {
        fields.push_back({key, log::Value(value.get<std::int64_t>())});
      } else if (value.is_number_float()) {
        fields.push_back({key, log::Value(value.get<double>())});
      } else {
        texts.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        fields.push_back({key, log::Value(texts.back())});
      }
    }
    log::log(*level, target, message, fields);
  }
}

asio::awaitable<void> run_periodically(std::chrono::steady_clock::duration period, std::shared_ptr<runtime::Trigger> shutdown,
                                       std::function<void()> pass) {
  for (;;) {
    // The wait for shutdown doubles as the sleep: true means the trigger fired, false that the
    // period ran out. The first pass thus comes one full period after the start, and a pass's own
    // duration adds to the interval.
    if (co_await runtime::with_timeout(shutdown->wait(), period)) co_return;
    pass();
  }
}

asio::awaitable<void> metrics_task(std::shared_ptr<const MetricsStore> metrics, std::uint16_t port,
                                   std::string address, std::shared_ptr<runtime::Trigger> shutdown) {
  // Whichever side finishes first cancels the other, and the strand keeps that cancellation from
  // racing with handlers on other workers. Index 0 means the server ended first; it must be
  // checked before std::get<0>, which throws when shutdown won.
  auto ended =
      co_await runtime::on_own_strand(serve_metrics(std::move(metrics), port, std::move(address)) || shutdown->wait());
  if (ended.index() == 0 && !std::get<0>(ended)) {
    // The bridge runs on without a metrics endpoint.
    fmt::print(stderr, "{}\n", std::get<0>(ended).error().to_string());
    std::fflush(stderr);
  }
}

}  // namespace vellmor::bridge_core
