/*
 * Turns a database URL or key=value text into a list of keyword/value entries that libpq has
 * accepted. parse lets libpq split the text, adds checks of its own, and returns either the
 * entries or an InvalidOptions error; libpq's own parse message is masked before it goes into one.
 * The other methods search that list by exact keyword, and set overwrites a match instead of
 * adding a second one. Values under the secret keywords are zeroed before set, erase, assignment
 * or destruction gives up their storage.
 */
#include "vellmor/pg/connect_options.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "vellmor/log/redact.hpp"

namespace vellmor::pg {
namespace {

// Decides which values get wiped. The match is exact and lower-case, as libpq spells its keywords.
bool is_secret(std::string_view keyword) { return keyword == "password" || keyword == "sslpassword"; }

// The volatile pointer keeps the compiler from dropping the writes as dead stores. clear() must
// come last: it sets size() to 0, and the loop would then write nothing.
void wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

// Any scheme: a mistyped one is still someone's URL with a password in it.
bool is_url(std::string_view text) { return text.find("://") != std::string_view::npos; }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again: "a" to "aa" turns "aba" into "aabaa" and stops. An empty `from` would match
// everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The password as written in the URL's user-info, still percent-encoded.
std::string_view url_password(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = rest.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
}

// libpq quotes pieces of its input in parse errors, the whole URL at times: none of it may
// carry the password into a log line.
std::string safe_parse_message(std::string_view input, std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // The whole URL is replaced before the bare password. The other way round, the masked password
  // would change the URL inside the message and it would no longer match `input`.
  if (is_url(input)) {
    replace_all(message, input, log::redact_url_userinfo(input));
    const std::string_view password = url_password(input);
    if (!password.empty()) replace_all(message, password, "***");
  } else if (input.find("password") != std::string_view::npos) {
    // A quoted token of a key=value text may be part of a password.
    std::string out;
    // Tracks whether the loop is between two quotes: 'missing "=" after "abc"' becomes 'missing
    // "***" after "***"'. A quote that is never closed masks the rest of the message.
    bool quoted = false;
    for (char c : message) {
      if (c == '"') {
        out += quoted ? "\"" : "\"***";
        quoted = !quoted;
      } else if (!quoted) {
        out += c;
      }
    }
    message = std::move(out);
  }
  return message;
}

// Empty items pass, since libpq reads them as the default port: "5432,,5433" is valid, while "0",
// "65536" and "54x" are not. The last fails because from_chars stops at the 'x', short of the end.
bool valid_port_list(std::string_view ports) {
  while (true) {
    const std::size_t comma = ports.find(',');
    const std::string_view port = ports.substr(0, comma);
    if (!port.empty()) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return false;
    }
    if (comma == std::string_view::npos) return true;
    ports.remove_prefix(comma + 1);
  }
}

constexpr std::string_view kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};

}  // namespace

// The wipe comes before the assignment, which may free or reuse the old strings. Without the self
// check it would erase the very values about to be copied.
ConnectOptions& ConnectOptions::operator=(const ConnectOptions& other) {
  if (this != &other) {
    wipe_secrets();
    entries_ = other.entries_;
  }
  return *this;
}

ConnectOptions& ConnectOptions::operator=(ConnectOptions&& other) noexcept {
  if (this != &other) {
    wipe_secrets();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

ConnectOptions::~ConnectOptions() { wipe_secrets(); }

void ConnectOptions::wipe_secrets() {
  for (auto& [keyword, value] : entries_)
    if (is_secret(keyword)) wipe(value);
}

// The text is copied first because libpq needs a terminating NUL, which a string_view does not
// promise. A null result without an error text means that libpq ran out of memory.
expected<ConnectOptions, Error> ConnectOptions::parse(std::string_view url_or_conninfo) {
  const std::string input(url_or_conninfo);
  char* raw_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(input.c_str(), &raw_error);
  if (parsed == nullptr) {
    std::string message = raw_error != nullptr ? raw_error : "out of memory";
    if (raw_error != nullptr) PQfreemem(raw_error);
    return make_unexpected(
        Error::make(ErrorKind::InvalidOptions,
                    "invalid database URL: " + safe_parse_message(url_or_conninfo, std::move(message))));
  }
  ConnectOptions options;
  // libpq returns an entry for each keyword it knows, with a null val where the text did not set
  // it. Skipping those lets get() tell "not given" from a value.
  for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option)
    if (option->val != nullptr) options.entries_.emplace_back(option->keyword, option->val);
  PQconninfoFree(parsed);

  // libpq checks these only when it connects; a start-up check should refuse them now.
  if (auto port = options.get("port"); port && !valid_port_list(*port))
    return make_unexpected(
        Error::make(ErrorKind::InvalidOptions, fmt::format("invalid database URL: invalid port \"{}\"", *port)));
  if (auto mode = options.get("sslmode");
      mode && std::find(std::begin(kSslModes), std::end(kSslModes), *mode) == std::end(kSslModes))
    return make_unexpected(
        Error::make(ErrorKind::InvalidOptions, fmt::format("invalid database URL: invalid sslmode \"{}\"", *mode)));
  if (auto timeout = options.get("connect_timeout")) {
    int value = 0;
    // The whole text must be one integer: "10s" is refused, "0" and "-1" pass.
    const auto [end, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), value);
    if (ec != std::errc() || end != timeout->data() + timeout->size())
      return make_unexpected(Error::make(
          ErrorKind::InvalidOptions, fmt::format("invalid database URL: invalid connect_timeout \"{}\"", *timeout)));
  }
  return options;
}

// The view points into the stored entry, so a later set, erase or assignment may leave it
// dangling.
std::optional<std::string_view> ConnectOptions::get(std::string_view keyword) const {
  for (const auto& [key, value] : entries_)
    if (key == keyword) return std::string_view(value);
  return std::nullopt;
}

void ConnectOptions::set(std::string_view keyword, std::string_view value) {
  for (auto& [key, existing] : entries_) {
    if (key == keyword) {
      // Wiped before the assignment, because a longer new value may move the string to other
      // storage and free the old bytes unwiped.
      if (is_secret(key)) wipe(existing);
      existing = value;
      return;
    }
  }
  entries_.emplace_back(keyword, value);
}

void ConnectOptions::erase(std::string_view keyword) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == keyword) {
      if (is_secret(it->first)) wipe(it->second);
      entries_.erase(it);
      return;
    }
  }
}

// Raises the mode to at least "require": a missing mode, "disable" or "prefer" is replaced, while
// the two verifying modes are stricter and stay.
void ConnectOptions::require_tls() {
  const auto mode = get("sslmode");
  if (mode && (*mode == "verify-ca" || *mode == "verify-full")) return;
  set("sslmode", "require");
}

// Meant for messages, so it picks from a fixed list without secrets, as in "host=db port=5432
// user=app". Keywords that are not set are left out.
std::string ConnectOptions::describe() const {
  std::string out;
  for (std::string_view keyword : {"host", "hostaddr", "port", "dbname", "user"}) {
    const auto value = get(keyword);
    if (!value) continue;
    if (!out.empty()) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}={}", keyword, *value);
  }
  return out;
}

}  // namespace vellmor::pg
