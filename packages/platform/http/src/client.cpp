/*
 * Sends HTTP requests with libcurl and hands their results to Asio coroutines. A request takes one
 * of two ways: as a job on the caller's own loop, or as a blocking transfer on a pool thread,
 * where it is checked and turned into curl settings, run on a reused handle and judged once curl
 * returns. curl's callbacks collect the answer in a `Transfer` and leave flags there that say why
 * they stopped it, and the final step needs those flags to tell a wanted stop from a failure.
 * Handles wait in an idle list under a mutex and share DNS entries and TLS sessions. Long-lived
 * options are set once when a handle is made, per-request ones before each transfer, and pointers
 * into the request are cleared before the handle goes back.
 */
#include "vellmor/http/client.hpp"

#include "client_impl.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellmor::http {

// Returns at most `limit` bytes without splitting a UTF-8 character. With limit 4 and "abc"
// followed by the two bytes C3 A9, body[4] is the continuation byte A9, so `end` steps back to 3
// and the result is "abc". Reading body[limit] is in range because shorter bodies have already
// returned.
std::string cut_error_body(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return std::string(body);
  std::size_t end = limit;
  // Back up over continuation bytes to the start of the sequence that crosses the limit.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end));
}

namespace detail {
ClientError client_error(ClientError::Kind kind, std::string text) { return ClientError{kind, std::move(text)}; }
}  // namespace detail

