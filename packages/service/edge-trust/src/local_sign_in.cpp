/*
 * Signs in to the Edge Server on this computer with a key kept in a private file of the user.
 * edge_local_sign_in reads that key, builds a localhost address from the configured port, lets
 * sign_in_client choose the HTTP client and posts the key; the answer becomes a LocalSignInToken
 * or an error text for the user. The client is chosen before the key is sent, so a pin that is
 * already saved, or has just been proven, governs the connection that carries it.
 * local_edge_status shares the port and the key reader but sends no key.
 */
#include "vellmor/edge_trust/local_sign_in.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/edge_trust/endpoint.hpp"
#include "vellmor/edge_trust/pin_store.hpp"
#include "vellmor/edge_trust/pinned_client.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::edge_trust {
namespace {

constexpr std::string_view sign_in_log_target = "vellmor_edge_trust::local_sign_in";

// Wiped when it goes: it holds the key.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// The caller cuts one line ending first, so 43 accepted characters plus a newline pass, while an
// inner space or a second newline fails.
bool is_signin_key(std::string_view key) {
  return key.size() == 43 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Falls back to 8443 when no port can be read, so the sign-in and the status report try the same
// address.
std::uint16_t local_https_port() { return read_local_edge_https_port().value_or(8443); }

// The plain client of an Edge Server this computer cannot prove: the system's roots.
expected<std::shared_ptr<http::HttpClient>, std::string> ordinary_client(std::chrono::seconds request) {
  auto client = http::HttpClient::create(edge_client_options(request, local_sign_in_answer_limit));
  if (!client) return make_unexpected(std::string("Cannot initialize the Edge client"));
  return std::make_shared<http::HttpClient>(std::move(*client));
}

// A saved pin wins, and the identity is then not proven again. Without one, a proven identity
// gives the fingerprint to pin. If neither exists, the certificate has to satisfy the system's
// roots.
boost::asio::awaitable<expected<std::shared_ptr<http::HttpClient>, std::string>> sign_in_client(
    const WebUrl& url, const std::string& origin, const LocalSignInTimeouts& timeouts) {
  if (auto pin = pinned_fingerprint_for_origin(origin)) {
    co_return build_pinned_edge_client(*pin, timeouts.request, local_sign_in_answer_limit);
  }
  if (auto proven = co_await match_local_edge_identity(url, timeouts.identity)) {
    const auto store = edge_pin_store_path();
    if (!store) co_return make_unexpected(store.error());
    // Saved before it is used: a failed save ends the sign-in, so no key travels under a new pin
    // that the next run would not find.
    if (auto saved = save_edge_pin(*store, origin, *proven); !saved) co_return make_unexpected(std::move(saved.error()));
    log::info(sign_in_log_target, "pinned the Edge certificate on this machine", {{"origin", origin}});
    co_return build_pinned_edge_client(*proven, timeouts.request, local_sign_in_answer_limit);
  }
  co_return ordinary_client(timeouts.request);
}

// All or nothing: a missing member, a wrong type or an empty email or hash gives none, so a caller
// never holds a half-filled token.
std::optional<LocalSignInToken> sign_in_record(const std::string& body) {
  const auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  LocalSignInToken token;
  for (auto [key, slot] : {std::pair{"email", &token.email}, std::pair{"type", &token.type},
                           std::pair{"tokenHash", &token.token_hash}}) {
    const auto found = parsed->find(key);
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    *slot = found->get<std::string>();
  }
  const auto must_change = parsed->find("mustChangePassword");
  if (must_change == parsed->end() || !must_change->is_boolean()) return std::nullopt;
  token.must_change_password = must_change->get<bool>();
  if (token.type != "magiclink" || token.email.empty() || token.token_hash.empty()) return std::nullopt;
  return token;
}

}  // namespace

std::string LocalSignInToken::to_json() const {
  nlohmann::ordered_json out;
  out["email"] = email;
  out["tokenHash"] = token_hash;
  out["type"] = type;
  out["mustChangePassword"] = must_change_password;
  return out.dump();
}

std::string LocalEdgeStatus::to_json() const {
  nlohmann::ordered_json out;
  out["available"] = available;
  out["origin"] = origin;
  out["autoSignIn"] = auto_sign_in;
  return out.dump();
}

// An XDG_CONFIG_HOME that is not absolute counts as unset: "/cfg" gives
// /cfg/vellmor/edge-local-signin.key, while "cfg" falls back to .config under the home directory.
// None means that no home directory is known.
std::optional<std::filesystem::path> local_signin_key_path() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const auto home = ble::home_directory();
    if (home.empty()) return std::nullopt;
    config = std::filesystem::path(home) / ".config";
  }
  return config / "vellmor" / "edge-local-signin.key";
}

