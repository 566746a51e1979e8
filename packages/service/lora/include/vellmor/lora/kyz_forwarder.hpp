#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/lora/liveness.hpp"
#include "vellmor/lora/outcome.hpp"

namespace vellmor::lora {

// The network server's application under which every Kyz controller is provisioned.
inline constexpr std::string_view kKyzApplicationId = "9750b9a0-0000-4000-a000-000000000002";
inline constexpr std::string_view kDefaultKyzClientId = "vellmor-kyz-ingest";
inline constexpr std::string_view kDefaultKyzIngestUrl = "http://functions:9000/kyz-lorawan-ingest";
// In a folder of its own (created 0700 when missing): the record is only written into a folder
// that is not world-writable, which /tmp itself is.
inline constexpr std::string_view kDefaultPoisonFile = "/tmp/vellmor-lora/kyz-ingest.poison";
inline constexpr std::uint32_t kUnknownDeviceAttempts = 3;
inline constexpr std::uint32_t kDefaultPoisonAttempts = 5;
inline constexpr std::uint64_t kDefaultPoisonSecs = 900;

// The forwarder mode's subscriptions, in order: the controllers' uplinks, then their transmit
// acknowledgements.
std::vector<std::string> kyz_topic_filters();

// How long one failing message may hold up the controllers' event stream.
struct PoisonBudget {
  std::uint32_t unknown_attempts = kUnknownDeviceAttempts;  // unknown device, identity mismatch
  std::uint32_t failed_attempts = kDefaultPoisonAttempts;   // every other counted failure ...
  std::uint64_t failed_secs = kDefaultPoisonSecs;           // ... is given up only when both are reached

  // "PoisonBudget { unknown_attempts: 3, failed_attempts: 5, failed_secs: 900 }"
  std::string debug_text() const;

  friend bool operator==(const PoisonBudget&, const PoisonBudget&) = default;
};

// KYZ_INGEST_POISON_SECS and KYZ_INGEST_POISON_ATTEMPTS (0 becomes 1, values beyond 32 bits the
// largest 32-bit value); unreadable values give the defaults.
PoisonBudget poison_budget_from_env();

// The one message that is failing now.
struct PoisonRecord {
  std::uint64_t key = 0;            // message_key
  std::uint64_t first_failure = 0;  // Unix seconds of its first counted failure
  std::uint32_t attempts = 0;       // counted failures, saturating

  friend bool operator==(const PoisonRecord&, const PoisonRecord&) = default;
};

// FNV-1a (64 bit) over the topic, one zero byte and the payload: a redelivery has the same key.
std::uint64_t message_key(std::string_view topic, std::string_view payload);

// The record file's text: "key first_failure attempts", no line end.
std::string poison_record_text(const PoisonRecord& record);
// The first three white-space separated tokens as key, first failure and attempts; nothing
// when there are fewer or one is not a number of its width.
std::optional<PoisonRecord> parse_poison_record(std::string_view text);
// The record kept in the file; nothing when the file is missing, unreadable, a symbolic link
// or does not parse. The file is left as it is.
std::optional<PoisonRecord> read_poison_record(const std::filesystem::path& path);

struct KyzForwarderSettings {
  std::string url{kDefaultKyzIngestUrl};  // KYZ_INGEST_URL as set; trailing "/" are dropped on use
  std::string token;  // CHIRPSTACK_WEBHOOK_TOKEN already cleaned by normalize_api_key; must not be empty
  PoisonBudget budget;
  std::filesystem::path poison_file{std::string(kDefaultPoisonFile)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  UnixClock clock = now_unix_secs;
};

// KYZ_INGEST_URL, the budget and KYZ_INGEST_POISON_FILE from the environment; `token` is left
// empty: the caller reads and cleans CHIRPSTACK_WEBHOOK_TOKEN and refuses to start without it.
KyzForwarderSettings kyz_forwarder_settings_from_env();

// Hands controller events to the functions service and keeps the failing-message record. Owned
// by the MQTT loop's handler; the record is behind a lock all the same.
class KyzForwarder {
 public:
  // Builds the HTTP client (Authorization "Bearer {token}", Content-Type "application/json")
  // and restores the failing-message record from the settings' file.
  static expected<KyzForwarder, http::ClientError> create(KyzForwarderSettings settings);

  KyzForwarder(KyzForwarder&&) noexcept;
  KyzForwarder& operator=(KyzForwarder&&) noexcept;
  ~KyzForwarder();

  const std::string& endpoint() const;  // without trailing "/"
  const PoisonBudget& budget() const;
  const std::filesystem::path& poison_file() const;
  std::optional<PoisonRecord> poison_record() const;
  http::HttpClient& client();

  struct Count {
    std::uint32_t attempts = 0;  // this failure included
    std::uint64_t age_secs = 0;  // since the first counted failure; 0 when the clock went back
  };
  // One more counted failure of the message with this key; a different message replaces the
  // record. The file is rewritten; a failed write is logged and counting goes on in memory.
  Count note_poison_failure(std::uint64_t key);
  // Forgets the record and removes its file (a missing file is no error).
  void clear_poison_record();

  struct State;

 private:
  explicit KyzForwarder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The handler of the forwarder mode: POSTs the payload unchanged to {endpoint}?event={kind} and
// settles the message from the answer (Ok, Permanent, or Transient for redelivery). `topic`
// and `payload` must stay valid until the returned awaitable completes.
boost::asio::awaitable<IngestOutcome> forward_controller_event(KyzForwarder& forwarder, std::string_view topic,
                                                               std::string_view payload);

}  // namespace vellmor::lora
