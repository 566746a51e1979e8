#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "vellmor/pg/pool.hpp"
#include "vellmor/runtime/task_tracker.hpp"
#include "vellmor/timescale_api/bridges/bridge_config.hpp"
#include "vellmor/timescale_api/forecasts/batch_queue.hpp"
#include "vellmor/timescale_api/forecasts/prediction_engine.hpp"
#include "vellmor/timescale_api/readings/insert_failures.hpp"
#include "vellmor/timescale_api/caches/refresh.hpp"
#include "vellmor/timescale_api/caches/response_cache.hpp"
#include "vellmor/timescale_api/spine/settings.hpp"

namespace vellmor::timescale_api {

// Built once at start-up and shared by every handler and background task.
struct AppState {
  boost::asio::any_io_executor executor;  // the service's runtime
  ApiSettings settings;
  pg::Pool pool;
  std::optional<pg::Pool> controller_pool;
  runtime::TaskTracker background_tasks;
  ResponseCache cache;
  RefreshQueue refresh_queue;
  PredictionEngineClient engine_client;  // every prediction engine call goes through it
  PredictionBatchQueue prediction_batches;
  BacnetColumns bacnet_columns;          // added once, on the first request that needs them
  InsertFailureLog insert_failures;

  AppState(ApiSettings s, pg::Pool readings, std::optional<pg::Pool> controller, boost::asio::any_io_executor ex,
           ResponseCache response_cache)
      : executor(std::move(ex)),
        settings(std::move(s)),
        pool(std::move(readings)),
        controller_pool(std::move(controller)),
        background_tasks(executor),
        cache(std::move(response_cache)),
        refresh_queue(executor) {}
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace vellmor::timescale_api
