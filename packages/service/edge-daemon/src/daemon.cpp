#include "vellmor/edge_daemon/daemon.hpp"

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/ble/cleanups.hpp"
#include "vellmor/controller_session/link_backend.hpp"
#include "vellmor/edge_commission/routes.hpp"
#include "vellmor/edge_config/validation.hpp"
#include "vellmor/edge_daemon/lifecycle_tasks.hpp"
#include "vellmor/edge_daemon/systemd_notify.hpp"
#include "vellmor/log/filter.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/runtime/with_timeout.hpp"

namespace vellmor::edge {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto target = daemon_log_target;
constexpr const char* api_task_name = "API server";
constexpr const char* links_task_name = "Controller wired links";
// The tasks only wait on I/O (blocking work has pools of its own). A second worker sat idle and
// cost a wake-up and a hand-over between the two for nearly every completion; with one, the
// scheduler hands completions to the thread that runs them without waking another.
constexpr unsigned task_workers = 1;

// What wakes the supervision loop.
struct SupervisionEvent {
  enum class Kind : std::uint8_t { TaskEnded, ServiceReturned, ShutdownStarted };
  Kind kind = Kind::TaskEnded;
  std::string task;
  expected<void, std::string> result;
};
// Two guards and one service each send once, the flag watcher once: the room never runs out,
// so a send never waits.
using Inbox = asio::experimental::concurrent_channel<void(boost::system::error_code, SupervisionEvent)>;

// Sends its task's name when dropped: when the work returns, throws or is destroyed unfinished.
class CriticalTaskGuard {
 public:
  CriticalTaskGuard(std::string name, std::shared_ptr<Inbox> inbox) : name_(std::move(name)), inbox_(std::move(inbox)) {}
  CriticalTaskGuard(CriticalTaskGuard&& other) noexcept = default;
  CriticalTaskGuard& operator=(CriticalTaskGuard&&) = delete;
  ~CriticalTaskGuard() {
    if (inbox_) inbox_->try_send(boost::system::error_code(), SupervisionEvent{SupervisionEvent::Kind::TaskEnded, name_, {}});
  }

