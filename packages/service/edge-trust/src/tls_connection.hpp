#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "vellmor/edge_trust/pinned_client.hpp"

namespace vellmor::edge_trust {

struct EdgeTlsConnection::Impl {
  explicit Impl(std::shared_ptr<const EdgeCertVerifier> edge_verifier)
      : verifier(std::move(edge_verifier)), context(boost::asio::ssl::context::tls_client) {}

  // Declared first: the context's callback refers to it.
  std::shared_ptr<const EdgeCertVerifier> verifier;
  boost::asio::ssl::context context;
  // Made only once the context is configured: a connection copies the context's verify mode when
  // it is created, and with the default mode a refusal of the verifier would be ignored.
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream;
};

}  // namespace vellmor::edge_trust
