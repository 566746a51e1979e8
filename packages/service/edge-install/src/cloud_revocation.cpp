/*
 * Turns the cloud link off in the configuration, asks the cloud to revoke this installation's
 * credential, and then deletes the credential file. The configuration is changed first and its
 * former text kept in memory, so that a credential that cannot be loaded or a refused revocation
 * can be rolled back. Once the cloud has accepted, nothing is rolled back: a credential file that
 * cannot be deleted becomes a warning inside a successful answer. The steps must keep this order,
 * because the token is needed for the request and the file is the only local copy handled here.
 */
#include "vellmor/edge_install/cloud_revocation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "config_document.hpp"
#include "private_staging.hpp"
#include "vellmor/crypto/secure_wipe.hpp"
#include "vellmor/edge_config/credential.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/http/url.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// 1 << 20 is 1,048,576 bytes, the limit for both the first read of the configuration and the
// read-back after a restore.
constexpr std::size_t revocation_read_limit = 1 << 20;
constexpr std::string_view revocation_body = R"({"op":"revoke_credential"})";
constexpr std::string_view rejected_reason =
    "The cloud rejected this credential. It may already be revoked; local enrollment was kept so an administrator "
    "can verify it.";

std::string reason_of(int code) { return std::strerror(code); }

// Only the extension changes, so config.toml is staged as config.toml.staging in the same folder.
// That keeps both names on one file system, which rename needs to replace the file in a single
// step.
fs::path config_staging_path(const fs::path& config) {
  fs::path staging = config;
  staging.replace_extension("toml.staging");
  return staging;
}

// The new text goes to a private staging file beside the configuration, then over it by rename.
expected<void, std::string> stage_config(const fs::path& config, std::string_view text) {
  const fs::path staging = config_staging_path(config);
  // What a crashed run left is ours to replace; a name planted after this makes the create fail.
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return make_unexpected(reason_of(errno));
  if (auto written = write_new_private_file(staging, text); !written) {
    return make_unexpected(std::move(written.error().reason));
  }
  if (::rename(staging.c_str(), config.c_str()) != 0) {
    // Saved before the clean-up, since unlink may overwrite errno and the reason reported would
    // then be the wrong one.
    const int code = errno;
    ::unlink(staging.c_str());
    return make_unexpected(reason_of(code));
  }
  // Comes after the rename because it is the folder's entry that has changed by then.
  sync_folder(config.parent_path());
  return {};
}

// Puts the former text back; only a read-back that matches counts as restored.
expected<void, std::string> restore_config(const fs::path& config, const std::string& former) {
  if (auto written = files::atomic_replace(config, former, 0600, files::FolderCheck::None, ".config-"); !written) {
    return make_unexpected(written.error().to_string());
  }
  auto back = files::read_file(config, revocation_read_limit, files::Links::Refuse);
  if (!back) return make_unexpected(back.error().to_string());
  if (*back != former) return make_unexpected(std::string("the file read back differs from the former text"));
  return {};
}

