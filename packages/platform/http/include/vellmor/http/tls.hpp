#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vellmor/expected.hpp"

namespace vellmor::http {

// The TLS settings of a server: one certificate chain and its private key, with HTTP/2 and
// HTTP/1.1 offered through ALPN (HTTP/2 first). Opaque so that OpenSSL stays out of the headers.
class TlsServerContext;

// Reads the PEM certificate chain (in file order) and the PEM key file, which must hold exactly
// one private key matching the first certificate. Error: the cause, naming the file.
expected<std::shared_ptr<TlsServerContext>, std::string> load_tls_server_context(
    const std::filesystem::path& certificate_file, const std::filesystem::path& key_file);

}  // namespace vellmor::http
