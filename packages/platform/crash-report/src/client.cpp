/*
 * Builds crash events, keeps them in a bounded queue and delivers them from one worker thread,
 * with a process-wide client on top. A capture copies the breadcrumbs, builds the envelope on the
 * calling thread and enqueues it; run() then takes one job at a time and sends it with the mutex
 * released. Records left by a crashed process enter the same queue before the worker starts. The
 * mutex in Impl guards queue, breadcrumbs, flags and counters, while a separate global mutex
 * guards the pointer to the process-wide client. Closing has a fixed order: flush, stop, abort,
 * join.
 */
#include "vellmor/crash_report/client.hpp"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "crash_record.hpp"
#include "event.hpp"
#include "fatal_handlers.hpp"
#include "transport.hpp"
#include "vellmor/crash_report/proxy.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::crash_report {

namespace {

constexpr std::string_view target = "vellmor_crash_report::client";
// A record is a few kilobytes; anything much larger is not one of ours.
constexpr std::uintmax_t max_record_bytes = 256 * 1024;
// What the guard and the destructor give the queue before the worker stops.
constexpr auto closing_bound = std::chrono::seconds(2);

using SystemClock = std::chrono::system_clock;

struct Job {
  std::string envelope;
  std::filesystem::path record;  // removed once the service answered
};

// Fills what every live event shares. Breadcrumbs are left to the caller, because reading them
// needs the client's mutex.
detail::EventInput base_event(const Settings& settings, Level level) {
  detail::EventInput input;
  input.event_id = detail::new_event_id();
  input.timestamp = SystemClock::now();
  input.level = level;
  input.release = settings.release;
  input.environment = settings.environment;
  return input;
}

// Gives an empty string when the size cannot be read or exceeds the limit. The record parser
// rejects empty text, so the caller then removes such a file like any other unreadable record.
std::string read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > max_record_bytes) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

struct Client::Impl {
  explicit Impl(Settings s)
      : settings(std::move(s)),
        proxy(proxy_for(settings.dsn.scheme, settings.env ? settings.env : config::process_env())) {}

  bool enqueue(Job job) {
    {
      std::lock_guard lock(mutex);
      // A capacity of 0 still admits one job. Jobs arriving after the stop count as dropped too,
      // since the worker will not take them.
      if (stopping || queue.size() >= std::max<std::size_t>(1, settings.queue_capacity)) {
        ++stats.dropped;
        return false;
      }
      queue.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }

  // Returns a copy, so the event can be turned into JSON without holding the mutex.
  std::vector<detail::Breadcrumb> crumbs() {
    std::lock_guard lock(mutex);
    return {breadcrumbs.begin(), breadcrumbs.end()};
  }

  std::string capture(detail::EventInput input) {
    const std::string id = input.event_id;
    std::string envelope = detail::envelope(id, detail::event_json(input), SystemClock::now());
    return enqueue({std::move(envelope), {}}) ? id : std::string();
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      // Bounded, so a lost wake-up costs a second and no more.
      wake.wait_for(lock, std::chrono::seconds(1), [&] { return stopping || !queue.empty(); });
      // Tested before the queue, so jobs still waiting at the stop are abandoned. A waiting crash
      // record keeps its file and is picked up by the next start.
      if (stopping) break;
      if (queue.empty()) continue;
      Job job = std::move(queue.front());
      queue.pop_front();
      // Set under the same lock as the pop, so flush() cannot see an empty queue while the job is
      // between queue and delivery.
      in_flight = true;
      // Delivery and report() must run unlocked: captures would otherwise wait for the network,
      // and a warning logged by report() can come back through the log observer into
      // add_breadcrumb, which takes this same mutex.
      lock.unlock();
      const auto delivery = detail::deliver(settings, proxy, job.envelope, settings.request_timeout, abort);
      report(delivery);
      // An answer of any status removes the record, so a refused one is not sent again at each
      // start. Without an answer the file stays for a later attempt.
      if (delivery.answered() && !job.record.empty()) {
        std::error_code ec;
        std::filesystem::remove(job.record, ec);
      }
      lock.lock();
      in_flight = false;
      ++(delivery.accepted() ? stats.sent : stats.failed);
      idle.notify_all();
    }
    in_flight = false;
    idle.notify_all();
  }

  static void report(const detail::Delivery& delivery) {
    // The texts carry neither the key (it travels in a header) nor the proxy's user-info.
    if (!delivery.answered()) {
      log::warn(target, "crash report not delivered", {{"error", delivery.error}});
    } else if (!delivery.accepted()) {
      log::warn(target, "crash report refused", {{"status", delivery.status}});
    }
  }