// O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
// from hanging on a FIFO before fstat can reject it. Every failure gives none, with no reason
// attached.
std::optional<std::string> read_local_signin_key() {
  const auto path = local_signin_key_path();
  if (!path) return std::nullopt;
  // Checked and read through one descriptor, so the file checked is the file read.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  Secret content;
  // The file must be regular, owned by the effective user and closed to group and others: mode
  // 0600 passes, 0640 leaves 040 after the mask and fails.
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0 &&
            status.st_size <= 1024 && status.st_uid == ::geteuid();
  if (ok) {
    // One byte more than the limit, so a file that grew after fstat shows itself: 1025 bytes held
    // means too long.
    content.text.resize(1025);
    std::size_t held = 0;
    // A read may return less than asked, so it repeats until end of file or a full buffer; an
    // interrupted call is simply tried again.
    while (held < content.text.size()) {
      const auto n = ::read(fd, content.text.data() + held, content.text.size() - held);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      held += static_cast<std::size_t>(n);
    }
    ok = ok && held <= 1024;
    // Secret wipes only size() bytes, so whatever lies past `held` is zeroed before the string
    // shrinks and puts it out of the destructor's reach.
    std::fill(content.text.begin() + static_cast<std::ptrdiff_t>(held), content.text.end(), '\0');
    content.text.resize(held);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::string_view key = content.text;
  // "\r\n" is tested first, because a text ending that way also ends in '\n' and would keep its
  // '\r', which is_signin_key refuses.
  if (key.ends_with("\r\n")) {
    key.remove_suffix(2);
  } else if (key.ends_with('\n')) {
    key.remove_suffix(1);
  }
  if (!is_signin_key(key)) return std::nullopt;
  return std::string(key);
}

// Without a key file it returns before any network work starts. Errors are texts for the user, and
// transport failures other than an oversized answer share one message.
boost::asio::awaitable<expected<LocalSignInToken, std::string>> edge_local_sign_in(LocalSignInTimeouts timeouts) {
  Secret key;
  if (auto read = read_local_signin_key()) {
    key.text = std::move(*read);
  } else {
    co_return make_unexpected(std::string("This computer has no Edge Server sign-in key"));
  }
  const auto base = parse_web_url(fmt::format("https://localhost:{}/", local_https_port()));
  if (!base) co_return make_unexpected(std::string("Cannot build the local Edge address"));
  auto url = *base;
  url.path = "/cloud-link/v1/local-sign-in";
  const auto origin = edge_origin_string(url);

  auto client = co_await sign_in_client(url, origin, timeouts);
  if (!client) co_return make_unexpected(std::move(client.error()));

  http::ClientRequest request;
  request.method = "POST";
  request.url = url.serialize();
  request.headers.add("Content-Type", "application/json");
  request.body = nlohmann::json{{"key", key.text}}.dump();
  auto answer = co_await (*client)->request(std::move(request));
  if (!answer) {
    // A body over the limit can surface here as a client error or below as a cut body; both give
    // the same text.
    if (answer.error().kind == http::ClientError::Kind::TooLarge) {
      co_return make_unexpected(std::string("The Edge Server answer is too large"));
    }
    co_return make_unexpected(std::string("The Edge Server on this computer did not answer"));
  }
  // The size decides before the status.
  if (answer->body_cut || answer->body.size() > local_sign_in_answer_limit) {
    co_return make_unexpected(std::string("The Edge Server answer is too large"));
  }
  switch (answer->status) {
    case 200: {
      // A 200 alone is not success: the body must also parse as a complete record.
      auto token = sign_in_record(answer->body);
      if (!token) co_return make_unexpected(std::string("The Edge Server returned no sign-in"));
      co_return std::move(*token);
    }
    case 401:
      co_return make_unexpected(std::string("This computer's sign-in key is not valid for the Edge Server"));
    case 403:
      co_return make_unexpected(std::string("The Edge Server accepts this sign-in only from this computer"));
    case 404:
      co_return make_unexpected(std::string("Automatic sign-in is off on this Edge Server"));
    case 429:
      co_return make_unexpected(std::string("Too many sign-in attempts. Wait 10 minutes."));
    default:
      co_return make_unexpected(std::string("The Edge Server is not available. Try again later."));
  }
}

// `available` means that the identity fetch succeeded, not that a sign-in would. The key file is
// read only after that, because && stops at an unavailable server.
boost::asio::awaitable<LocalEdgeStatus> local_edge_status(LocalIdentityTimeouts timeouts) {
  const auto port = local_https_port();
  LocalEdgeStatus status;
  status.available = (co_await fetch_local_edge_identity(port, timeouts)).has_value();
  status.origin = fmt::format("https://localhost:{}", port);
  status.auto_sign_in = status.available && read_local_signin_key().has_value();
  co_return status;
}

}  // namespace vellmor::edge_trust
