/*
 * Checks for, starts and reports updates of the Edge Server on this computer, and resets its admin
 * password. The check compares the installed VERSION file with a release document fetched over
 * HTTP and changes nothing. The update and the reset run fixed programs through pkexec, and its
 * exit status is turned into an Outcome and then into a sentence for the user. One process-wide
 * flag allows a single update at a time, and a given version must pass is_handable_version before
 * it becomes an argument.
 */
#include "vellmor/edge_trust/local_maintenance.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/edge_install/child_process.hpp"
#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/edge_trust/local_identity.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/json/strict_reader.hpp"

#include "unicode_space.hpp"

namespace vellmor::edge_trust {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Absolute paths, tried in order; PATH is not consulted for a program that asks for the
// administrator password.
constexpr std::array pkexec_candidates = {std::string_view("/usr/bin/pkexec"), std::string_view("/bin/pkexec")};

// One update in the process, from the command or the tray.
std::atomic<bool> update_running{false};

// Cleared on every way out, also when the waiting task is destroyed unfinished.
struct UpdateRunning {
  ~UpdateRunning() { update_running.store(false); }
};

bool is_regular_file(std::string_view path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

std::optional<std::string_view> find_pkexec() {
  for (auto candidate : pkexec_candidates) {
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Reads one number of a version. A single leading '+' is dropped, because from_chars does not
// accept it, and a value that does not fit into 64 bits is refused.
std::optional<std::uint64_t> version_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// What may be handed to pkexec: letters, digits, '.' and '-', a release version, a digit first
// (a leading '-' would be taken for an option).
bool is_handable_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  // parse_edge_version alone is too lenient here: it trims white space, takes a '+' and leaves the
  // pre-release text unchecked. "+1.2.3" parses but may not be handed on.
  const bool allowed = std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  return allowed && version.front() >= '0' && version.front() <= '9' && parse_edge_version(version).has_value();
}

enum class Outcome : std::uint8_t { NotStarted, Done, NoPassword, Failed };

// pkexec with the arguments, its standard streams on the null device, waited for without a thread.
asio::awaitable<Outcome> run_pkexec(std::string_view pkexec, std::vector<std::string> args) {
  edge_install::ChildCall call;
  call.program = pkexec;
  call.args = std::move(args);
  call.discard_output = true;
  // An update takes as long as its downloads; the bound only keeps the wait finite.
  call.timeout = std::chrono::hours(24 * 7);
  const auto ended = co_await edge_install::run_child(std::move(call));
  // -1: the wait failed (signals show as 128 and up, which fall under a failure anyway).
  if (!ended || ended->exit_status < 0) co_return Outcome::NotStarted;
  if (ended->exit_status == 0) co_return Outcome::Done;
  // pkexec itself exits with 126 when the user closes the password dialog and with 127 when the
  // authorization is not obtained.
  if (ended->exit_status == 126 || ended->exit_status == 127) co_return Outcome::NoPassword;
  co_return Outcome::Failed;
}

// The release named in the VERSION file of the install, trimmed. None when there is no install,
// the file cannot be read or its text is no version, so a returned string always parses.
std::optional<std::string> installed_release() {
  const auto dir = find_local_edge_dir();
  if (!dir) return std::nullopt;
  const auto text = files::read_file(*dir / "VERSION", 64 * 1024, files::Links::Follow);
  if (!text) return std::nullopt;
  std::string trimmed(detail::trim_unicode_white_space(*text));
  if (!parse_edge_version(trimmed)) return std::nullopt;
  return trimmed;
}

// The release document's version, or the failure's sentence.
asio::awaitable<expected<std::string, std::string>> latest_release(const std::string& url) {
  http::ClientOptions options;
  options.request_timeout = std::chrono::seconds(15);
  options.max_response_bytes = 1024 * 1024;
  options.workers = 1;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) co_return make_unexpected(std::string("Cannot start the download check"));
  http::ClientRequest request;
  request.url = url;
  auto answer = co_await client->request(std::move(request));
  if (!answer) {
    // An answer over the size limit means the site was reached, so it gets the sentence about the
    // answer and not the one about the connection.
    if (answer.error().kind == http::ClientError::Kind::TooLarge) {
      co_return make_unexpected(std::string("The download site answer is not valid"));
    }
    co_return make_unexpected(std::string("Cannot reach the download site. Check the internet connection."));
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return make_unexpected(fmt::format("The download site answered {}", answer->status));
  }
  // A repeated key is refused with the rest of a malformed document.
  const auto document = json::parse_strict(answer->body);
  if (!document || !document->is_object() || !document->contains("version") || !(*document)["version"].is_string()) {
    co_return make_unexpected(std::string("The download site answer is not valid"));
  }
  auto version = (*document)["version"].get<std::string>();
  if (!parse_edge_version(version)) co_return make_unexpected(std::string("The download site lists an invalid version"));
  co_return version;
}

}  // namespace

// Splits at the first '-' before looking at the dots, so dots in the pre-release part do not
// count: "1.4.0-rc.1" gives 1, 4, 0 and "rc.1".
std::optional<EdgeVersion> parse_edge_version(std::string_view text) {
  text = detail::trim_unicode_white_space(text);
  EdgeVersion version;
  std::string_view core = text;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    // A '-' with nothing after it is refused, so a pre-release that is present is never empty.
    if (dash + 1 == text.size()) return std::nullopt;
    version.pre_release = std::string(text.substr(dash + 1));
    core = text.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> fields = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto dot = core.find('.');
    const bool last = i + 1 == fields.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto field = version_field(core.substr(0, dot));
    if (!field) return std::nullopt;
    *fields[i] = *field;
    core = last ? std::string_view() : core.substr(dot + 1);
  }
  return version;
}