  // Records an earlier process left: each becomes an event, removed once answered.
  void queue_pending_records() {
    if (settings.crash_dir.empty()) return;
    std::error_code ec;
    // If the folder cannot be opened, the error code overload yields an end iterator and the loop
    // does not run.
    for (const auto& entry : std::filesystem::directory_iterator(settings.crash_dir, ec)) {
      const auto& path = entry.path();
      const auto name = path.filename().string();
      if (name.ends_with(detail::partial_suffix)) {
        // Left by a handler that did not finish.
        std::filesystem::remove(path, ec);
        continue;
      }
      if (!name.ends_with(detail::record_suffix) || !entry.is_regular_file(ec)) continue;
      auto record = detail::parse_crash_record(read_small_file(path));
      if (!record) {
        log::warn(target, "crash record unreadable, removed", {{"file", name}, {"error", record.error()}});
        std::filesystem::remove(path, ec);
        continue;
      }
      detail::EventInput input;
      // The id comes from the record, so a report sent again after a lost answer carries the same
      // id.
      input.event_id = record->event_id;
      input.timestamp = SystemClock::time_point(std::chrono::seconds(record->time));
      input.level = Level::Fatal;
      // Release and environment are those of the process that crashed, which may differ from the
      // current settings.
      input.release = record->release;
      input.environment = record->environment;
      ExceptionReport exception;
      exception.type = detail::signal_name(record->signal);
      exception.value = detail::signal_description(record->signal);
      exception.mechanism = "signalhandler";
      exception.signal = record->signal;
      // The addresses belong to the earlier process's memory layout, so names and modules stay
      // empty instead of being looked up in this one.
      for (const auto address : record->frames) exception.frames.push_back(Frame{address, {}, {}, 0});
      input.exception = std::move(exception);
      std::string envelope = detail::envelope(input.event_id, detail::event_json(input), SystemClock::now());
      // A full queue leaves the rest for the next start.
      if (!enqueue({std::move(envelope), path})) break;
    }
  }

  // Must stay declared before proxy: members are initialised in declaration order, and the proxy's
  // initialiser reads settings.
  Settings settings;
  // Read once, on the creating thread: the worker never touches the environment.
  const std::string proxy;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Job> queue;
  std::deque<detail::Breadcrumb> breadcrumbs;
  bool in_flight = false;
  bool stopping = false;
  // Set at the start of close(), while stopping follows only after the flush, so events are still
  // accepted during the flush.
  bool closed = false;
  std::atomic<bool> abort{false};
  Stats stats;
  std::thread worker;
};

std::shared_ptr<Client> Client::create(Settings settings) {
  detail::prepare_transport();
  auto impl = std::make_unique<Impl>(std::move(settings));
  // Runs before the worker exists, so at most one queue's worth of records is loaded. With a
  // capacity of 32 and 40 records, 8 files wait for a later start.
  impl->queue_pending_records();
  Impl* raw = impl.get();
  // The raw pointer stays valid when the unique_ptr moves into the Client, because the Impl itself
  // does not move. The destructor joins the worker before Impl is freed.
  raw->worker = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { close(closing_bound); }

std::string Client::capture_message(Level level, std::string_view message) {
  auto input = base_event(impl_->settings, level);
  input.message = std::string(message);
  input.breadcrumbs = impl_->crumbs();
  return impl_->capture(std::move(input));
}

std::string Client::capture_exception(Level level, ExceptionReport exception) {
  auto input = base_event(impl_->settings, level);
  input.exception = std::move(exception);
  input.breadcrumbs = impl_->crumbs();
  return impl_->capture(std::move(input));
}

bool Client::send_now(Level level, ExceptionReport exception, std::chrono::milliseconds timeout) {
  auto input = base_event(impl_->settings, level);
  input.exception = std::move(exception);
  // The process may be ending with the lock held (terminate does not unwind): then the report
  // goes without its breadcrumbs rather than never.
  std::unique_lock lock(impl_->mutex, std::try_to_lock);
  if (lock) input.breadcrumbs.assign(impl_->breadcrumbs.begin(), impl_->breadcrumbs.end());
  const bool locked = lock.owns_lock();
  lock.unlock();
  const std::string envelope = detail::envelope(input.event_id, detail::event_json(input), SystemClock::now());
  // A flag nobody sets: closing the client does not cut this delivery short, only the timeout
  // bounds it.
  const std::atomic<bool> never{false};
  const auto delivery = detail::deliver(impl_->settings, impl_->proxy, envelope, timeout, never);
  if (locked && lock.try_lock()) ++(delivery.accepted() ? impl_->stats.sent : impl_->stats.failed);
  return delivery.accepted();
}

void Client::add_breadcrumb(Level level, std::string_view category, std::string_view message) {
  std::lock_guard lock(impl_->mutex);
  // Zero turns breadcrumbs off. Otherwise the oldest go first: with a limit of 100, the 101st
  // pushes out the first.
  if (impl_->settings.max_breadcrumbs == 0) return;
  impl_->breadcrumbs.push_back({SystemClock::now(), level, std::string(category), std::string(message)});
  while (impl_->breadcrumbs.size() > impl_->settings.max_breadcrumbs) impl_->breadcrumbs.pop_front();
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->idle.wait_for(lock, timeout, [&] { return impl_->queue.empty() && !impl_->in_flight; });
}

void Client::close(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(impl_->mutex);
    // A second call returns at once, without waiting for the first to finish. This lets the
    // destructor run after an explicit close().
    if (impl_->closed) return;
    impl_->closed = true;
  }
  (void)flush(timeout);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // A delivery still in flight ends at its next progress check.
  impl_->abort = true;
  // Wakes an idle worker so that it sees the stop at once; the join then waits for it to leave
  // run().
  impl_->wake.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
}

