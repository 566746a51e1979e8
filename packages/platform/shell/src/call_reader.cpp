/*
 * Parses call arguments either at once on the GUI thread or on one worker thread, and delivers
 * results in call order. The pending count chooses the way, and the GUI queue carries the worker's
 * results back.
 */
#include "call_reader.hpp"

#include <utility>

#include "vellmor/json/strict_reader.hpp"

namespace vellmor::shell {

ReadArgs read_call_args(std::string_view text) {
  json::StrictOptions options;
  options.max_bytes = call_args_max_bytes;
  auto args = json::parse_strict(text, options);
  if (!args) return make_unexpected(args.error().to_string());
  return std::move(*args);
}

CallReader::~CallReader() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CallReader::read(std::string text, Done done) {
  // Size alone does not decide: while a large text is pending, even a 10-byte one queues behind
  // it, or its result would overtake.
  if (*pending_ == 0 && text.size() <= inline_limit) {
    done(read_call_args(text));
    return;
  }
  ++*pending_;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(text), std::move(done)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void CallReader::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto args = read_call_args(job.text);
    // Frees the raw text before the result waits in the queue.
    job.text = std::string();
    auto queue = gui_.lock();
    if (queue == nullptr) continue;
    queue->post([pending = pending_, done = std::move(job.done), args = std::move(args)]() mutable {
      // Lowered before `done` runs, so a read() made from inside it counts just the calls still
      // waiting.
      --*pending;
      done(std::move(args));
    });
  }
}

}  // namespace vellmor::shell