// Why the cloud did not revoke the credential, or none when it did.
asio::awaitable<std::optional<std::string>> send_revocation(std::string url, const std::string& token) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The bearer token must not travel in clear beyond this computer.
  if (auto allowed = http::check_service_url(url); !allowed) {
    // A returned text means failure throughout this function; success is the empty optional.
    co_return "Could not initialize secure HTTP client: " + allowed.error();
  }
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.request_timeout = std::chrono::seconds(20);
  options.workers = 1;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) co_return "Could not initialize secure HTTP client: " + client.error().to_string();

  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Authorization", "Bearer " + token);
  request.headers.set("Content-Type", "application/json");
  request.body = std::string(revocation_body);
  // Only the status counts.
  request.body_sink = [](const http::ClientResponse&, std::string_view) { return false; };
  auto reply = co_await client->request(std::move(request));
  if (!reply) co_return "Credential revocation network error: " + reply.error().to_string();
  // Every 2xx status counts as revoked, so a 204 without a body is as good as a 200.
  if (reply->status >= 200 && reply->status <= 299) co_return std::nullopt;
  // Kept apart from the general failure because the credential may already be revoked; the
  // configuration is still rolled back, as for other refusals.
  if (reply->status == 401) co_return std::string(rejected_reason);
  const auto phrase = http::standard_reason_phrase(reply->status);
  co_return fmt::format("Cloud credential revocation failed with HTTP {} {}; local enrollment was kept.", reply->status,
                        phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace

// Three outcomes: an error when the credential was not revoked, a value holding a warning when it
// was revoked but its file remains, and an empty value when nothing is left to report.
asio::awaitable<expected<std::optional<std::string>, std::string>> revoke_cloud_credential(const fs::path& config) {
  using Answer = expected<std::optional<std::string>, std::string>;
  // Loaded before the edit, so a configuration that gives no usable settings ends the call with
  // the file untouched.
  auto settings = load_cloud_link_settings(config);
  if (!settings) co_return make_unexpected(std::move(settings.error()));
  // Kept until the end as the text a rollback writes back, byte for byte.
  auto former = files::read_file(config, revocation_read_limit, files::Links::Follow);
  if (!former) {
    co_return make_unexpected(fmt::format("Could not read {}: {}", config.string(), reason_of(former.error().code)));
  }
  const std::pair<std::string, ConfigScalar> cloud_off[] = {{"enabled", false}};
  auto edited = edit_config_table(*former, "cloud", cloud_off);
  if (!edited) {
    auto& failure = edited.error();
    switch (failure.kind) {
      case ConfigEditError::Kind::Parse:
        co_return make_unexpected(fmt::format("Could not parse {}: {}", config.string(), failure.detail));
      case ConfigEditError::Kind::NotTable: co_return make_unexpected(std::move(failure.detail));
      case ConfigEditError::Kind::Serialize:
        co_return make_unexpected(fmt::format("Could not serialize Edge configuration: {}", failure.detail));
    }
  }
  // Written before the request goes out: if the process dies in between, the configuration on disk
  // already has the cloud disabled.
  if (auto staged = stage_config(config, *edited); !staged) {
    co_return make_unexpected(fmt::format("Could not stage Edge configuration: {}", staged.error()));
  }

  const fs::path& credential_path = settings->credential_path;
  struct stat status {};
  // Without a regular file there is no credential to revoke. This counts as success, and the
  // configuration stays switched off.
  if (::stat(credential_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) co_return Answer(std::nullopt);
  auto credential = edge::load_edge_credential(credential_path, [] { return std::chrono::system_clock::now(); });
  if (!credential) {
    // Only this outcome's sentence is given: the former text is written back as well as it can be.
    (void)restore_config(config, *former);
    co_return make_unexpected(
        fmt::format("Could not load the Cloud installation credential at {}: {}. Cloud mode was left unchanged.",
                    credential_path.string(), credential.error().to_string()));
  }
  // The token is passed by reference, so the credential has to live in this frame until the
  // request has ended; the wipe must therefore come after the await.
  auto reason = co_await send_revocation(settings->ingest_url, credential->token);
  // Done before the outcome is looked at, so both paths wipe the token. The credential's id is
  // left, as the error text below needs it.
  crypto::secure_wipe(credential->token);
  if (reason) {
    // A failed restore does not hide the first failure: both go into one message, which tells the
    // operator to repair the file by hand.
    auto restored = restore_config(config, *former);
    const std::string note =
        restored ? std::string(" The previous Cloud configuration was restored.")
                 : fmt::format(" Configuration rollback also failed ({}); restore config.toml before restarting Vellmor.",
                               restored.error());
    // The full stop is added only when missing: the 401 text already ends with one, while a
    // network error may not, and the note follows as a new sentence.
    co_return make_unexpected(fmt::format("Could not revoke Cloud credential {}: {}{}{}", credential->credential_id,
                                          *reason, reason->ends_with('.') ? "" : ".", note));
  }
  // A file that is already gone counts as removed.
  if (::unlink(credential_path.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    // Given as a value, not an error, because the revocation cannot be undone; the configuration
    // stays off and the caller gets the text to pass on.
    co_return Answer(fmt::format("Cloud access was revoked, but {} could not be removed: {}", credential_path.string(),
                                 reason_of(code)));
  }
  co_return Answer(std::nullopt);
}

}  // namespace vellmor::edge_install
