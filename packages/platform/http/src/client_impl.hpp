#pragma once

// The client's parts shared by its two ways of running a transfer: on its own worker threads,
// or on the event loop of the awaiting coroutine's execution context.

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vellmor/http/client.hpp"

namespace vellmor::http {

using Result = expected<ClientResponse, ClientError>;

namespace detail {

// A request may carry a key or a token: the client's copies are zeroed before they go.
inline void wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// The user-info of the URL's authority and its password part, for scrubbing error texts.
struct UrlSecrets {
  std::string userinfo;
  std::string password;
};

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) OPENSSL_cleanse(node->data, std::strlen(node->data));
    curl_slist_free_all(list_);
  }

  // The line is wiped once curl has its copy.
  bool add(std::string line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    wipe(line);
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What one transfer collects through curl's callbacks.
struct Transfer {
  ClientResponse response;
  unsigned line_status = 0;  // the code of the last status line seen
  std::size_t max_body = 0;
  bool cut_error_body = false;
  bool too_large = false;
  bool cut = false;  // an error answer's body reached max_body and the transfer was ended there
  const BodySink* sink = nullptr;
  bool sink_stopped = false;
  const std::atomic<bool>* cancelled = nullptr;
};

// One request made ready to send: everything the handle's options point into, kept until the
// transfer ends.
struct Prepared {
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    wipe(request.url);
    for (const auto& field : request.headers) wipe(const_cast<std::string&>(field.value));
    wipe(request.body);
    wipe(secrets.userinfo);
    wipe(secrets.password);
  }

  ClientRequest request;
  UrlSecrets secrets;
  HeaderList headers;
  bool sends_body = false;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::atomic<bool> cancelled{false};
};

}  // namespace detail

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(ClientOptions client_options);
  ~Impl();

  // The most recently used handle first: its connection is the one most likely still open. A
  // new handle gets the client's own options once; they stay on it from request to request.
  CURL* acquire();
  void set_client_options(CURL* handle) const;
  // Clears what pointed into the request's frame, then keeps the handle for the next request.
  void release(CURL* handle);

  // Checks the request and builds its field list; nothing is sent.
  expected<void, ClientError> prepare(detail::Prepared& prepared) const;
  // Puts the prepared request on the handle.
  void apply(CURL* handle, detail::Prepared& prepared) const;
  // The answer, or the error, of the transfer that ended with `code`.
  Result finish(CURL* handle, CURLcode code, detail::Prepared& prepared) const;

  Result perform(detail::Prepared& prepared);

  ClientOptions options;
  CURLSH* share = nullptr;
  // Name lookups and TLS sessions are shared between the handles; connections are not
  // (libcurl does not support sharing them between threads), each handle keeps its own.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
  // Last: joined first, while everything the workers use still exists. None when the transfers
  // run on the callers' loops.
  std::optional<boost::asio::thread_pool> pool;
};

namespace detail {

// How a transfer on a loop hands its result to the awaiting operation.
class LoopCompletion {
 public:
  virtual ~LoopCompletion() = default;
  virtual void complete(Result result) = 0;
};

struct LoopJob;

std::shared_ptr<LoopJob> new_loop_job(std::shared_ptr<HttpClient::Impl> client, ClientRequest request,
                                      std::unique_ptr<LoopCompletion> completion);
// Runs the job on the loop of the executor's execution context (an io_context or a
// thread_pool); fails it when that context has none.
void start_loop_job(const std::shared_ptr<LoopJob>& job, const boost::asio::any_io_executor& executor);
// From any thread; a job already ended is left alone.
void cancel_loop_job(const std::weak_ptr<LoopJob>& job);

ClientError client_error(ClientError::Kind kind, std::string text);

}  // namespace detail

}  // namespace vellmor::http
