#pragma once

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vellmor/edge_config/link_error.hpp"

namespace vellmor::controller_link {

using edge::LinkError;

// Asio results as (error, value) tuples, so a failed operation becomes a LinkError, not an exception.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

inline LinkError link_error(LinkError::Kind kind, std::string text) {
  LinkError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

inline LinkError timeout_error(std::uint64_t timeout_ms) {
  LinkError error;
  error.kind = LinkError::Kind::Timeout;
  error.timeout_ms = timeout_ms;
  return error;
}

// A stream that ends in the middle of a reply is reported as such, not as the bare "End of file".
inline LinkError io_error(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return link_error(LinkError::Kind::Io, "unexpected end of stream");
  return link_error(LinkError::Kind::Io, ec.message());
}

}  // namespace vellmor::controller_link
