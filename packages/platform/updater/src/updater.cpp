/*
 * Looks up the release a host offers and replaces the program file with its signed package.
 * check() and install() both begin with read_release, which gets the update document through
 * fetch, parses it and requires a package for the platform; check() then just compares versions.
 * install() goes on to verify the signed comment, compare the version it names with the running
 * one, download the package, verify its bytes and swap the file. The document has no signature of
 * its own, so its version can end an install early but cannot approve one.
 */
#include "vellmor/updater/updater.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <span>

#include <fmt/format.h>

#include "vellmor/files/atomic_write.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/http/url.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/updater/minisign.hpp"
#include "vellmor/updater/update_document.hpp"

namespace vellmor::updater {
namespace {

namespace asio = boost::asio;
using UpdateKind = UpdateError::Kind;

constexpr std::string_view target = "vellmor_updater::install";

// The unexpected value converts to whichever expected type the caller returns, so the same helper
// serves coroutines that yield a string, a Release or an UpdateCheck.
unexpected<UpdateError> update_failure(UpdateKind kind, std::string text) {
  return make_unexpected(UpdateError{kind, std::move(text)});
}

// Counts in fractions so that parts of a second are kept: 1500 ms reads "1.5 s", where whole
// seconds would read 1.
std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::duration<double>>(duration).count());
}

struct Fetch {
  std::string url;
  // A view, so the text must outlive the coroutine that holds it; both callers pass string
  // literals.
  std::string_view what;  // "document", "package"
  std::size_t max_bytes;
  std::chrono::milliseconds timeout;
  UpdateKind failure;    // the kind of a failed exchange
  UpdateKind too_large;  // the kind of an answer over max_bytes
};

// One GET with a client of its own: an update is rare, and the client's thread goes with it.
// The body of a 200 answer.
asio::awaitable<expected<std::string, UpdateError>> fetch(const UpdaterSettings& settings, Fetch fetch) {
  // The settings are a reference read when the coroutine runs, so they must live until it is
  // awaited; the Fetch is taken by value and stays in the coroutine's frame.
  http::ClientOptions options;
  // The connect limit never exceeds the limit of the whole request: 10 s to connect with a 5 s
  // fetch becomes 5 s.
  options.connect_timeout = std::min(settings.connect_timeout, fetch.timeout);
  options.request_timeout = fetch.timeout;
  options.max_response_bytes = fetch.max_bytes;
  // A redirect could lead to plain http elsewhere; the release host serves its files itself.
  options.follow_redirects = false;
  options.workers = 1;
  options.user_agent = settings.user_agent + "/" + settings.current_version;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) {
    co_return update_failure(fetch.failure,
                             fmt::format("the update {} could not be fetched: {}", fetch.what, client.error().text));
  }
  http::ClientRequest request;
  // The url is moved away here, so the messages below identify the download by `what`.
  request.url = std::move(fetch.url);
  auto response = co_await client->request(std::move(request));
  if (!response) {
    const auto& error = response.error();
    // The size limit has its own kind because the host did answer: for the document it means
    // InvalidDocument, not Unreachable.
    if (error.kind == http::ClientError::Kind::TooLarge) {
      co_return update_failure(fetch.too_large,
                               fmt::format("the update {} is larger than {} bytes", fetch.what, fetch.max_bytes));
    }
    if (error.kind == http::ClientError::Kind::Timeout) {
      co_return update_failure(fetch.failure, fmt::format("the update {} did not arrive within {}", fetch.what,
                                                          seconds_text(fetch.timeout)));
    }
    co_return update_failure(fetch.failure,
                             fmt::format("the update {} could not be fetched: {}", fetch.what, error.text));
  }
  // Other success codes such as 204 or 206 fail here too, so an empty or partial body is not taken
  // for the file.
  if (response->status != 200) {
    co_return update_failure(fetch.failure, fmt::format("the update {} could not be fetched: the server answered {}",
                                                        fetch.what, response->status_text()));
  }
  co_return std::move(response->body);
}

// The version of the signed comment "<name> <version>[ anything]", or why there is none.
expected<std::pair<Version, std::string>, std::string> signed_version(std::string_view comment, std::string_view name) {
  const auto fail = [&] {
    return make_unexpected(fmt::format("its signed comment names no version of {}", name));
  };
  // The size test must come before the index. With the name "app", "app 1.2.0" goes on, while
  // "app" alone and "app-beta 1.2.0" are refused, so a longer name that merely starts the same
  // does not match.
  if (!comment.starts_with(name) || comment.size() <= name.size() || comment[name.size()] != ' ') return fail();
  std::string_view rest = comment.substr(name.size() + 1);
  // Without a further blank the whole rest is the version. Two spaces after the name leave an
  // empty text, which parse_version refuses.
  const auto text = rest.substr(0, rest.find_first_of(" \t"));
  auto version = parse_version(text);
  if (!version) return fail();
  // The version is returned parsed for comparing and as written for messages and the log.
  return std::pair{std::move(*version), std::string(text)};
}