bool edge_update_is_newer(const EdgeVersion& installed, const EdgeVersion& latest) {
  const auto a = std::tie(installed.major, installed.minor, installed.patch);
  const auto b = std::tie(latest.major, latest.minor, latest.patch);
  // The numbers compare as numbers from left to right, so 1.10.0 is newer than 1.9.9.
  if (a != b) return b > a;
  // With equal numbers only a step from a pre-release to the release counts. 1.4.0 is newer than
  // 1.4.0-rc1, but 1.4.0-rc2 is not reported as newer than 1.4.0-rc1.
  return !latest.pre_release && installed.pre_release;
}

std::string EdgeUpdateCheck::to_json() const {
  // The ordered type keeps the keys in the order written here. Missing values are written as null,
  // so all four keys are always present.
  nlohmann::ordered_json out;
  const auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  out["installed"] = text_or_null(installed);
  out["latest"] = text_or_null(latest);
  out["updateAvailable"] = update_available;
  out["error"] = text_or_null(error);
  return out.dump();
}

// The environment value replaces the built-in base only if it starts with a lowercase http or
// https scheme; otherwise it is ignored. Trailing slashes are cut so that exactly one stands
// before the file name.
std::string edge_release_document_url(const char* env_base, std::string_view builtin_base) {
  std::string_view base = builtin_base;
  if (env_base != nullptr) {
    const std::string_view configured(env_base);
    if (configured.starts_with("https://") || configured.starts_with("http://")) base = configured;
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/latest.json";
}

asio::awaitable<EdgeUpdateCheck> check_edge_update(std::string builtin_base) {
  EdgeUpdateCheck check;
  // Filled in before the download, so the installed release is reported even when the check fails.
  check.installed = installed_release();
  auto latest = co_await latest_release(edge_release_document_url(std::getenv("VELLMOR_EDGE_BASE_URL"), builtin_base));
  if (!latest) {
    check.error = std::move(latest.error());
    co_return check;
  }
  // Both strings were parsed once by the functions that returned them, so neither optional is
  // empty here. The comparison has to come before latest is moved from.
  if (check.installed) check.update_available = edge_update_is_newer(*parse_edge_version(*check.installed), *parse_edge_version(*latest));
  check.latest = std::move(*latest);
  co_return check;
}

// Runs the update program as administrator, with the version as its only argument if one is given.
// The checks come first, so the user is not asked for a password for an update that cannot start.
asio::awaitable<expected<void, std::string>> run_edge_update(std::optional<std::string> version) {
  bool idle = false;
  // Test and set are one atomic step, so of two calls at the same moment only one goes on.
  if (!update_running.compare_exchange_strong(idle, true)) {
    co_return make_unexpected(std::string("An Edge Server update is already running."));
  }
  // Must stand after the exchange has succeeded; earlier, a refused second call would clear the
  // flag of the update still running.
  const UpdateRunning clear_at_end;
  if (version && !is_handable_version(*version)) co_return make_unexpected(std::string("Invalid version"));
  if (!is_regular_file(edge_update_program)) {
    co_return make_unexpected(std::string("vellmor-edge-update is not installed. Run the Edge Server installer again."));
  }
  const auto pkexec = find_pkexec();
  if (!pkexec) co_return make_unexpected(std::string("pkexec is not installed. Run: sudo vellmor-edge-update"));
  std::vector<std::string> args{std::string(edge_update_program)};
  if (version) args.push_back(*version);
  switch (co_await run_pkexec(*pkexec, std::move(args))) {
    case Outcome::Done:
      co_return expected<void, std::string>{};
    case Outcome::NotStarted:
      co_return make_unexpected(std::string("Cannot start pkexec"));
    case Outcome::NoPassword:
      co_return make_unexpected(std::string("The Edge Server was not updated. You did not give the administrator password."));
    case Outcome::Failed:
      break;
  }
  co_return make_unexpected(
      std::string("The update did not finish. See update.log in the install folder, or run: sudo vellmor-edge-update"));
}

// Follows the same path as the update but passes no further argument and does not take the update
// flag.
asio::awaitable<expected<void, std::string>> reset_edge_admin_password() {
  if (!is_regular_file(edge_reset_admin_program)) {
    co_return make_unexpected(
        std::string("vellmor-edge-reset-admin is not installed. Run the Edge Server installer again."));
  }
  const auto pkexec = find_pkexec();
  if (!pkexec) co_return make_unexpected(std::string("pkexec is not installed. Run: sudo vellmor-edge-reset-admin"));
  switch (co_await run_pkexec(*pkexec, {std::string(edge_reset_admin_program)})) {
    case Outcome::Done:
      co_return expected<void, std::string>{};
    case Outcome::NotStarted:
      co_return make_unexpected(std::string("Cannot start pkexec"));
    case Outcome::NoPassword:
      co_return make_unexpected(std::string("The password was not reset. You did not give the administrator password."));
    case Outcome::Failed:
      break;
  }
  co_return make_unexpected(std::string("The password was not reset. Run: sudo vellmor-edge-reset-admin"));
}

// Both are needed: an install without the update program has nothing that could be started.
bool edge_update_offered() { return edge_install::local_edge_install_present() && is_regular_file(edge_update_program); }

}  // namespace vellmor::edge_trust
