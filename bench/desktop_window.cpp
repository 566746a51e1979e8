// vellmor-desktop's start-up, memory and command round trip beside a bare WebKitGTK window, on the
// display and session bus it is started in (bench/desktop_window.sh gives it an Xvfb display and
// a session bus of its own). Three programs take turns, one at a time:
//   - bench_desktop_shell_window: our window shell with the desktop's settings and its command
//     dispatcher (desktop_window/shell_window.cpp), serving the bench page;
//   - bench_desktop_bare_window: the baseline, a bare GTK 3 + WebKitGTK 4.1 window serving the same
//     page from the same kind of scheme and answering every command with a fixed text;
//   - vellmor-desktop itself, unchanged, with its own page.
// The bench page sends get_ble_status as soon as it is parsed, then, once it has loaded, the round
// trips one after the other, then its report. Figures per run: start to the first command's
// arrival in the program and to the page holding its answer (the page's wall clock against this
// program's at the fork), start to the window's map on the X server, the round trips' p50/p99, the
// memory of the program's whole process tree (VmRSS summed over the program and the WebKit
// processes under it, and their Pss, which counts shared pages once) once the page reported and
// again `settle` after the map, and the tree's CPU time (user and system, the steadier figure on a
// shared machine) up to the first command, up to the map and per round trip. For vellmor-desktop,
// which has no report, only the map and the memory after `settle`. One warm-up run of each first;
// then each repetition runs all three, the order reversed every other time.
//   bench_desktop_window [repetitions, default 7] [round trips per run, default 2000]
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_window/page_report.hpp"
#include "process_tree.hpp"
#include "vellmor/fixtures/service_process.hpp"

// Last: Xlib's macros (None, Success, Bool, ...) would otherwise reach into the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace fixtures = vellmor::fixtures;

constexpr auto settle = 2s;
constexpr auto run_limit = 60s;

// --- the windows' maps on the X server ---------------------------------------------------------

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Top-level windows appear as children of the root window (no window manager on the bench's
// display); a window belongs to the program whose pid it carries in _NET_WM_PID.
class MapWatch {
 public:
  MapWatch() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XSetErrorHandler(ignore_x_error);
    net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~MapWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  bool open() const { return display_ != nullptr; }

  // Forgets the maps of earlier runs.
  void drain() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // Waits up to `limit` for a map of one of `pid`'s windows; when it came.
  std::optional<Clock::time_point> wait_for_map(pid_t pid, std::chrono::milliseconds limit) {
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    if (XPending(display_) == 0 && ::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      const auto at = Clock::now();
      if (event.type == MapNotify && window_pid(event.xmap.window) == pid) return at;
    }
    return std::nullopt;
  }

 private:
  std::optional<pid_t> window_pid(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
      return std::nullopt;
    }
    std::optional<pid_t> pid;
    // Format 32 properties come as longs.
    if (format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<const long*>(data));
    XFree(data);
    return pid;
  }

  Display* display_;
  Atom net_wm_pid_ = 0;
};

// --- one run -----------------------------------------------------------------------------------

struct Program {
  std::string name;
  fs::path path;
  bool reports = false;  // serves the bench page, which reports
};

using vellmor::bench::TreeMemory;

