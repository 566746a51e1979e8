/*
 * Runs HTTP requests through libcurl and collects each reply whole in memory. A request is built
 * by chained calls, then prepare() turns it into options on the easy handle, the transfer feeds
 * the two callbacks, and finish() adds the figures libcurl knows only afterwards. perform() does
 * these steps in order; a caller driving handle() itself must keep that order too. The callbacks
 * reach the reply through a pointer to the client object, which therefore cannot be copied.
 */
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "vellmor/http/headers.hpp"

namespace vellmor::http::testing {

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0
  long new_connections = 0;
  long local_port = 0;
  Headers headers;  // of the final reply
  std::string body;  // as received, still encoded
};

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Makes an empty body count as one: with_body("") still takes the POST path in prepare(), while
  // a request without a body takes the GET path.
  bool send_body = false;
  bool http2 = false;  // prior knowledge
  // libcurl 7.88 fails a prior-knowledge request that reuses a connection ("Error in the HTTP2
  // framing layer", curl issue 10634); asking for plain HTTP/2 reuses the open connection fine.
  bool http2_reuse = false;

  static CurlRequest to(std::string url, std::string method = "GET") {
    CurlRequest r;
    r.url = std::move(url);
    r.method = std::move(method);
    return r;
  }
  CurlRequest& header(std::string line) {
    headers.push_back(std::move(line));
    return *this;
  }
  CurlRequest& with_body(std::string bytes) {
    body = std::move(bytes);
    send_body = true;
    return *this;
  }
  CurlRequest& over_http2() {
    http2 = true;
    return *this;
  }
  CurlRequest& over_open_http2() {
    http2_reuse = true;
    return *this;
  }
};

// One easy handle; reusing it reuses its connection, as keep-alive does.
class CurlEasy {
 public:
  // The comma operator runs the global set-up before the handle is created.
  CurlEasy() : handle_((global_init(), curl_easy_init())) {}
  ~CurlEasy() {
    // The handle goes first because it still points at the header list.
    curl_easy_cleanup(handle_);
    curl_slist_free_all(list_);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* handle() { return handle_; }

  // Sets the handle up for `request`; the reply fills in as it is performed.
  void prepare(const CurlRequest& request) {
    reply_ = CurlReply{};
    // libcurl keeps only a pointer to POSTFIELDS data, so the bytes are copied here to outlive a
    // temporary request.
    request_body_ = request.body;
    curl_slist_free_all(list_);
    list_ = nullptr;
    for (const auto& h : request.headers) list_ = curl_slist_append(list_, h.c_str());
    curl_easy_setopt(handle_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list_);
    // If both HTTP/2 flags are set, http2_reuse wins.
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION,
                     request.http2_reuse ? CURL_HTTP_VERSION_2_0
                     : request.http2     ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                         : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    const bool head = request.method == "HEAD";
    if (request.send_body || !request.body.empty()) {
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, request_body_.data());
    } else {
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }
    // Must follow HTTPGET, which switches NOBODY off again and would turn a HEAD into a GET.
    curl_easy_setopt(handle_, CURLOPT_NOBODY, head ? 1L : 0L);
    // Replaces just the method word, so a PUT with a body travels as a POST renamed. Null clears
    // the word left by an earlier request on this handle.
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, head ? nullptr : request.method.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlEasy::on_body);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &CurlEasy::on_header);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
  }

  // Reads the outcome after the transfer.
  CurlReply& finish(CURLcode code) {
    reply_.code = code;
    // Stays 0 if no reply arrived, for instance when the connection failed.
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply_.status);
    curl_easy_getinfo(handle_, CURLINFO_HTTP_VERSION, &reply_.http_version);
    // Is 0 when the transfer reused an open connection.
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &reply_.new_connections);
    curl_easy_getinfo(handle_, CURLINFO_LOCAL_PORT, &reply_.local_port);
    return reply_;
  }

  CurlReply perform(const CurlRequest& request) {
    prepare(request);
    return finish(curl_easy_perform(handle_));
  }

 private:
  static void global_init() {
    // A function-local static is initialised once, even with several threads.
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
  }
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    static_cast<CurlEasy*>(self)->reply_.body.append(data, size * count);
    // Any other count makes libcurl abort the transfer with a write error.
    return size * count;
  }
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& reply = static_cast<CurlEasy*>(self)->reply_;
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) reply.headers = Headers{};  // a new reply (after 100 Continue)
    // Splits at the first colon, so "Host: a:80" gives the value "a:80". The blank line ending the
    // head has no colon and is skipped.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      reply.headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  CURL* handle_;
  curl_slist* list_ = nullptr;
  std::string request_body_;
  CurlReply reply_;
};

// Uses a fresh handle, so no connection carries over between calls.
inline CurlReply curl_perform(const CurlRequest& request) {
  CurlEasy easy;
  return easy.perform(request);
}

}  // namespace vellmor::http::testing
