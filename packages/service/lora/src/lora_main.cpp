/*
 * Starts the service in the mode named by the first argument and returns the process exit status.
 * "healthcheck" prints one line and ends, "kyz-ingest" forwards events to the HTTP function, and
 * any other value or none runs the sensor mode. Both long-running modes read their settings from
 * the environment, build their HTTP side, and start the background tasks on a Runtime. They then
 * block in Runtime::run until the MQTT consumer loop ends, and finish turns that end into a
 * status.
 */
#include "vellmor/bridge_core/common_config.hpp"
#include "vellmor/lora/lora_main.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "vellmor/json/utf8.hpp"
#include "vellmor/log/filter.hpp"
#include "vellmor/log/redact.hpp"
#include "vellmor/lora/background_tasks.hpp"
#include "vellmor/lora/consumer.hpp"
#include "vellmor/lora/env.hpp"
#include "vellmor/lora/ingest.hpp"
#include "vellmor/lora/kyz_forwarder.hpp"
#include "vellmor/lora/liveness.hpp"
#include "vellmor/lora/storage.hpp"

namespace vellmor::lora {
namespace {

constexpr std::string_view kMainTarget = "vellmor_lora";
// Deployment defaults: the service names of the Edge Server's container stack.
constexpr std::string_view kDefaultMqttHost = "mosquitto";
constexpr std::string_view kDefaultMqttPort = "1883";
constexpr std::string_view kDefaultReportingUrl = "http://timescale-api:3001";

// One multi-threaded runtime for a running mode: the MQTT loop on a strand, the background
// tasks beside it.
class Runtime {
 public:
  Runtime() = default;
  // Joining here is required: destroying a std::thread that is still joinable terminates the
  // program.
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the loop to its end; the background tasks are abandoned with the runtime.
  ConsumerEnd run(boost::asio::awaitable<ConsumerEnd> loop) {
    // Spawned before the threads start, so io_.run() finds work and does not return at once. The
    // strand keeps the loop's own steps from running in parallel although several threads serve
    // the context.
    auto done = boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(loop), boost::asio::use_future);
    // hardware_concurrency may return 0 when the number is unknown, and without a thread
    // done.get() would wait forever.
    const unsigned count = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
    // Blocks the calling thread until the loop ends. An exception from the loop is rethrown here
    // and reaches the handler in lora_main after the Runtime has stopped.
    return done.get();
  }