// Milliseconds from the start; CPU time of the whole process tree.
struct RunFigures {
  double mapped_ms = 0;
  double mapped_cpu_ms = 0;
  double arrived_ms = 0;  // the first command, at the program
  double arrived_cpu_ms = 0;
  double answered_ms = 0;
  TreeMemory answered;
  TreeMemory settled;
  double p50_us = 0;
  double p99_us = 0;
  double round_trip_cpu_us = 0;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The report line, once the program printed it.
std::optional<nlohmann::json> find_report(const std::string& out) {
  const auto at = out.find(vellmor::bench::report_prefix);
  if (at == std::string::npos) return std::nullopt;
  const auto end = out.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  const auto start = at + std::string_view(vellmor::bench::report_prefix).size();
  return nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
}

// Every process that ended up under this one (WebKit's, orphaned by the program's end) reaped.
void reap_orphans() {
  const auto until = Clock::now() + 10s;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == ECHILD) return;
    if (pid > 0) continue;
    if (Clock::now() > until) {
      for (const pid_t left : vellmor::bench::process_tree(::getpid())) {
        if (left != ::getpid()) ::kill(left, SIGKILL);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
}

void stop(fixtures::ServiceProcess& process) {
  process.signal(SIGTERM);
  if (!process.wait_exit(5s)) {
    process.signal(SIGKILL);
    (void)process.wait_exit(5s);
  }
  reap_orphans();
}

std::string tail(const std::string& text) { return text.size() > 2000 ? text.substr(text.size() - 2000) : text; }

vellmor::expected<RunFigures, std::string> run_once(const Program& program,
                                                     const std::map<std::string, std::string>& env, MapWatch& x) {
  x.drain();
  const auto started_wall = std::chrono::system_clock::now();
  const auto started = Clock::now();
  auto process = fixtures::ServiceProcess::start({program.path, {}, env});
  if (!process) return vellmor::make_unexpected(program.name + ": " + process.error());
  auto& p = **process;
  const auto failed = [&](const std::string& what) {
    std::string message = fmt::format("{}: {}\n{}", program.name, what, tail(p.err()));
    stop(p);
    return vellmor::make_unexpected(std::move(message));
  };

  RunFigures figures;
  std::optional<Clock::time_point> mapped;
  bool reported = false;
  while (!mapped || (program.reports && !reported) || Clock::now() < *mapped + settle) {
    if (Clock::now() > started + run_limit) return failed("no window or no report within the time limit");
    if (!mapped) {
      mapped = x.wait_for_map(p.pid(), 5ms);
      if (mapped) {
        figures.mapped_ms = ms_between(started, *mapped);
        figures.mapped_cpu_ms = vellmor::bench::tree_cpu_seconds(p.pid()) * 1e3;
      }
    } else {
      std::this_thread::sleep_for(5ms);
    }
    if (program.reports && !reported) {
      if (const auto report = find_report(p.out())) {
        if (report->is_discarded() || report->contains("error")) return failed("the page reported " + report->dump());
        figures.answered = vellmor::bench::tree_memory(p.pid());
        const double started_ms = std::chrono::duration<double, std::milli>(started_wall.time_since_epoch()).count();
        figures.arrived_ms = (*report)["first_arrived_at_ms"].get<double>() - started_ms;
        figures.answered_ms = (*report)["first_answered_at_ms"].get<double>() - started_ms;
        figures.p50_us = (*report)["p50_us"].get<double>();
        figures.p99_us = (*report)["p99_us"].get<double>();
        figures.arrived_cpu_ms = (*report)["first_cpu_ms"].get<double>();
        figures.round_trip_cpu_us = (*report)["round_trip_cpu_us"].get<double>();
        reported = true;
      }
    }
    if (p.wait_exit(0ms)) return failed(fmt::format("ended early with status {}", *p.wait_exit(0ms)));
  }
  figures.settled = vellmor::bench::tree_memory(p.pid());
  stop(p);
  return figures;
}

// --- the table ---------------------------------------------------------------------------------

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

template <class Field>
double median_of(const std::vector<RunFigures>& runs, Field field) {
  std::vector<double> values;
  for (const auto& run : runs) values.push_back(field(run));
  return median(values);
}

void print_row(const char* figure, double ours, double base, const char* format = "{:>12.1f}") {
  fmt::print("  {:<40}{}{}{:>10.2f}\n", figure, fmt::format(fmt::runtime(format), ours),
             fmt::format(fmt::runtime(format), base), ours / base);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int rounds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 2000;
  for (const char* needed : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    if (std::getenv(needed) == nullptr) {
      fmt::print(stderr, "bench_desktop_window: {} is not set (bench/desktop_window.sh provides it)\n", needed);
      return 2;
    }
  }
  MapWatch x;
  if (!x.open()) {
    fmt::print(stderr, "bench_desktop_window: cannot open the display {}\n", std::getenv("DISPLAY"));
    return 2;
  }
  // WebKit's processes outlive the program they belong to by a moment: reaped here, so that one
  // run never overlaps the next.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  char work_template[] = "/tmp/vellmor-desktop-bench-XXXXXX";
  if (::mkdtemp(work_template) == nullptr) return 2;
  const fs::path work = work_template;
  for (const char* folder : {"home", "data", "cache", "config"}) fs::create_directories(work / folder);
  const std::map<std::string, std::string> env{
      {"DISPLAY", std::getenv("DISPLAY")},
      {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
      {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")},
      // No BlueZ: vellmor-desktop's BLE side finds no system bus rather than this machine's radio.
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (work / "no-system-bus").string()},
      {"HOME", (work / "home").string()},
      {"XDG_DATA_HOME", (work / "data").string()},
      {"XDG_CACHE_HOME", (work / "cache").string()},
      {"XDG_CONFIG_HOME", (work / "config").string()},
      {"GSETTINGS_BACKEND", "memory"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"NO_COLOR", "1"},
      {"BENCH_ROUNDS", std::to_string(rounds)},
  };

  const Program shell{"shell + dispatcher", VELLMOR_BENCH_SHELL_WINDOW_BIN, true};
  const Program bare{"bare WebKitGTK", VELLMOR_BENCH_BARE_WINDOW_BIN, true};
  const Program desktop{"vellmor-desktop", VELLMOR_DESKTOP_BIN, false};
  std::map<std::string, std::vector<RunFigures>> runs;
  int status = 0;
  for (int repetition = -1; repetition < repetitions && status == 0; ++repetition) {
    const auto order = repetition % 2 == 0 ? std::array{&bare, &shell, &desktop} : std::array{&desktop, &shell, &bare};
    for (const Program* program : order) {
      auto figures = run_once(*program, env, x);
      if (!figures) {
        fmt::print(stderr, "bench_desktop_window: {}\n", figures.error());
        status = 1;
        break;
      }
      if (repetition >= 0) runs[program->name].push_back(*figures);  // the first round warms up
    }
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (status != 0) return status;

  const auto& ours = runs[shell.name];
  const auto& base = runs[bare.name];
  const auto& whole = runs[desktop.name];
  const auto row = [&](const char* figure, const std::vector<RunFigures>& side, auto field,
                       const char* format = "{:>12.1f}") {
    print_row(figure, median_of(side, field), median_of(base, field), format);
  };
  const auto settled_after = fmt::format("{} s after the window mapped", std::chrono::seconds(settle).count());
  const auto settled_rss = "RSS " + settled_after + " (MiB)";
  const auto settled_pss = "PSS " + settled_after + " (MiB)";

  fmt::print("Window start-up, memory and invoke round trip under Xvfb (WEBKIT_DISABLE_COMPOSITING_MODE=1):\n"
             "medians of {} runs of each program, taking turns, after one warm-up run each; {} round trips a run\n\n",
             repetitions, rounds);
  fmt::print("  {:<40}{:>12}{:>12}{:>10}\n", "", "shell+disp.", "bare", "ratio");
  row("start to first command received (ms)", ours, [](const RunFigures& r) { return r.arrived_ms; });
  row("start to first command answered (ms)", ours, [](const RunFigures& r) { return r.answered_ms; });
  row("start to window mapped (ms)", ours, [](const RunFigures& r) { return r.mapped_ms; });
  row("CPU to first command received (ms)", ours, [](const RunFigures& r) { return r.arrived_cpu_ms; });
  row("CPU to window mapped (ms)", ours, [](const RunFigures& r) { return r.mapped_cpu_ms; });
  row("RSS after the page answered (MiB)", ours, [](const RunFigures& r) { return r.answered.rss_mib; });
  row("PSS after the page answered (MiB)", ours, [](const RunFigures& r) { return r.answered.pss_mib; });
  row(settled_rss.c_str(), ours, [](const RunFigures& r) { return r.settled.rss_mib; });
  row(settled_pss.c_str(), ours, [](const RunFigures& r) { return r.settled.pss_mib; });
  row("invoke round trip p50 (us)", ours, [](const RunFigures& r) { return r.p50_us; }, "{:>12.0f}");
  row("invoke round trip p99 (us)", ours, [](const RunFigures& r) { return r.p99_us; }, "{:>12.0f}");
  row("CPU per invoke round trip (us)", ours, [](const RunFigures& r) { return r.round_trip_cpu_us; }, "{:>12.0f}");
  fmt::print("\n  {:<40}{:>12}{:>12}{:>10}\n", "", "desktop", "bare", "ratio");
  row("start to window mapped (ms)", whole, [](const RunFigures& r) { return r.mapped_ms; });
  row("CPU to window mapped (ms)", whole, [](const RunFigures& r) { return r.mapped_cpu_ms; });
  row(settled_rss.c_str(), whole, [](const RunFigures& r) { return r.settled.rss_mib; });
  row(settled_pss.c_str(), whole, [](const RunFigures& r) { return r.settled.pss_mib; });
  fmt::print("\n  Memory and CPU: the program's process and every process under it (WebKit's web and\n"
             "  network processes); VmRSS summed (shared pages counted in each), Pss summed (shared pages\n"
             "  split), user + system CPU time in clock ticks. Processes: shell+disp. {}, bare {}, desktop {}.\n"
             "  \"Answered\": when the page's report came, after its first command and the round trips.\n"
             "  vellmor-desktop runs unchanged, with its own page and set-up hook (tray, BLE side with no\n"
             "  system bus); it has no report, so only its map and its memory after the settling time.\n",
             ours.back().settled.processes, base.back().settled.processes, whole.back().settled.processes);
  return 0;
}