// What both operations compare. read_release hands one out only when the document has a package
// for the configured platform.
struct Release {
  UpdateDocument document;
  Version current;
};

asio::awaitable<expected<Release, UpdateError>> read_release(const UpdaterSettings& settings) {
  // The settings and the running version are checked before any request, so a wrong configuration
  // is reported as NotConfigured even when the host is down.
  if (settings.release_host.empty()) co_return update_failure(UpdateKind::NotConfigured, "updates are not configured");
  auto endpoint = update_endpoint(settings.release_host);
  if (!endpoint)
    co_return update_failure(UpdateKind::NotConfigured, "the release host is not usable: " + endpoint.error());
  // Without a readable running version nothing can be called newer. The parser's text starts with
  // "version", which completes "the running ".
  auto current = parse_version(settings.current_version);
  if (!current) co_return update_failure(UpdateKind::NotConfigured, "the running " + current.error());

  // Named first: g++ 12 destroys a braced temporary in a co_await's arguments twice.
  Fetch document_fetch{std::move(*endpoint), "document", settings.max_document_bytes, settings.document_timeout,
                       UpdateKind::Unreachable, UpdateKind::InvalidDocument};
  auto body = co_await fetch(settings, std::move(document_fetch));
  if (!body) co_return make_unexpected(std::move(body.error()));
  auto document = parse_update_document(*body);
  if (!document)
    co_return update_failure(UpdateKind::InvalidDocument, "the update document is not valid: " + document.error());
  // install() dereferences package_for's result without a test of its own and relies on this one.
  // check() reports NoPackage as well, whatever the release's version.
  if (document->package_for(settings.platform) == nullptr) {
    co_return update_failure(UpdateKind::NoPackage, fmt::format("release {} has no package for {}",
                                                                document->version_text, settings.platform));
  }
  co_return Release{std::move(*document), std::move(*current)};
}

}  // namespace

// Decided when the program is built, by the target architecture, not by asking the machine it runs
// on.
std::string_view current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

expected<std::string, std::string> update_endpoint(std::string_view release_host) {
  if (auto usable = http::check_service_url(release_host); !usable) return make_unexpected(std::move(usable.error()));
  if (http::has_user_info(release_host)) return make_unexpected(std::string("the address carries user information"));
  const auto scheme_end = release_host.find("://");
  // The search starts after "://", so the slashes of the scheme are not taken for the start of a
  // path.
  const auto path_start = release_host.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = release_host;
  if (path_start != std::string_view::npos) {
    // A single trailing slash is tolerated and cut off, because the document path is appended
    // directly to the origin. "/x", "//", "?a" and "#b" are refused.
    if (release_host.substr(path_start) != "/") {
      return make_unexpected(std::string("the address has a path, query or fragment; only scheme, host and port"));
    }
    origin = release_host.substr(0, path_start);
  }
  return std::string(origin) + std::string(update_document_path);
}

// Reports what the unsigned document says and verifies no signature, so install() may still refuse
// a release shown as available. Version, notes and date are filled in even when the release is not
// newer.
asio::awaitable<expected<UpdateCheck, UpdateError>> Updater::check() const {
  auto release = co_await read_release(settings_);
  if (!release) co_return make_unexpected(std::move(release.error()));
  UpdateCheck check;
  check.available = release->document.version > release->current;
  check.version = release->document.version_text;
  check.notes = release->document.notes;
  check.pub_date = release->document.pub_date;
  co_return check;
}

