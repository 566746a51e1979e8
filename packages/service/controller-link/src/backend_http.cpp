#include "vellmor/controller_link/backend_http.hpp"

#include "link_errors.hpp"

namespace vellmor::controller_link {

void add_supabase_auth(http::ClientRequest& request, std::string_view key) {
  request.headers.set("apikey", std::string(key));
  request.headers.set("Authorization", "Bearer " + std::string(key));
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string cut_error_body(std::string_view body) {
  if (body.size() <= kErrorBodyLimit) return std::string(body);
  std::size_t end = kErrorBodyLimit;
  // Back up over continuation bytes to the start of the sequence that crosses the limit.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return std::string(body.substr(0, end));
}

boost::asio::awaitable<expected<http::ClientResponse, LinkError>> backend_request(http::HttpClient& client,
                                                                                 http::ClientRequest request) {
  auto requesting = client.request(std::move(request));
  auto response = co_await std::move(requesting);
  if (!response) co_return make_unexpected(link_error(LinkError::Kind::Http, response.error().to_string()));
  if (response->status < 200 || response->status > 299) {
    LinkError error = link_error(LinkError::Kind::BackendStatus, cut_error_body(response->body));
    error.status = static_cast<std::uint16_t>(response->status);
    co_return make_unexpected(std::move(error));
  }
  co_return std::move(*response);
}

}  // namespace vellmor::controller_link
