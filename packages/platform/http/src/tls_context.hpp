#pragma once

// Not installed: the OpenSSL side of TlsServerContext, for the connection code.

#include <boost/asio/ssl/context.hpp>

#include "vellmor/http/tls.hpp"

namespace vellmor::http {

class TlsServerContext {
 public:
  TlsServerContext() : context_(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context& native() { return context_; }

 private:
  boost::asio::ssl::context context_;
};

}  // namespace vellmor::http
