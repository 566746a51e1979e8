/*
 * Posts ChirpStack device events received over MQTT to an HTTP function and turns its answer into
 * success, a permanent error or a transient one. forward_controller_event checks the topic, sends
 * the payload unchanged, and lets classify sort the status and error text. Answers that could
 * block the queue for good are counted in a single poison record, held in memory and mirrored to a
 * small file so that the count survives a restart. Once that record exceeds the PoisonBudget, the
 * event is logged in full and given up.
 */
#include "vellmor/lora/kyz_forwarder.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/lora/env.hpp"
#include "vellmor/lora/storage.hpp"

namespace vellmor::lora {
namespace {

constexpr std::string_view kKyzTarget = "vellmor_lora::kyz_ingest";
// A record is three numbers; a file much longer than that is not one.
constexpr std::size_t kRecordFileLimit = 4096;
// The function answers with short JSON; the limit only keeps a runaway answer out of memory.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// Longer answers are clipped in log lines and outcome texts (the classification reads all).
constexpr std::size_t kAnswerTextLimit = 2048;

// The hash built from these two constants is stored in the record file, so changing either one
// makes a saved record stop matching its message, and the count starts again.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Cutting at a byte limit can split a multi-byte character, so invalid bytes are replaced after
// the cut, not before it.
std::string answer_text(std::string_view body) {
  if (body.size() <= kAnswerTextLimit) return json::replace_invalid_utf8_bytes(body);
  return json::replace_invalid_utf8_bytes(body.substr(0, kAnswerTextLimit)) + "...";
}

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(unsigned status) {
  const std::string_view phrase = http::standard_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// The answer's JSON member "error" when it is a text.
std::optional<std::string> answer_error(std::string_view body) {
  // An answer that is not JSON, not an object, or has no text under "error" gives nullopt, and
  // classify then falls back to what the status alone says.
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto member = parsed->find("error");
  if (member == parsed->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// A missing error text matches no prefix. substr clamps, so an error shorter than the prefix
// compares unequal instead of reading past its end.
bool error_starts_with(const std::optional<std::string>& error, std::string_view prefix) {
  return error && std::string_view(*error).substr(0, prefix.size()) == prefix;
}

bool read_u32(std::string_view text, std::uint32_t& value) {
  std::uint64_t wide = 0;
  // Reading 64 bits first lets 4294967296 be refused as out of range instead of wrapping to 0. On
  // failure value keeps what it had.
  if (!read_u64(text, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  value = static_cast<std::uint32_t>(wide);
  return true;
}

// Up to `limit` tokens separated by Unicode white space; nothing when the text is not UTF-8.
std::optional<std::vector<std::string_view>> white_space_tokens(std::string_view text, std::size_t limit) {
  // The tokens are views into text, so the caller has to keep that text alive while it uses them.
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  // The loop runs one step past the last byte and treats the end as a separator, which is what
  // closes a token that reaches the end: in "5 100 2" the "2" is pushed at i = 7.
  for (std::size_t i = 0; i <= text.size();) {
    bool separator = i == text.size();
    std::size_t length = 1;
    if (!separator) {
      length = json::utf8_sequence_length(text, i);
      // A length of zero marks a malformed sequence; stepping on by it would also loop forever.
      if (length == 0) return std::nullopt;
      const std::string_view rest = text.substr(i, length);
      separator = json::trim_unicode_white_space_start(rest).empty();
    }
    if (separator) {
      if (start != std::string_view::npos) {
        tokens.push_back(text.substr(start, i - start));
        // Stops at the limit, so text after the last wanted token is neither checked for UTF-8 nor
        // reported.
        if (tokens.size() == limit) return tokens;
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  return tokens;
}

// Both members are views into the topic passed to split_event_topic and are valid as long as that
// string is.
struct EventTopic {
  std::string_view dev_eui;
  std::string_view kind;
};

// "application/{id}/device/{DevEUI}/event/{up|txack}" and nothing else.
std::optional<EventTopic> split_event_topic(std::string_view topic) {
  std::array<std::string_view, 6> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = topic.find('/', start);
    // Tested before the write, so a seventh segment is refused rather than stored past the array.
    // A trailing slash counts too: "application/7/device/a1/event/up/" has an empty seventh part.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count != parts.size() || parts[0] != "application" || parts[2] != "device" || parts[4] != "event") {
    return std::nullopt;
  }
  if (parts[5] != "up" && parts[5] != "txack") return std::nullopt;
  // The application id in parts[1] is not compared with anything here; narrowing to one
  // application is left to the filters of kyz_topic_filters.
  return EventTopic{parts[3], parts[5]};
}

// One form-encoded pair appended to the URL's query, before any fragment. The kinds need no
// escaping.
std::string with_event_query(std::string_view endpoint, std::string_view kind) {
  // A fragment has to stay last in a URL, so it is cut off here and put back after the pair:
  // "/x?a=1#f" with kind "up" becomes "/x?a=1&event=up#f".
  const std::size_t hash = endpoint.find('#');
  const std::string_view base = endpoint.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : endpoint.substr(hash);
  std::string url(base);
  const std::size_t question = base.find('?');
  if (question == std::string_view::npos) {
    url += '?';
  } else if (question + 1 < base.size() && base.back() != '&') {
    url += '&';
  }
  url += "event=";
  url += kind;
  url += fragment;
  return url;
}

// Delivered and NotController end as success, and Refused drops the event at once. Passing is
// retried without being counted, while UnknownDevice and Failed are counted against their own
// limits in PoisonBudget.
enum class AnswerClass : std::uint8_t { Delivered, NotController, Refused, Passing, UnknownDevice, Failed };

// Works from the status first and reads the error text just for 400, 404 and 409, where one status
// covers different cases. The texts are matched as prefixes of the function's own messages, so
// rewording them there changes the class here.
AnswerClass classify(unsigned status, std::string_view body) {
  if (status >= 200 && status <= 299) return AnswerClass::Delivered;
  switch (status) {
    case 400: {
      const auto error = answer_error(body);
      if (error_starts_with(error, "Unsupported Kyz uplink fPort") || error_starts_with(error, "Missing or invalid fPort") ||
          error_starts_with(error, "Kyz uplink requires base64 data")) {
        return AnswerClass::NotController;
      }
      return AnswerClass::Refused;
    }
    case 422:
      // The same payload would be refused again, so 422 is final at the first answer, as is a 400
      // without one of the known texts.
      return AnswerClass::Refused;
    case 401:
    case 403:
    case 408:
    case 429:
    case 502:
    case 503:
    case 504:
      // These statuses are treated as a condition outside the event, such as a rejected token,
      // rate limiting or a gateway fault, so they do not use up the event's retry budget.
      return AnswerClass::Passing;
    case 404:
      return error_starts_with(answer_error(body), "Unknown device DevEUI") ? AnswerClass::UnknownDevice
                                                                             : AnswerClass::Passing;
    case 409:
      return error_starts_with(answer_error(body), "ChirpStack identity mismatch") ? AnswerClass::UnknownDevice
                                                                                    : AnswerClass::Failed;
    default:
      return AnswerClass::Failed;
  }
}

}  // namespace

// The '+' matches one topic level, here the device. The two endings have to agree with the kinds
// split_event_topic accepts, because an event of another kind would end as a permanent error.
std::vector<std::string> kyz_topic_filters() {
  const std::string prefix = "application/" + std::string(kKyzApplicationId) + "/device/+/event/";
  return {prefix + "up", prefix + "txack"};
}

std::string PoisonBudget::debug_text() const {
  return fmt::format("PoisonBudget {{ unknown_attempts: {}, failed_attempts: {}, failed_secs: {} }}", unknown_attempts,
                     failed_attempts, failed_secs);
}

// unknown_attempts is not read from the environment and keeps the value a new PoisonBudget has.
// The attempt limit is forced into 1 to 4294967295, so 0 becomes 1 and a larger number is clamped
// instead of being truncated by the cast.
PoisonBudget poison_budget_from_env() {
  PoisonBudget budget;
  budget.failed_secs = env_u64_or("KYZ_INGEST_POISON_SECS", kDefaultPoisonSecs);
  const std::uint64_t attempts = env_u64_or("KYZ_INGEST_POISON_ATTEMPTS", kDefaultPoisonAttempts);
  budget.failed_attempts = attempts == 0 ? 1
                           : attempts > std::numeric_limits<std::uint32_t>::max()
                               ? std::numeric_limits<std::uint32_t>::max()
                               : static_cast<std::uint32_t>(attempts);
  return budget;
}

// 64-bit FNV-1a over the topic, a zero byte and the payload. It identifies a message across
// redeliveries and restarts, so it must depend on these bytes alone.
std::uint64_t message_key(std::string_view topic, std::string_view payload) {
  std::uint64_t hash = kFnvOffsetBasis;
  const auto feed = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= kFnvPrime;
  };
  for (const char c : topic) feed(static_cast<unsigned char>(c));
  // The zero byte marks the border: without it topic "ab" with payload "c" and topic "a" with
  // payload "bc" would feed the same bytes.
  feed(0);
  for (const char c : payload) feed(static_cast<unsigned char>(c));
  return hash;
}

// The order key, first failure, attempts is the file format that parse_poison_record reads back;
// change both together.
std::string poison_record_text(const PoisonRecord& record) {
  return fmt::format("{} {} {}", record.key, record.first_failure, record.attempts);
}

std::optional<PoisonRecord> parse_poison_record(std::string_view text) {
  const auto tokens = white_space_tokens(text, 3);
  // Fewer than three tokens is no record, while anything after the third is ignored.
  if (!tokens || tokens->size() < 3) return std::nullopt;
  PoisonRecord record;
  if (!read_u64((*tokens)[0], record.key) || !read_u64((*tokens)[1], record.first_failure) ||
      !read_u32((*tokens)[2], record.attempts)) {
    return std::nullopt;
  }
  return record;
}

std::optional<PoisonRecord> read_poison_record(const std::filesystem::path& path) {
  // read_file refuses a symbolic link at the path.
  const auto content = files::read_file(path, kRecordFileLimit);
  // A file that cannot be read and one that cannot be parsed both give no record, so counting
  // starts afresh instead of stopping the service.
  if (!content) return std::nullopt;
  return parse_poison_record(*content);
}

KyzForwarderSettings kyz_forwarder_settings_from_env() {
  KyzForwarderSettings settings;
  settings.url = env_text_or("KYZ_INGEST_URL", kDefaultKyzIngestUrl);
  settings.budget = poison_budget_from_env();
  settings.poison_file = env_text_or("KYZ_INGEST_POISON_FILE", kDefaultPoisonFile);
  return settings;
}

// Held through a unique_ptr, which lets KyzForwarder be moved although a mutex cannot be. The
// members above the mutex are not reassigned after construction, so their accessors take no lock.
struct KyzForwarder::State {
  State(http::HttpClient http_client, std::string endpoint_url, PoisonBudget poison_budget, std::filesystem::path path,
        UnixClock unix_clock, std::optional<PoisonRecord> restored)
      : client(std::move(http_client)),
        endpoint(std::move(endpoint_url)),
        budget(poison_budget),
        poison_file(std::move(path)),
        clock(std::move(unix_clock)),
        record(restored) {}

  http::HttpClient client;
  std::string endpoint;
  PoisonBudget budget;
  std::filesystem::path poison_file;
  UnixClock clock;

  mutable std::mutex mutex;
  std::optional<PoisonRecord> record;  // guarded by mutex, as is the file

  // Called with the mutex already held, so it must not lock it. A failed write is just logged: the
  // count in memory goes on, and what a restart would restore is out of date.
  void warn_record(const std::string& error) const {
    const std::string shown = poison_file.string();
    log::warn(kKyzTarget, "cannot write the failing-message record", {{"path", shown}, {"error", error}});
  }
};

// Fails when the HTTP client cannot be built; an absent or unreadable record file is no error. The
// token becomes a default header, so forward_controller_event does not add it itself.
expected<KyzForwarder, http::ClientError> KyzForwarder::create(KyzForwarderSettings settings) {
  http::ClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.request_timeout = settings.request_timeout;
  options.max_response_bytes = kMaxAnswerBytes;
  options.workers = 1;
  options.default_headers.add("Authorization", "Bearer " + settings.token);
  options.default_headers.add("Content-Type", "application/json");
  auto client = http::HttpClient::create(std::move(options));
  if (!client) return make_unexpected(std::move(client.error()));

  // Has to come before the State is built, since that moves poison_file out of settings.
  auto restored = read_poison_record(settings.poison_file);
  return KyzForwarder(std::make_unique<State>(std::move(*client), std::string(without_trailing_slashes(settings.url)),
                                              settings.budget, std::move(settings.poison_file),
                                              std::move(settings.clock), restored));
}

// These members are defined here because unique_ptr needs the complete State to destroy it. A
// moved-from forwarder holds a null state_ and must not be used except to assign or destroy it.
KyzForwarder::KyzForwarder(std::unique_ptr<State> state) : state_(std::move(state)) {}
KyzForwarder::KyzForwarder(KyzForwarder&&) noexcept = default;
KyzForwarder& KyzForwarder::operator=(KyzForwarder&&) noexcept = default;
KyzForwarder::~KyzForwarder() = default;

const std::string& KyzForwarder::endpoint() const { return state_->endpoint; }
const PoisonBudget& KyzForwarder::budget() const { return state_->budget; }
const std::filesystem::path& KyzForwarder::poison_file() const { return state_->poison_file; }
http::HttpClient& KyzForwarder::client() { return state_->client; }

std::optional<PoisonRecord> KyzForwarder::poison_record() const {
  std::lock_guard lock(state_->mutex);
  return state_->record;
}

// Counts one more failure of the message and returns its attempts and its age since the first
// failure. There is one record, so a failure of another message replaces it: after A, A, B the
// next A starts again at 1.
KyzForwarder::Count KyzForwarder::note_poison_failure(std::uint64_t key) {
  const std::uint64_t now = state_->clock();
  std::lock_guard lock(state_->mutex);
  auto& record = state_->record;
  if (record && record->key == key) {
    // Stays at the maximum, because wrapping to 0 would give the message a whole new set of
    // attempts.
    if (record->attempts < std::numeric_limits<std::uint32_t>::max()) ++record->attempts;
  } else {
    record = PoisonRecord{key, now, 1};
  }

  const std::filesystem::path& path = state_->poison_file;
  // A bare file name has no parent path, and creating a folder with an empty name would fail, so
  // the current directory stands in.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto written = files::create_folder(folder, 0700).and_then([&] {
    return files::write_private_file(path, poison_record_text(*record), files::FolderCheck::NotWorldWritable);
  });
  if (!written) state_->warn_record(written.error().to_string());

  // If the clock was set back since the first failure, the unsigned difference would be huge and
  // use up the time limit at once; the age is 0 instead.
  return Count{record->attempts, now >= record->first_failure ? now - record->first_failure : 0};
}

// Clears whatever record is held, without comparing keys. With no record in memory it returns
// before touching the disk, which keeps ordinary deliveries free of file work.
void KyzForwarder::clear_poison_record() {
  std::lock_guard lock(state_->mutex);
  if (!state_->record) return;
  state_->record.reset();
  std::error_code error;
  // remove() takes away a symbolic link itself, never what it points to.
  std::filesystem::remove(state_->poison_file, error);
  // A file that is already gone is the wanted result, for example when the earlier write had
  // failed.
  if (error && error != std::errc::no_such_file_or_directory) {
    state_->warn_record(fmt::format("remove {}: {}", state_->poison_file.string(), error.message()));
  }
}

// The coroutine keeps a reference and two views across its suspension, so the caller must keep the
// forwarder, topic and payload alive until it finishes.
boost::asio::awaitable<IngestOutcome> forward_controller_event(KyzForwarder& forwarder, std::string_view topic,
                                                               std::string_view payload) {
  const auto event = split_event_topic(topic);
  if (!event) co_return make_unexpected(IngestError::permanent(fmt::format("unexpected topic {}", topic)));

  http::ClientRequest request;
  request.method = "POST";
  request.url = with_event_query(forwarder.endpoint(), event->kind);
  request.body = std::string(payload);
  auto answer = co_await forwarder.client().request(std::move(request));
  // No answer at all counts as passing trouble: the event may be retried and the poison record is
  // left as it is.
  if (!answer) co_return make_unexpected(IngestError::transient("request failed: " + answer.error().text));

  const unsigned status = answer->status;
  const std::string status_line = status_text(status);
  const std::string body = answer_text(answer->body);
  const std::uint64_t key = message_key(topic, payload);

  // Gets the whole answer rather than the clipped body, since cutting JSON would make it
  // unparsable and hide its error text.
  const AnswerClass answer_class = classify(status, answer->body);
  switch (answer_class) {
    case AnswerClass::Delivered:
      forwarder.clear_poison_record();
      co_return IngestOutcome{};

    case AnswerClass::NotController:
      forwarder.clear_poison_record();
      log::debug(kKyzTarget, "not a Controller frame; skipped", {{"dev_eui", event->dev_eui}, {"answer", body}});
      co_return IngestOutcome{};

    case AnswerClass::Refused: {
      forwarder.clear_poison_record();
      const std::string shown_payload = json::replace_invalid_utf8_bytes(payload);
      log::error(kKyzTarget, "CONTROLLER EVENT DROPPED: the function refused it",
                 {{"dev_eui", event->dev_eui},
                  {"event", event->kind},
                  {"status", status},
                  {"answer", body},
                  {"payload", shown_payload}});
      co_return make_unexpected(IngestError::permanent(fmt::format("function refused the event ({})", status_line)));
    }

    case AnswerClass::Passing:
      // The record stays untouched, so an outage adds no attempts. The age still grows, because it
      // is measured from the first counted failure.
      co_return make_unexpected(IngestError::transient(fmt::format("function answered {}: {}", status_line, body)));

    case AnswerClass::UnknownDevice:
    case AnswerClass::Failed: {
      const bool unknown = answer_class == AnswerClass::UnknownDevice;
      const KyzForwarder::Count count = forwarder.note_poison_failure(key);
      const PoisonBudget& budget = forwarder.budget();
      // An unknown device is limited by attempts alone. Other failures are retried until both
      // limits are reached: with 5 attempts and 600 seconds, attempt 9 after 120 seconds is still
      // retried, and attempt 9 after 700 seconds is dropped.
      const bool may_retry = unknown ? count.attempts < budget.unknown_attempts
                                     : count.attempts < budget.failed_attempts || count.age_secs < budget.failed_secs;
      if (may_retry) {
        log::warn(kKyzTarget, "the function did not accept a Controller event; it will be sent again",
                  {{"dev_eui", event->dev_eui},
                   {"event", event->kind},
                   {"status", status},
                   {"answer", body},
                   {"attempts", count.attempts},
                   {"age_secs", count.age_secs}});
        co_return make_unexpected(
            IngestError::transient(fmt::format("function answered {} (attempt {})", status_line, count.attempts)));
      }
      // The count ends with the event, so if the same message arrives again later it gets a full
      // budget.
      forwarder.clear_poison_record();
      const std::string shown_payload = json::replace_invalid_utf8_bytes(payload);
      log::error(kKyzTarget,
                 "CONTROLLER EVENT DROPPED: it failed until its retry limit, and was removed so later events can pass",
                 {{"dev_eui", event->dev_eui},
                  {"event", event->kind},
                  {"status", status},
                  {"answer", body},
                  {"attempts", count.attempts},
                  {"age_secs", count.age_secs},
                  {"payload", shown_payload}});
      co_return make_unexpected(IngestError::permanent(
          fmt::format("function answered {} for {} attempts over {}s", status_line, count.attempts, count.age_secs)));
    }
  }
  co_return make_unexpected(IngestError::transient("unreachable answer class"));
}

}  // namespace vellmor::lora