Stats Client::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

const Settings& Client::settings() const { return impl_->settings; }

// The process-wide client.
namespace {

std::mutex global_mutex;
std::shared_ptr<Client> global_client;

// Only Error keeps its level; whatever else passes the threshold is recorded as Warning.
void observe_log(log::Level level, std::string_view log_target, std::string_view message) {
  if (level < log::Level::Warn) return;
  add_breadcrumb(level == log::Level::Error ? Level::Error : Level::Warning, log_target, message);
}

}  // namespace

namespace detail {

// Hands out a shared owner, so the client outlives the call even if the guard lets go of it
// meanwhile.
std::shared_ptr<Client> current_client() {
  std::lock_guard lock(global_mutex);
  return global_client;
}

// Never blocks, for callers that may have interrupted the holder of the lock. Null means either no
// client or a busy lock.
std::shared_ptr<Client> current_client_if_free() {
  std::unique_lock lock(global_mutex, std::try_to_lock);
  return lock ? global_client : nullptr;
}

}  // namespace detail

Guard init(Settings settings) {
  bool records = false;
  if (!settings.crash_dir.empty()) {
    if (auto made = files::create_folders(settings.crash_dir, 0700); !made) {
      log::warn(target, "crash records are off: their folder cannot be created", {{"error", made.error().to_string()}});
      // Clearing the folder also keeps the new client from looking for old records there; the rest
      // of the reporting still starts.
      settings.crash_dir.clear();
    }
  }
  const std::string event_id = detail::new_event_id();
  if (!settings.crash_dir.empty()) {
    // Has to come before the settings are moved into the client below, and before the handlers
    // that rely on the prepared record are installed.
    records = detail::prepare_crash_record(settings.crash_dir, event_id, settings.release, settings.environment);
  }
  auto client = Client::create(std::move(settings));
  {
    std::lock_guard lock(global_mutex);
    global_client = client;
  }
  detail::install_fatal_handlers(records);
  log::set_observer(observe_log);
  return Guard(std::move(client));
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
  if (!client_) return;
  bool was_global = false;
  {
    std::lock_guard lock(global_mutex);
    // False when a later init() has already replaced this client, as in guard = init(...). The
    // handlers and the observer then serve the new client and must stay.
    if (global_client == client_) {
      global_client.reset();
      was_global = true;
    }
  }
  if (was_global) {
    log::set_observer({});
    detail::remove_fatal_handlers();
  }
  // Closed explicitly, since other owners may still hold the client and delay its destructor.
  client_->close(closing_bound);
  client_.reset();
}

void capture_message(Level level, std::string_view message) {
  if (auto client = detail::current_client()) (void)client->capture_message(level, message);
}

void add_breadcrumb(Level level, std::string_view category, std::string_view message) {
  if (auto client = detail::current_client()) client->add_breadcrumb(level, category, message);
}

bool active() { return detail::current_client() != nullptr; }

// With no client nothing can be queued, so the answer is true.
bool flush(std::chrono::milliseconds timeout) {
  auto client = detail::current_client();
  return !client || client->flush(timeout);
}

}  // namespace vellmor::crash_report