 private:
  // Handlers that are already running finish before join returns, and queued ones are dropped. It
  // must not be called from one of the pool's own threads, which cannot join itself.
  void stop() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
};

int finish(ConsumerEnd end, std::string_view stopped) {
  // An unusable broker URL is a configuration fault: the loop has logged it, and a zero status
  // would let a supervisor treat the container as cleanly done.
  if (end == ConsumerEnd::InvalidBrokerUrl) return 1;
  log::info(kMainTarget, stopped);
  return 0;
}

// Returns 1 before connecting when the API key is refused or the HTTP client cannot be built.
int run_sensor_mode(const std::string& broker_url) {
  const std::string reporting_url = env_text_or("REPORTING_URL", kDefaultReportingUrl);
  auto api_key = bridge_core::normalize_api_key("REPORTING_API_KEY", env_text_or("REPORTING_API_KEY", ""));
  if (!api_key) {
    log::error(kMainTarget, api_key.error());
    return 1;
  }
  const std::string source = env_text_or("SOURCE", "lora");
  // The redacted copies are for the log line alone; the consumer and the storage get the original
  // URLs, which may carry user information.
  const std::string shown_broker = log::redact_url_userinfo(broker_url);
  const std::string shown_api = log::redact_url_userinfo(reporting_url);
  log::info(kMainTarget, "vellmor-lora starting",
            {{"mqtt_url", shown_broker}, {"timescale_api_url", shown_api}, {"source", source}});

  // Declared before tasks, so it is destroyed after them and the executor they were given outlives
  // them.
  Runtime runtime;
  BackgroundTasks tasks = start_background_tasks(runtime.executor());

  // MQTT brokers disconnect the older session when a second one connects with the same client id,
  // so instances running side by side need different ids.
  ConsumerSettings settings{broker_url, env_text_or("MQTT_CLIENT_ID", "vellmor-lora"), {std::string(kSensorTopic)},
                            mqtt_credentials_from_env()};

  StorageSettings storage_settings;
  storage_settings.reporting_url = reporting_url;
  storage_settings.api_key = std::move(*api_key);
  storage_settings.source = source;
  auto storage = Storage::create(storage_settings);
  if (!storage) {
    const std::string error = storage.error().to_string();
    log::error(kMainTarget, "cannot build the HTTP client", {{"error", error}});
    return 1;
  }
  auto shared_storage = std::make_shared<Storage>(std::move(*storage));
  // The captured shared_ptr keeps the storage alive as long as the handler exists. The topic is
  // not needed, as this mode subscribes to a single filter.
  MessageHandler handler = [shared_storage](std::string, std::string payload) {
    return ingest_uplink(*shared_storage, std::move(payload));
  };
  const ConsumerEnd end = runtime.run(
      run_consumer(std::move(settings), tasks.shutdown, tasks.liveness, std::move(handler)));
  return finish(end, "vellmor-lora stopped");
}

// Owns the forwarder, topic and payload in its coroutine frame. forward_controller_event takes
// references and views, and the handler's own parameters are gone before the awaitable has run.
boost::asio::awaitable<IngestOutcome> forward(std::shared_ptr<KyzForwarder> forwarder, std::string topic,
                                             std::string payload) {
  co_return co_await forward_controller_event(*forwarder, topic, payload);
}

// Checks the token before anything else is built, so a missing one ends the start with status 1
// instead of letting events fail one by one.
int run_forwarder_mode(const std::string& broker_url) {
  KyzForwarderSettings forwarder_settings = kyz_forwarder_settings_from_env();
  auto token = bridge_core::normalize_api_key("CHIRPSTACK_WEBHOOK_TOKEN", env_text_or("CHIRPSTACK_WEBHOOK_TOKEN", ""));
  if (!token) {
    log::error(kMainTarget, token.error());
    return 1;
  }
  if (token->empty()) {
    log::error(kMainTarget, "CHIRPSTACK_WEBHOOK_TOKEN is not set; the function would refuse every event");
    return 1;
  }
  forwarder_settings.token = std::move(*token);
  // Copied because the settings are moved into create on the next line, while the URL is still
  // needed for the start message.
  const std::string url = forwarder_settings.url;
  auto forwarder = KyzForwarder::create(std::move(forwarder_settings));
  if (!forwarder) {
    log::error(kMainTarget, "cannot build the HTTP client: " + forwarder.error().to_string());
    return 1;
  }
  auto shared_forwarder = std::make_shared<KyzForwarder>(std::move(*forwarder));
  const std::string shown_broker = log::redact_url_userinfo(broker_url);
  const std::string shown_url = log::redact_url_userinfo(url);
  const std::string budget = shared_forwarder->budget().debug_text();
  log::info(kMainTarget, "vellmor-lora kyz-ingest starting",
            {{"mqtt_url", shown_broker}, {"url", shown_url}, {"budget", budget}});

  Runtime runtime;
  BackgroundTasks tasks = start_background_tasks(runtime.executor());
  ConsumerSettings settings{broker_url, env_text_or("MQTT_CLIENT_ID", kDefaultKyzClientId), kyz_topic_filters(),
                            mqtt_credentials_from_env()};
  // All messages share one forwarder and with it one poison record, which is what lets
  // redeliveries of an event add up.
  MessageHandler handler = [shared_forwarder](std::string topic, std::string payload) {
    return forward(shared_forwarder, std::move(topic), std::move(payload));
  };
  const ConsumerEnd end = runtime.run(
      run_consumer(std::move(settings), tasks.shutdown, tasks.liveness, std::move(handler)));
  return finish(end, "vellmor-lora kyz-ingest stopped");
}

}  // namespace

std::string broker_url_from_env() {
  // Set but not UTF-8 counts as unset, and then the parts decide.
  const char* url = std::getenv("MQTT_URL");
  // A usable MQTT_URL is taken whole, and MQTT_HOST and MQTT_PORT are then not looked at.
  if (url != nullptr && json::valid_utf8(url)) return url;
  return "mqtt://" + env_text_or("MQTT_HOST", kDefaultMqttHost) + ":" + env_text_or("MQTT_PORT", kDefaultMqttPort);
}

log::Options log_options_from_env() {
  log::Options options;
  options.format = log::Format::JsonLines;
  options.color = log::ColorMode::Never;
  options.stream = log::Stream::Stdout;
  // VELLMOR_LOG wins if the strict parser accepts it; otherwise LOG_LEVEL is read leniently, with
  // "info" as the default.
  if (auto strict = log::strict_filter_from_env("VELLMOR_LOG")) {
    options.filter = std::move(*strict);
  } else {
    options.filter = log::parse_filter_lenient(env_text_or("LOG_LEVEL", "info"));
  }
  return options;
}

// The health check returns before logging is installed, so its report line is the one thing this
// function writes to stdout. In the other modes, a standard exception from a running mode is
// logged and becomes status 1.
int lora_main(int argc, const char* const* argv) {
  const std::string_view mode = argc > 1 && argv[1] != nullptr ? std::string_view(argv[1]) : std::string_view();
  if (mode == "healthcheck") {
    const HealthReport report = health_check_from_env();
    std::fwrite(report.line.data(), 1, report.line.size(), stdout);
    std::fflush(stdout);
    return report.exit_status;
  }
  log::install(log_options_from_env());
  const std::string broker_url = broker_url_from_env();
  try {
    return mode == "kyz-ingest" ? run_forwarder_mode(broker_url) : run_sensor_mode(broker_url);
  } catch (const std::exception& failure) {
    log::error(kMainTarget, "vellmor-lora failed", {{"error", failure.what()}});
    return 1;
  }
}

}  // namespace vellmor::lora
