#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/http/headers.hpp"

namespace vellmor::http {

// At most `limit` bytes of a reply body, for an error text: never ending inside a UTF-8 sequence.
std::string cut_error_body(std::string_view body, std::size_t limit = 512);

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole exchange, from resolving the name to the last byte of the answer.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};  // zero: none
  // A transfer moving fewer than low_speed_bytes a second for low_speed_time fails as a
  // time-out: for long downloads that no whole-request time-out can bound. Zero: no such limit.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Put on every request; a request's own field of the same name replaces it.
  Headers default_headers;
  std::string user_agent = "vellmor";
  // Redirects are answers like any other unless asked for; followed only to http and https.
  bool follow_redirects = false;
  unsigned max_redirects = 5;
  // Followed redirects may lead only to https, for content whose checks assume no plain hop.
  bool redirect_https_only = false;
  // A longer answer body fails the request.
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // An answer outside 200..299 with a longer body keeps what fits and ends there, the rest
  // unread, instead of failing: for callers that only show such a body. (A 2xx answer that
  // announces too long a body then fails at the limit, not before its body.)
  bool cut_long_error_bodies = false;
  // Requests in flight at the same time; each worker keeps its connections open for reuse. On
  // the caller's loop: the client's transfers running at once there, the others wait their turn.
  unsigned workers = 2;
  // True: no worker threads; each transfer runs on the event loop of the awaiting coroutine's
  // execution context (an io_context or a thread_pool), which keeps the open connections, so a
  // request never changes thread. For callers whose loop only waits on I/O: name lookups go to
  // libcurl's resolver thread, but TLS handshakes and the answer's callbacks run on the loop.
  bool run_on_caller_loop = false;
  // A PEM bundle of trust anchors instead of the system's (unused with tls_context_setup); peers
  // are always verified.
  std::string ca_file;
  // False: no proxy for any request, whatever http_proxy, https_proxy or all_proxy say.
  bool use_proxy = true;
  // Called with each new TLS context of the client's connections (an OpenSSL SSL_CTX*, passed as
  // void* so OpenSSL stays out of this header) before the handshake; false fails the connection.
  // When set, the peer is the hook's to verify: the hook installs its own verifier on the context
  // (which then replaces the trust anchors, and host names are not checked), and TLS sessions are
  // never resumed, so that every connection's handshake meets the verifier.
  std::function<bool(void* ssl_ctx)> tls_context_setup;
  // With that hook: asked, after a connection failed in TLS, for the hook's own reason (such as
  // which pin the certificate missed); a text other than empty becomes "{reason} ({library's text})".
  std::function<std::string()> tls_refusal_reason;
};

struct ClientResponse;

// Takes the final answer's body chunk by chunk, in order, on the thread that runs the transfer;
// `head` holds the answer's status and fields. False ends the transfer at once; the request then
// answers the head without an error (the sink knows why it stopped).
using BodySink = std::function<bool(const ClientResponse& head, std::string_view chunk)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Set: the answer's body goes to the sink instead of ClientResponse::body, and
  // max_response_bytes does not apply (the sink bounds what it takes).
  BodySink body_sink{};
};

struct ClientResponse {
  unsigned status = 0;
  // From the status line; the standard phrase when the line has none (HTTP/2).
  std::string reason;
  Headers headers;  // of the final answer
  std::string body;
  // An error answer's body that cut_long_error_bodies ended at max_response_bytes.
  bool body_cut = false;

  // "503 Service Unavailable"; just the code when no phrase is known.
  std::string status_text() const;
};

struct ClientError {
  enum class Kind : std::uint8_t {
    InvalidRequest,  // the URL, method or a header cannot be sent
    Connect,         // no connection (name, refusal, TLS handshake or verification)
    Timeout,         // connect or whole-request time-out
    Transfer,        // the exchange broke off or the answer did not parse
    TooLarge,        // the answer body exceeded max_response_bytes
    Cancelled,
    Setup,           // libcurl could not be set up
  };
  Kind kind = Kind::Transfer;
  // libcurl's description, without user-info or passwords of the URL.
  std::string text;

  const std::string& to_string() const { return text; }
};

// The standard reason phrase of a status code ("Service Unavailable"), empty for an unknown one.
std::string_view standard_reason_phrase(unsigned status);

// An HTTP client on libcurl. Requests run on the client's own worker threads (or, when asked, on
// the caller's loop), so awaiting one never blocks the caller's executor; the completion comes
// back on the awaiting coroutine's executor. TLS peers and host names are always verified;
// proxies come from the environment (http_proxy, https_proxy, no_proxy) as libcurl reads them.
// Cancelling the awaiting operation aborts the transfer. Thread safe; destroying the client waits
// for the requests in flight on its workers, and lets those on a loop finish there.
class HttpClient {
 public:
  static expected<HttpClient, ClientError> create(ClientOptions options = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Any status is a response; only a failed exchange is an error.
  boost::asio::awaitable<expected<ClientResponse, ClientError>> request(ClientRequest request);

  const ClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  // Shared with the transfers in flight on a loop.
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellmor::http