// The coroutine reads settings_ again after each download, so the Updater must outlive it. The
// refusals before the final replace leave the program file as it was.
asio::awaitable<expected<std::string, UpdateError>> Updater::install() const {
  if (settings_.public_key.empty() || settings_.release_host.empty()) {
    co_return update_failure(UpdateKind::NotConfigured, "updates are not configured");
  }
  // Parsed before the first request: without a usable key no package could be accepted, so nothing
  // is downloaded.
  auto key = parse_public_key(settings_.public_key);
  if (!key)
    co_return update_failure(UpdateKind::NotConfigured, "the configured update key is not valid: " + key.error().text);

  // The document is fetched afresh, not taken over from an earlier check(), so the release may
  // differ from the one shown then.
  auto release = co_await read_release(settings_);
  if (!release) co_return make_unexpected(std::move(release.error()));
  const auto& document = release->document;
  if (document.version == release->current) {
    co_return update_failure(UpdateKind::NotNewer,
                             fmt::format("version {} is already running", settings_.current_version));
  }
  if (document.version < release->current) {
    co_return update_failure(UpdateKind::NotNewer,
                             fmt::format("version {} is older than the running version {} and is refused",
                                         document.version_text, settings_.current_version));
  }
  // Not null, since read_release tested the same platform. The reference points into `release`,
  // which stays in the coroutine's frame during the download.
  const PlatformPackage& package = *document.package_for(settings_.platform);
  auto signature = parse_signature(package.signature);
  if (!signature) {
    co_return update_failure(UpdateKind::InvalidSignature,
                             "the update package's signature is not valid: " + signature.error().text);
  }
  // The document is not signed: the signed comment's version decides, before the download.
  if (auto comment = verify_trusted_comment(*key, *signature); !comment) {
    co_return update_failure(UpdateKind::InvalidSignature,
                             "the update package's signature is not valid: " + comment.error().text);
  }
  // The trusted comment is read for its version after its own signature has been verified; before
  // that it would be just text from the document.
  auto signed_as = signed_version(signature->trusted_comment, settings_.signed_name);
  if (!signed_as) co_return update_failure(UpdateKind::InvalidSignature, "the update package is refused: " + signed_as.error());
  // Example: the document claims 2.0.0, the comment is signed for 1.4.0 and 1.5.0 is running. The
  // document's version passed above, but 1.4.0 is not greater than 1.5.0, so an old package under
  // a new label ends here.
  if (!(signed_as->first > release->current)) {
    log::warn(target, "an update package signed for an older or the running version was refused",
              {{"document_version", document.version_text}, {"signed_version", signed_as->second}});
    co_return update_failure(UpdateKind::NotNewer,
                             fmt::format("the update package is signed as version {}, not newer than the running "
                                         "version {}, and is refused",
                                         signed_as->second, settings_.current_version));
  }
  // The address comes from the unsigned document, so it gets the same check as the release host
  // before a request goes out.
  if (auto usable = http::check_service_url(package.url); !usable) {
    co_return update_failure(UpdateKind::Download, "the update package's address is not usable: " + usable.error());
  }

  // Both kinds are Download: a package over the limit is reported like a failed transfer, and the
  // text tells them apart.
  Fetch package_fetch{package.url, "package", settings_.max_package_bytes, settings_.package_timeout,
                      UpdateKind::Download, UpdateKind::Download};
  auto body = co_await fetch(settings_, std::move(package_fetch));
  if (!body) co_return make_unexpected(std::move(body.error()));
  // A view of the body, not a copy. The body must stay unchanged until the replace below, so that
  // the bytes written are the bytes verified.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
  // Verified before it is written anywhere.
  if (auto verified = verify(*key, *signature, bytes); !verified) {
    log::warn(target, "an update package was refused",
              {{"version", signed_as->second}, {"error", verified.error().text}});
    co_return update_failure(UpdateKind::InvalidSignature,
                             "the update package's signature is not valid: " + verified.error().text);
  }

  const std::string program = settings_.program.string();
  // The word struct is needed because stat is also the name of the function.
  struct stat status {};
  // stat follows symbolic links, so the type and mode are those of the file the path leads to.
  if (::stat(program.c_str(), &status) != 0) {
    co_return update_failure(UpdateKind::Replace,
                             fmt::format("the program file {} cannot be replaced: {}", program,
                                         std::error_code(errno, std::generic_category()).message()));
  }
  // Folders and devices stop here. For a regular file the mask below drops the type bits and keeps
  // the rest: 0100755 becomes 0755.
  if (!S_ISREG(status.st_mode)) {
    co_return update_failure(UpdateKind::Replace, fmt::format("the program file {} is not a regular file", program));
  }
  // The new file gets the old one's permissions; a folder everyone may write to is refused.
  auto replaced =
      files::atomic_replace(settings_.program, *body, status.st_mode & 07777, files::FolderCheck::NotWorldWritable);
  if (!replaced)
    co_return update_failure(UpdateKind::Replace, "the program could not be replaced: " + replaced.error().to_string());
  // The log and the result carry the version from the signed comment, not the one the document
  // states.
  log::info(target, "an update was installed", {{"version", signed_as->second}, {"program", program}});
  co_return signed_as->second;
}

}  // namespace vellmor::updater
