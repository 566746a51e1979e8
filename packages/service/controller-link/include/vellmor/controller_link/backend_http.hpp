#pragma once

// The back ends' HTTP calls: the Supabase authorization headers, values made safe for paths and
// queries, and one request turned into a reply or a LinkError.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_config/link_error.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/http/url.hpp"

namespace vellmor::controller_link {

using edge::LinkError;

// Reply bodies in error texts are cut to this many bytes.
inline constexpr std::size_t kErrorBodyLimit = 512;

// `apikey` and `Authorization: Bearer` with the key. A key that cannot be a header value (a
// line break in it) makes the request fail when it is sent, before anything goes out.
void add_supabase_auth(http::ClientRequest& request, std::string_view key);

using http::percent_encode;

// At most `kErrorBodyLimit` bytes of `body`, never ending inside a UTF-8 sequence.
inline std::string cut_error_body(std::string_view body) { return http::cut_error_body(body, kErrorBodyLimit); }

// Sends the request. Errors: Http when the exchange fails (time-outs included), BackendStatus
// with the cut body for a status outside 200..299.
boost::asio::awaitable<expected<http::ClientResponse, LinkError>> backend_request(http::HttpClient& client,
                                                                                 http::ClientRequest request);

}  // namespace vellmor::controller_link