namespace {

using detail::client_error;
using detail::HeaderList;
using detail::Prepared;
using detail::Transfer;
using detail::UrlSecrets;

// The characters HTTP allows in a method or a field name. Blanks, colons and line breaks are not
// among them, so a name that passes cannot end its own field or start another.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // The empty check is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// A field value must not break the header block (CR, LF) or the C string curl copies (NUL).
// Visible characters, spaces, tabs and bytes of 0x80 and above: no control character and no DEL.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where plain char is signed, bytes of 0x80 and above are negative and would fail the
    // comparison with 0x20.
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Drops blanks at both ends and, at the back, the line ending that curl passes along with a header
// line. The result is a view into `text`, so it must not outlive it.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

UrlSecrets secrets_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // With no path, query or fragment the search gives npos, and min turns that into the end of the
  // URL. Stopping here keeps an '@' in a path or query from being taken for the end of
  // credentials.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  // The last '@' is the separator, so one inside the password still counts as part of the secret.
  const auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return {};
  UrlSecrets secrets;
  secrets.userinfo = std::string(host_part.substr(0, at));
  // The first colon ends the user name; later ones belong to the password.
  if (const auto colon = secrets.userinfo.find(':'); colon != std::string::npos) {
    secrets.password = secrets.userinfo.substr(colon + 1);
  }
  return secrets;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` is found at every position, so the loop would go on inserting without end.
  if (what.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains `what` is not
  // replaced again.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string scrubbed(std::string text, const UrlSecrets& secrets) {
  // The whole userinfo goes first. If the password went first, "ann:pw" would become "ann:***",
  // the userinfo would no longer match, and the user name would stay in the text. The second pass
  // catches a password that appears alone.
  replace_all(text, secrets.userinfo, "***");
  replace_all(text, secrets.password, "***");
  return text;
}

// Groups curl's codes by what a caller can act on: failures to resolve, connect or agree on TLS
// are all Connect, and whatever is not listed, such as a connection lost in mid-answer, is
// Transfer.
ClientError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ClientError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CLIENTCERT:
      return ClientError::Kind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ClientError::Kind::InvalidRequest;
    case CURLE_ABORTED_BY_CALLBACK:
      return ClientError::Kind::Cancelled;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return ClientError::Kind::Setup;
    default:
      return ClientError::Kind::Transfer;
  }
}

// curl's write callback. Returning the number of bytes given means they were taken; the 0 returned
// here for a piece that is not makes curl end the transfer. The flag set just before that return
// is how `finish` learns the reason.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.sink != nullptr) {
    // The sink is shown the answer while it is still arriving, so the status has to come from the
    // status line here; `finish` sets the final one after the transfer.
    transfer.response.status = transfer.line_status;
    bool more = false;
    try {
      more = (*transfer.sink)(transfer.response, std::string_view(data, bytes));
    } catch (...) {
      // Nothing may unwind through curl; a sink that throws has stopped.
    }
    if (more) return bytes;
    transfer.sink_stopped = true;
    return 0;
  }
  // The stored body never exceeds max_body, so the subtraction cannot wrap, whereas adding the
  // sizes could overflow. With a limit of 10 and 8 bytes held, a piece of 3 is over the 2 left; an
  // error answer that may be cut then takes 2 of them and ends at exactly 10.
  if (bytes > transfer.max_body - transfer.response.body.size()) {
    // A status line that could not be read leaves line_status at 0, which counts as an error
    // answer here.
    const bool error_answer = transfer.line_status < 200 || transfer.line_status > 299;
    if (transfer.cut_error_body && error_answer) {
      transfer.response.body.append(data, transfer.max_body - transfer.response.body.size());
      transfer.cut = true;
    } else {
      transfer.too_large = true;
    }
    return 0;  // curl fails the transfer with CURLE_WRITE_ERROR
  }
  transfer.response.body.append(data, bytes);
  return bytes;
}

// curl's header callback, called with one complete line at a time, status lines included. It
// returns the full count on each path, so a line it cannot use is skipped and does not fail the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx or a followed redirect): its fields replace
    // those seen before. "HTTP/1.1 503 Service Unavailable", "HTTP/2 200 ".
    transfer.response.headers = Headers();
    // Reset before parsing, so that an unreadable status line cannot leave the previous answer's
    // reason or status in place.
    transfer.response.reason.clear();
    transfer.line_status = 0;
    const auto code_start = line.find(' ');
    if (code_start != std::string_view::npos) {
      std::string_view rest = line.substr(code_start + 1);
      // For "HTTP/1.1 503 Service Unavailable" the rest starts at "503", code_end is 3 and the
      // reason is what follows. With no second blank code_end is the whole rest, line ending
      // included; from_chars stops at the first non-digit, so the status is still read and the
      // reason stays empty.
      const auto code_end = std::min(rest.find(' '), rest.size());
      unsigned code = 0;
      if (std::from_chars(rest.data(), rest.data() + code_end, code).ec == std::errc()) transfer.line_status = code;
      if (code_end < rest.size()) transfer.response.reason = std::string(trim_ows(rest.substr(code_end + 1)));
    }
    return bytes;
  }
  const std::string_view trimmed = trim_ows(line);
  // The blank line that closes a header block ends here.
  if (trimmed.empty()) return bytes;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field: joined with one space.
    if (transfer.response.headers.empty()) return bytes;
    // The list is built anew with the last value extended: after a field with value "a", a line
    // holding a tab and "b" makes it "a b". The other fields are copied in their order.
    Headers rebuilt;
    std::size_t index = 0;
    const std::size_t last = transfer.response.headers.size() - 1;
    for (const auto& field : transfer.response.headers) {
      rebuilt.add(field.name, index++ == last ? field.value + " " + std::string(trimmed) : field.value);
    }
    transfer.response.headers = std::move(rebuilt);
    return bytes;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  transfer.response.headers.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return bytes;
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which `finish` reports as
// Cancelled. This is how a cancellation on the caller's thread reaches a transfer blocking a pool
// thread.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // No transfer: the idle handle's pointer is cleared.
  if (user == nullptr) return 0;
  const auto& transfer = *static_cast<Transfer*>(user);
  // Relaxed order is enough, since the flag stands alone and no other data is read on the strength
  // of it.
  return transfer.cancelled->load(std::memory_order_relaxed) ? 1 : 0;
}

// Runs the client's TLS hook on the OpenSSL context of a new connection. A false return and an
// exception both end the connection attempt, and nothing may unwind through curl's C frames.
CURLcode setup_tls_context(CURL*, void* ssl_ctx, void* user) {
  const auto& setup = *static_cast<const std::function<bool(void*)>*>(user);
  try {
    return setup(ssl_ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}

// curl's global setup must be done before other curl calls. call_once makes clients created at the
// same time wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Gives "404 Not Found", or just "404" when no reason is known.
std::string ClientResponse::status_text() const {
  if (reason.empty()) return std::to_string(status);
  return std::to_string(status) + " " + reason;
}

// The usual phrase for a status, used where the answer brought none, as HTTP/2 does not send one.
// Unknown codes give an empty view; the others point at literals and stay valid.
std::string_view standard_reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

HttpClient::Impl::Impl(ClientOptions client_options) : options(std::move(client_options)) {
  // At least one thread, because posted requests would never run in a pool without any. In loop
  // mode there is no pool, and code that uses it must check the mode first.
  if (!options.run_on_caller_loop) pool.emplace(std::max(1U, options.workers));
}

HttpClient::Impl::~Impl() {
  // Lets the requests in flight finish (each is bounded by its time-outs) before their handles go
  // away. (Those on a loop hold the client, so none is left.)
  if (pool) pool->join();
  // The order matters: after the join no request holds a handle, so the idle list has them all,
  // and curl refuses to free a share while handles are still attached to it.
  for (CURL* handle : idle) curl_easy_cleanup(handle);
  if (share != nullptr) curl_share_cleanup(share);
}

// Gives the handle released last, whose connection is the likeliest to be still open, or makes a
// new one outside the lock. Null when curl cannot create one; the caller must check. Whoever gets
// a handle must give it back through `release`.
CURL* HttpClient::Impl::acquire() {
  {
    std::lock_guard lock(idle_mutex);
    if (!idle.empty()) {
      CURL* handle = idle.back();
      idle.pop_back();
      return handle;
    }
  }
  CURL* handle = curl_easy_init();
  if (handle != nullptr) set_client_options(handle);
  return handle;
}

// The request's options point into its frame; none may outlive it in the idle handle (its open
// connection stays for the next request).
void HttpClient::Impl::release(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
  // The handle is listed after its pointers are cleared, since another thread may take it as soon
  // as it is in the list.
  std::lock_guard lock(idle_mutex);
  idle.push_back(handle);
}

namespace {

// curl calls this from whichever thread runs a transfer. There is one mutex per kind of shared
// data, so DNS lookups do not wait for TLS sessions; shared and exclusive access are locked alike.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

// Sets what is the same for all requests of this client, once per handle. Whatever depends on the
// request belongs in `apply`, because a reused handle keeps its old settings.
void HttpClient::Impl::set_client_options(CURL* handle) const {
  // Keeps curl from using signals for its time-outs, which does not work in a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Covers the whole transfer, connecting included. To curl a value of 0 means no limit.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  if (options.tls_context_setup) {
    // The hook's verifier replaces the chain check; a resumed session would skip it.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, setup_tls_context);
    // curl keeps this pointer for the life of the handle, so `options` must stay in place and
    // unchanged while handles exist.
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &options.tls_context_setup);
    // Its verifier has no use for trust anchors: the system's bundle is not even read.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  } else {
    // 2 asks that the certificate names the host. With no ca_file, curl's default trust store
    // stays in force.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  // An empty proxy turns off the environment's too.
  if (!options.use_proxy) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  if (share != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  if (!options.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.follow_redirects) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    // Limits the targets of redirects, not the first URL, which may still be plain http.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_https_only ? "https" : "http,https");
  } else {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Takes effect when both values are set: a transfer slower than the limit for that long ends
  // with curl's time-out code and is reported as Timeout.
  if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  // curl leaves the progress callback alone unless this is 0, and cancellations would then go
  // unnoticed.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

// Checks the request and builds everything that needs no handle, so a bad one is refused before it
// can reach the network. On success `prepared` is ready for `apply`.
expected<void, ClientError> HttpClient::Impl::prepare(Prepared& prepared) const {
  const ClientRequest& request = prepared.request;
  prepared.secrets = secrets_of(request.url);
  // The method is written into the request line, where a blank or a line break would change the
  // request's meaning.
  if (!is_token(request.method)) return make_unexpected(client_error(ClientError::Kind::InvalidRequest, "invalid method"));
  // curl receives the URL as a C string, so a NUL would make it call a shorter URL than the one
  // given.
  if (request.url.find('\0') != std::string::npos) {
    return make_unexpected(client_error(ClientError::Kind::InvalidRequest, "invalid URL"));
  }

  HeaderList& header_list = prepared.headers;
  bool has_content_type = false;
  // A value never goes into the text: it may be a key.
  const auto add_field = [&](const Headers::Field& field) -> expected<void, ClientError> {
    if (!is_token(field.name) || !is_field_value(field.value)) {
      // The field is named in the error when its name is well formed; otherwise the text says just
      // "name", so that odd bytes do not get into it.
      return make_unexpected(client_error(ClientError::Kind::InvalidRequest,
                                   "invalid header field " + (is_token(field.name) ? field.name : std::string("name"))));
    }
    if (iequals(field.name, "content-type")) has_content_type = true;
    // "Name;" is curl's way to send a field with an empty value.
    const bool added = field.value.empty() ? header_list.add(field.name + ";")
                                           : header_list.add(field.name + ": " + field.value);
    if (!added) return make_unexpected(client_error(ClientError::Kind::Setup, "out of memory"));
    return {};
  };
  // A default gives way to a field the request sets itself, so that the two are not both sent.
  for (const auto& field : options.default_headers) {
    if (request.headers.contains(field.name)) continue;
    if (auto added = add_field(field); !added) return make_unexpected(added.error());
  }
  for (const auto& field : request.headers) {
    if (auto added = add_field(field); !added) return make_unexpected(added.error());
  }

  // POST, PUT and PATCH go out with a body even when it is empty, so that the server sees a length
  // of 0; other methods send one when the caller gave it.
  prepared.sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                        request.method == "PATCH";
  // curl would otherwise label a body as a form, and wait for "100 Continue" before a large one.
  if (prepared.sends_body && !has_content_type) header_list.add("Content-Type:");
  // A name with nothing after its colon tells curl to leave the field out, unlike "Name;", which
  // sends it empty.
  header_list.add("Expect:");

  prepared.transfer.max_body = options.max_response_bytes;
  prepared.transfer.cut_error_body = options.cut_long_error_bodies;
  // This pointer and the sink's aim into `prepared` itself, so it must stay at one address until
  // the transfer has ended.
  prepared.transfer.cancelled = &prepared.cancelled;
  if (request.body_sink) prepared.transfer.sink = &request.body_sink;
  return {};
}

// Sets the per-request options on a handle that may carry those of an earlier request. Most of
// them point into `prepared`, which must therefore live until `release` has cleared them.
void HttpClient::Impl::apply(CURL* handle, Prepared& prepared) const {
  const ClientRequest& request = prepared.request;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, prepared.error_buffer.data());
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Every request sets its method in full: GET first undoes the last request's HEAD or body.
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
  if (request.method == "HEAD") {
    // Without this curl would wait for the body that the answer to a HEAD may announce but never
    // sends.
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (prepared.sends_body) {
    // The explicit size lets a body contain NUL bytes. curl does not copy the body and switches
    // the method to POST, which is why other methods are put back by name below.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, prepared.headers.get());
  // An answer that announces more than the limit is refused before its body is read, unless an
  // error answer's body is to be cut instead (curl cannot tell the two apart) or a sink takes it.
  const bool bounded = !options.cut_long_error_bodies && !request.body_sink;
  // 0 means no limit. curl can apply this one when the length is announced; an answer without a
  // length is measured in `on_body` as it arrives.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   bounded ? static_cast<curl_off_t>(options.max_response_bytes) : curl_off_t{0});
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &prepared.transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &prepared.transfer);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &prepared.transfer);
}

// Turns curl's result and the callbacks' flags into an answer or an error. It must run before the
// handle is released, and once per request, since it moves the answer out.
Result HttpClient::Impl::finish(CURL* handle, CURLcode code, Prepared& prepared) const {
  Transfer& transfer = prepared.transfer;
  // Here `on_body` stopped the transfer on purpose, with a cut error body or a sink that wanted no
  // more, so what has arrived counts as the answer. A body that was too large stays an error.
  if (code == CURLE_WRITE_ERROR && (transfer.cut || transfer.sink_stopped)) code = CURLE_OK;
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  if (code != CURLE_OK) {
    // The limit shows up in two ways: curl refuses an announced length, or `on_body` runs over it
    // while reading. Callers see the same error for both.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return make_unexpected(client_error(ClientError::Kind::TooLarge,
                                   "response body larger than " + std::to_string(options.max_response_bytes) + " bytes"));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return make_unexpected(client_error(ClientError::Kind::Cancelled, "request cancelled"));
    const auto& buffer = prepared.error_buffer;
    // The buffer holds curl's detailed message; when curl wrote none, the general text for the
    // code is used.
    std::string text = buffer[0] != '\0' ? std::string(buffer.data()) : curl_easy_strerror(code);
    const bool tls_refused = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CONNECT_ERROR ||
                             code == CURLE_SSL_CERTPROBLEM;
    if (tls_refused && options.tls_refusal_reason) {
      if (auto reason = options.tls_refusal_reason(); !reason.empty()) text = reason + " (" + text + ")";
    }
    // curl's messages may quote the URL, so its credentials are masked before the text leaves the
    // client.
    return make_unexpected(client_error(kind_of(code), scrubbed(std::move(text), prepared.secrets)));
  }

  ClientResponse response = std::move(transfer.response);
  response.status = static_cast<unsigned>(status);
  response.body_cut = transfer.cut;
  // The phrase read from the status line is kept when it belongs to the status curl reports;
  // otherwise the usual one stands in, so an HTTP/2 200 gets "OK".
  if (transfer.line_status != response.status || response.reason.empty()) {
    response.reason = std::string(standard_reason_phrase(response.status));
  }
  return response;
}

// Runs one request from check to result and blocks its thread throughout. Checking comes first, so
// that a refused request takes no handle.
Result HttpClient::Impl::perform(Prepared& prepared) {
  if (auto ready = prepare(prepared); !ready) return make_unexpected(ready.error());
  CURL* handle = acquire();
  if (handle == nullptr) return make_unexpected(client_error(ClientError::Kind::Setup, "cannot create a curl handle"));
  // Gives the handle back on each way out, exceptions included. The return value is built before
  // this destructor runs, so `finish` still has the handle to itself.
  struct Release {
    Impl& impl;
    CURL* handle;
    ~Release() { impl.release(handle); }
  } release_on_return{*this, handle};
  apply(handle, prepared);
  // A request cancelled while it waited for a pool thread ends here without touching the network.
  const CURLcode code = prepared.cancelled.load() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(handle);
  return finish(handle, code, prepared);
}

namespace {

// Hands a result to the awaiting operation on its own executor, where the slot may be touched.
// From a worker it is dispatched; from a loop it is posted, as the loop may be inside its own
// bookkeeping and the awaiting coroutine may go straight on to its next request.
template <class Handler, class Work>
void deliver(Handler handler, Work work, Result result, bool from_loop) {
  // Taken before `work` moves into the lambda, as it is needed afterwards to post or dispatch it.
  auto executor = work.get_executor();
  auto hand_over = [handler = std::move(handler), result = std::move(result), work = std::move(work)]() mutable {
    // The slot is cleared before the handler resumes the coroutine, so that a later cancellation
    // cannot reach this finished request and the slot is free for the next operation.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(result));
  };
  if (from_loop) {
    boost::asio::post(executor, std::move(hand_over));
  } else {
    boost::asio::dispatch(executor, std::move(hand_over));
  }
}

template <class Handler>
class HandlerCompletion final : public detail::LoopCompletion {
 public:
  explicit HandlerCompletion(Handler handler)
      : handler_(std::move(handler)), work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  // Moves the handler and its work guard away, so it may be called once.
  void complete(Result result) override { deliver(std::move(handler_), std::move(work_), std::move(result), true); }

 private:
  // Must stay declared before `work_`, which is initialised from it.
  Handler handler_;
  decltype(boost::asio::make_work_guard(boost::asio::get_associated_executor(std::declval<Handler&>()))) work_;
};

// A plain pointer: GCC 12 destroys a temporary with a destructor in a co_await expression twice.
struct RequestInitiation {
  // Not owning: on the loop path the job gets a shared pointer of its own, and on the pool path
  // the destructor of Impl waits for the pool's tasks.
  HttpClient::Impl* impl;

  template <class Handler>
  void operator()(Handler handler, ClientRequest request) const {
    if (impl->options.run_on_caller_loop) {
      // Executor and slot are read here because the handler is moved into the job two lines below.
      auto executor = boost::asio::get_associated_executor(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto job = detail::new_loop_job(impl->shared_from_this(), std::move(request), std::make_unique<HandlerCompletion<Handler>>(std::move(handler)));
      if (slot.is_connected()) {
        // A weak pointer, so that the slot does not keep a finished job alive. It is assigned
        // before the job starts, so no cancellation falls in between.
        slot.assign([weak = std::weak_ptr<detail::LoopJob>(job)](boost::asio::cancellation_type type) {
          if (type != boost::asio::cancellation_type::none) detail::cancel_loop_job(weak);
        });
      }
      detail::start_loop_job(job, executor);
      return;
    }
    // Shared between the pool task and the cancellation slot, either of which may be the last to
    // let go; the heap also gives it the fixed address its inner pointers need.
    auto prepared = std::make_shared<Prepared>();
    prepared->request = std::move(request);
    // Set by a cancellation of the awaiting operation; the transfer polls it.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([prepared](boost::asio::cancellation_type type) {
        if (type != boost::asio::cancellation_type::none) prepared->cancelled.store(true);
      });
    }
    // While the pool works, the caller's context may have nothing else to do; this guard keeps it
    // from running out of work and returning before the result is delivered.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    // The pool thread still holds copies of the caller's executor (a strand, say) while it hands the
    // result over; this one keeps the caller's context running until those copies are gone, and
    // releases its own strand reference before the work it counts.
    auto keep_alive =
        boost::asio::prefer(boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(*impl->pool, [impl = impl, prepared, handler = std::move(handler), work = std::move(work),
                                    keep_alive = std::move(keep_alive)]() mutable {
      // An exception such as a failed allocation becomes an error result, because one that left a
      // pool thread would end the process and the awaiting coroutine would never resume.
      Result result = [&]() -> Result {
        try {
          return impl->perform(*prepared);
        } catch (const std::exception& failure) {
          return make_unexpected(client_error(ClientError::Kind::Setup, failure.what()));
        }
      }();
      deliver(std::move(handler), std::move(work), std::move(result), false);
    });
  }
};

}  // namespace

// Sets up curl and the share before any handle exists, since handles are attached to the share
// when they are made. On failure the half-built Impl cleans up after itself.
expected<HttpClient, ClientError> HttpClient::create(ClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>(std::move(options));
  impl->share = curl_share_init();
  if (impl->share == nullptr) return make_unexpected(client_error(ClientError::Kind::Setup, "cannot create a curl share"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  // A raw pointer to Impl, which stays valid when the HttpClient is moved because only the shared
  // pointer changes hands.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // DNS entries and TLS sessions are shared between handles; open connections stay with the handle
  // that made them.
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return HttpClient(std::move(impl));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
// Dropping the last reference in pool mode blocks until the requests already handed to the pool
// have finished.
HttpClient::~HttpClient() = default;

// Must not be called on a client that was moved from, as there is no Impl behind it then;
// `request` checks for that and returns an error.
const ClientOptions& HttpClient::options() const { return impl_->options; }

// Nothing happens until the result is awaited, so the client must still exist at that point. The
// request is taken by value and lives in the coroutine's frame until it is handed on.
boost::asio::awaitable<Result> HttpClient::request(ClientRequest request) {
  if (!impl_) co_return make_unexpected(client_error(ClientError::Kind::Setup, "the client was moved from"));
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      RequestInitiation{impl_.get()}, boost::asio::use_awaitable, std::move(request));
}

}  // namespace vellmor::http
