#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Batch forecast runs waiting for their turn. One batch runs at a time, so batches never crowd
// the engine or the database pool, and only a bounded number may wait.
namespace vellmor::timescale_api {

// Batches that may wait behind the running one; a run-batch request beyond them is refused.
inline constexpr std::size_t kPredictionBatchQueueCapacity = 8;

struct PredictionBatch {
  std::vector<double> serial_numbers;
  std::vector<std::string> parameters;
};

class PredictionBatchQueue {
 public:
  explicit PredictionBatchQueue(std::size_t capacity = kPredictionBatchQueueCapacity) : capacity_(capacity) {}
  PredictionBatchQueue(const PredictionBatchQueue&) = delete;
  PredictionBatchQueue& operator=(const PredictionBatchQueue&) = delete;

  enum class Pushed {
    Refused,      // `capacity` batches already wait
    Queued,       // the running worker will take it
    StartWorker,  // no worker runs: the caller starts one, which takes it
  };
  Pushed push(PredictionBatch batch);

  // The worker's next batch; none when nothing waits, and the worker then ends (the next push
  // asks for a new one).
  std::optional<PredictionBatch> next();

  // Drops what waits (the service is stopping); the number dropped.
  std::size_t drop_waiting();

  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::deque<PredictionBatch> waiting_;
  std::size_t capacity_;
  bool worker_running_ = false;
};

}  // namespace vellmor::timescale_api
