/*
 * Sends one envelope over HTTP with libcurl, blocking the calling thread. deliver makes a fresh
 * handle for each call, sets all its options, performs the transfer and returns either the
 * service's status or an error text with status 0. The abort flag is shared with other threads and
 * is looked at before the transfer and, through the progress callback, during it.
 */
#include "transport.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

#include "event.hpp"

namespace vellmor::crash_report::detail {
namespace {

// The answer's body is of no use to us.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Owns the header list. libcurl keeps only the pointer, so the object must live until the transfer
// is over.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // A failed append returns null and leaves the old list intact; keeping the old pointer lets
    // the destructor still free it.
    if (curl_slist* next = curl_slist_append(list, line.c_str()); next != nullptr) list = next;
  }
};

}  // namespace

void prepare_transport() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Delivery deliver(const Settings& settings, const std::string& proxy, std::string_view envelope,
                 std::chrono::milliseconds timeout, const std::atomic<bool>& abort) {
  prepare_transport();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return {0, "cannot create a curl handle"};
  CURL* curl = handle.get();

  const std::string url = settings.dsn.envelope_url();
  HeaderList headers;
  headers.add("X-Sentry-Auth: " + auth_header(settings.dsn));
  headers.add("Content-Type: application/x-sentry-envelope");
  // A header name without a value removes libcurl's own Expect header, so a larger body does not
  // wait for a "100 Continue".
  headers.add("Expect:");
  std::array<char, CURL_ERROR_SIZE> error{};

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its 3xx status, which accepted() does not count as success.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Set even when empty: an empty proxy and an empty exception list keep libcurl from reading
  // http_proxy, all_proxy or no_proxy itself.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  // Makes the request a POST without copying the body, so the envelope must stay valid until the
  // transfer ends. The size is given because a string_view need not end in a null character.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort);
  // Without this libcurl would never call on_progress, and abort would go unnoticed during a
  // transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = abort.load() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
  // The buffer starts zeroed, so an empty one means libcurl wrote no details and the code's
  // general text is used.
  if (code != CURLE_OK) return {0, error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(code)};
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return {status, {}};
}

}  // namespace vellmor::crash_report::detail
