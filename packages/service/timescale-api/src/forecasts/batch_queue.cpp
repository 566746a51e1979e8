/*
 * A bounded first-in, first-out queue of prediction batches, whose mutex also guards the flag that
 * tells push whether the caller must start a worker.
 */
#include "vellmor/timescale_api/forecasts/batch_queue.hpp"

#include <utility>

namespace vellmor::timescale_api {

PredictionBatchQueue::Pushed PredictionBatchQueue::push(PredictionBatch batch) {
  std::lock_guard lock(mutex_);
  if (waiting_.size() >= capacity_) return Pushed::Refused;
  waiting_.push_back(std::move(batch));
  return std::exchange(worker_running_, true) ? Pushed::Queued : Pushed::StartWorker;
}

std::optional<PredictionBatch> PredictionBatchQueue::next() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    // Cleared under the same lock as the emptiness test, so a push comes either before it and is
    // taken, or after it and gets StartWorker.
    worker_running_ = false;
    return std::nullopt;
  }
  PredictionBatch batch = std::move(waiting_.front());
  waiting_.pop_front();
  return batch;
}

std::size_t PredictionBatchQueue::drop_waiting() {
  std::lock_guard lock(mutex_);
  return std::exchange(waiting_, {}).size();
}

std::size_t PredictionBatchQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace vellmor::timescale_api
