#pragma once

// Ends the Edge daemon's cloud enrollment: Cloud mode off in its configuration, the installation
// credential revoked by the cloud function and then deleted.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

// Turns `enabled` off in `[cloud]` of the configuration at `config` (re-serialised, staged beside
// it and renamed over it), then, when the credential file exists, asks the cloud function to revoke
// it and deletes it once accepted. A credential that cannot be loaded or a revocation the cloud did
// not accept puts the former text back and keeps the credential. Success may carry a warning (the
// credential was revoked but could not be deleted). The token is sent only over HTTPS, or plain
// HTTP to loopback.
boost::asio::awaitable<expected<std::optional<std::string>, std::string>> revoke_cloud_credential(
    const std::filesystem::path& config);

}  // namespace vellmor::edge_install