 private:
  std::string name_;
  std::shared_ptr<Inbox> inbox_;
};

asio::awaitable<void> guarded(CriticalTaskGuard guard, asio::awaitable<void> work) {
  const CriticalTaskGuard held = std::move(guard);
  co_await std::move(work);
}

// A supervised task as the main task holds it, to join it during shutdown.
struct TaskHandle {
  struct State {
    runtime::Trigger done;
    std::exception_ptr failure;
  };
  std::string name;
  std::shared_ptr<State> state;
};

TaskHandle spawn_supervised(const asio::any_io_executor& workers, std::string name, std::shared_ptr<Inbox> inbox,
                            asio::awaitable<void> work) {
  TaskHandle handle{name, std::make_shared<TaskHandle::State>()};
  auto on_end = [state = handle.state](std::exception_ptr failure) {
    state->failure = failure;
    state->done.fire();
  };
  asio::co_spawn(workers, guarded(CriticalTaskGuard(std::move(name), std::move(inbox)), std::move(work)),
                 std::move(on_end));
  return handle;
}

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

asio::awaitable<void> report_shutdown_started(ShutdownFlag shutdown, std::shared_ptr<Inbox> inbox) {
  co_await shutdown->wait();
  inbox->try_send(boost::system::error_code(), SupervisionEvent{SupervisionEvent::Kind::ShutdownStarted, {}, {}});
}

void install_logging(const ServiceConfig& config, const DaemonParts& parts,
                     const std::function<void(std::string_view)>& write_err) {
  log::Options options;
  std::optional<log::Filter> from_env;
  if (const auto text = parts.env("VELLMOR_LOG"); text && !text->empty()) {
    if (auto parsed = log::parse_filter(*text)) from_env = std::move(*parsed);
  }
  if (from_env) {
    options.filter = std::move(*from_env);
  } else {
    std::vector<log::FilterError> ignored;
    options.filter = log::parse_filter_lenient(config.service.log_level, &ignored);
    for (const auto& skipped : ignored) write_err(fmt::format("ignoring `{}`: {}\n", skipped.directive, skipped.reason));
  }
  // The structured logger's colour rule already leaves colour off when NO_COLOR is set.
  options.color = log::ColorMode::Auto;
  log::install(std::move(options));
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string format_error_report(const DaemonError& error) {
  std::string report = "Error: ";
  report += error.chain.empty() ? std::string("unknown error") : error.chain.front();
  if (error.chain.size() > 1) {
    report += "\n\nCaused by:\n";
    for (std::size_t i = 1; i < error.chain.size(); ++i) report += fmt::format("    {}\n", error.chain[i]);
  } else {
    report += "\n";
  }
  return report;
}

DaemonParts default_daemon_parts() {
  DaemonParts parts;
  parts.device_service = [](DeviceServiceInputs inputs) -> std::unique_ptr<DeviceService> {
    return std::make_unique<IdleDeviceService>(std::move(inputs));
  };
  parts.api_server = api_server_task;
  parts.link_supervisor = [](std::shared_ptr<ControllerLinkBackend> backend, std::vector<KyzLinkConfig> links,
                              ShutdownFlag shutdown) {
    return controller_session::run_controller_links(std::move(backend), std::move(links), std::move(shutdown));
  };
  return parts;
}

asio::awaitable<expected<int, DaemonError>> daemon_main(Cli cli, DaemonParts parts, asio::any_io_executor workers) {
  const auto write_out = parts.write_out ? parts.write_out : std::function<void(std::string_view)>(write_stdout);
  const auto write_err = parts.write_err ? parts.write_err : std::function<void(std::string_view)>(write_stderr);

  // Steps 2 and 3 run before logging exists: nothing they raise reaches the log.
  const auto refuse_config = [&write_err](std::string_view reason) {
    write_err(fmt::format("vellmor-edge-daemon configuration is invalid; service remains stopped: {}\n", reason));
    return exit_config_invalid;
  };
  const auto config_path = config_path_of(cli);
  auto checked = read_and_validate_config(config_path);
  if (!checked) {
    if (cli.check_config) co_return make_unexpected(DaemonError{checked.error().chain, false});
    co_return refuse_config(checked.error().to_string());
  }
  if (cli.check_config) {
    // The file is sound, but commissioning through it would fail on this installation: said here,
    // since the running daemon can only say so at the first call.
    if (checked->config.api && checked->config.chirpstack &&
        check_commission_ready(network_server_settings(*checked->config.chirpstack))) {
      if (auto loaded = load_client_module(); !loaded) {
        co_return make_unexpected(DaemonError{
            {"[chirpstack] is set, and commissioning needs the network server client, which cannot be loaded",
             loaded.error()},
            false});
      }
    }
    write_out(fmt::format("configuration is valid: {}\n", config_path.string()));
    co_return 0;
  }
  const ServiceConfig& config = checked->config;
  // What the API server refuses before it binds (a weak token, plain HTTP off loopback) no restart
  // can mend: refused here like the file's other faults, so that systemd leaves the service stopped.
  if (config.api) {
    if (const auto plan = plan_api_listener(*config.api); !plan) co_return refuse_config(plan.error());
  }
  const auto paths = resolve_daemon_paths(cli, parts.env);

  if (parts.install_logging) install_logging(config, parts, write_err);
  log::info(target, "vellmor-edge-daemon starting",
            {{"config_path", paths.config_path.string()},
             {"sync_state_dir", paths.sync_state_dir.string()},
             {"radio_lock_path", paths.radio_lock_path.string()}});
  warn_if_config_exposed(paths.config_path, checked->file_mode, log::global());

  // SIGTERM is taken over before readiness is reported: systemd may send it as soon as it has
  // seen READY=1, and the default action would end the daemon without its orderly stop.
  auto sigterm = std::make_unique<asio::signal_set>(workers);
  boost::system::error_code signal_ec;
  sigterm->add(SIGTERM, signal_ec);
  if (signal_ec) co_return make_unexpected(DaemonError{{"failed to install SIGTERM handler", signal_ec.message()}, false});

  if (auto ready = notify_systemd("READY=1\n"); !ready) {
    log::warn(target, "failed to notify systemd of readiness", {{"error", ready.error()}});
  }

  const auto main_executor = co_await asio::this_coro::executor;
  // Pings stop at the start of shutdown, and they come from the thread of the supervision loop,
  // so a stuck loop lets systemd's watchdog act.
  auto watchdog_stop = std::make_shared<runtime::Trigger>();
  const auto usec = parts.env("WATCHDOG_USEC");
  const auto pid = parts.env("WATCHDOG_PID");
  if (const auto interval = watchdog_interval(usec ? std::optional<std::string_view>(*usec) : std::nullopt,
                                              pid ? std::optional<std::string_view>(*pid) : std::nullopt, ::getpid())) {
    log::info(target, "systemd watchdog enabled",
              {{"interval_ms", static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(*interval).count())}});
    asio::co_spawn(main_executor, watchdog_task(*interval, watchdog_stop), asio::detached);
  }

  // Shared state and channels.
  ServiceEventSender events(service_event_capacity);
  auto [commands, command_receiver] = CommandChannel::make(workers, service_command_capacity);
  auto shared = std::make_shared<ServiceShared>();
  auto shutdown = make_shutdown_flag();
  auto ending = std::make_shared<runtime::Trigger>();

  asio::co_spawn(workers, shutdown_signal_task(std::move(sigterm), shutdown, ending), asio::detached);
  asio::co_spawn(workers, service_event_logger(events.subscribe(workers)), asio::detached);

  auto inbox = std::make_shared<Inbox>(main_executor, 16);

  std::optional<TaskHandle> api_task;
  if (config.api) {
    auto inventory = check_inventory_settings(config.storage, log::global());
    ApiServerInputs inputs{*config.api, config.chirpstack, std::move(inventory), shared, events, commands, shutdown,
                           parts.api_handlers};
    api_task = spawn_supervised(workers, api_task_name, inbox, parts.api_server(std::move(inputs)));
  }
  std::optional<TaskHandle> links_task;
  if (checked->backend) {
    log::info(target, "starting Controller wired links",
              {{"backend", checked->backend->name()}, {"links", config.kyz_links.size()}});
    links_task = spawn_supervised(workers, links_task_name, inbox,
                                  parts.link_supervisor(checked->backend, config.kyz_links, shutdown));
  } else {
    log::debug(target, "no [[kyz_links]] configured, wired Controller polling disabled");
  }

  // The service runs on this task's executor, beside the loop that supervises the others.
  auto service = parts.device_service(DeviceServiceInputs{config, paths.sync_state_dir, paths.radio_lock_path, events,
                                                          std::move(command_receiver), shared, shutdown});
  auto on_service_end = [inbox](std::exception_ptr failure, expected<void, std::string> result) {
    if (failure) result = make_unexpected(exception_text(failure));
    inbox->try_send(boost::system::error_code(),
                    SupervisionEvent{SupervisionEvent::Kind::ServiceReturned, {}, std::move(result)});
  };
  asio::co_spawn(main_executor, service->run(), std::move(on_service_end));
  asio::co_spawn(main_executor, report_shutdown_started(shutdown, inbox), asio::detached);

  std::optional<std::string> critical;
  std::optional<expected<void, std::string>> service_result;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;
  const auto begin_stop = [&] {
    if (stop_deadline) return;
    stop_deadline = std::chrono::steady_clock::now() + parts.stop_limit;
    watchdog_stop->fire();
    if (auto sent = notify_systemd("STOPPING=1\n"); !sent) {
      log::debug(target, "failed to notify systemd of stopping", {{"error", sent.error()}});
    }
  };

  while (!service_result) {
    std::optional<SupervisionEvent> event;
    if (stop_deadline) {
      event = co_await runtime::with_deadline(inbox->async_receive(asio::use_awaitable), *stop_deadline);
      if (!event) break;
    } else {
      event = co_await inbox->async_receive(asio::use_awaitable);
    }
    switch (event->kind) {
      case SupervisionEvent::Kind::ShutdownStarted:
        begin_stop();
        break;
      case SupervisionEvent::Kind::TaskEnded:
        // A task that ends once the flag is set is part of the stop under way.
        if (shutdown->fired()) break;
        log::error(target, "critical task stopped; exiting so the supervisor restarts the daemon",
                   {{"task", event->task}});
        critical = event->task;
        shutdown->fire();
        begin_stop();
        break;
      case SupervisionEvent::Kind::ServiceReturned:
        service_result = std::move(event->result);
        break;
    }
  }

  shutdown->fire();
  begin_stop();
  std::vector<std::string> unstopped;
  if (!service_result) unstopped.emplace_back("BLE device service");
  for (auto* task : {&links_task, &api_task}) {
    if (!*task) continue;
    const bool joined = co_await runtime::with_deadline((*task)->state->done.wait(), *stop_deadline);
    if (!joined) {
      unstopped.push_back((*task)->name);
      continue;
    }
    if ((*task)->state->failure) {
      log::error(target, task == &links_task ? "controller link task panicked" : "API server task panicked",
                 {{"error", exception_text((*task)->state->failure)}});
    }
  }
  // A scan or link the stop cut short leaves its clean-up on the radio; its reply must come
  // before the executors go.
  if (!co_await ble::finish_ble_cleanups(*stop_deadline)) unstopped.emplace_back("BLE clean-up");
  ending->fire();
  if (!unstopped.empty()) {
    for (const auto& name : unstopped) log::error(target, "task did not stop in time", {{"task", name}});
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(parts.stop_limit).count();
    co_return make_unexpected(
        DaemonError{{fmt::format("shutdown did not complete within {} ms", limit), fmt::format("still running: {}",
                                                                                              fmt::join(unstopped, ", "))},
                    true});
  }
  if (!*service_result) {
    log::error(target, "service exited with error", {{"error", service_result->error()}});
    co_return make_unexpected(DaemonError{{service_result->error()}, false});
  }
  if (critical) co_return make_unexpected(DaemonError{{fmt::format("{} stopped while the daemon was running", *critical)}, false});
  log::info(target, "vellmor-edge-daemon stopped");
  co_return 0;
}

int daemon_process_main(int argc, char** argv, DaemonParts parts) {
  std::signal(SIGPIPE, SIG_IGN);
  // Every thread that allocates would get an arena of its own, each holding freed memory; the
  // daemon's threads mostly wait on I/O, so two arenas serve them without contention.
  mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (!parsed.cli) {
    if (!parsed.out.empty()) write_stdout(parsed.out);
    if (!parsed.err.empty()) write_stderr(parsed.err);
    return parsed.status;
  }

  std::optional<expected<int, DaemonError>> result;
  {
    std::unique_ptr<asio::io_context> main_io;
    std::unique_ptr<asio::thread_pool> workers;
    try {
      main_io = std::make_unique<asio::io_context>(1);
      workers = std::make_unique<asio::thread_pool>(task_workers);
    } catch (const std::exception& e) {
      write_stderr(fmt::format("Failed building the Runtime: {}\n", e.what()));
      return 1;
    }
    auto on_done = [&result, &main_io](std::exception_ptr failure, expected<int, DaemonError> value) {
      if (failure) value = make_unexpected(DaemonError{{exception_text(failure)}, false});
      result = std::move(value);
      main_io->stop();
    };
    asio::co_spawn(*main_io, daemon_main(std::move(*parsed.cli), std::move(parts), workers->get_executor()),
                   std::move(on_done));
    main_io->run();
    if (result && !*result && result->error().abandon_tasks) {
      // Tasks that did not stop may hold threads that never return: end without waiting for them.
      write_stderr(format_error_report(result->error()));
      std::fflush(nullptr);
      ::_exit(1);
    }
    workers->stop();
    workers->join();
  }
  if (!result) return 1;
  if (!*result) {
    write_stderr(format_error_report(result->error()));
    return 1;
  }
  return **result;
}

}  // namespace vellmor::edge
