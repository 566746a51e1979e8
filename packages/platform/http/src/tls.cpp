#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "tls_context.hpp"

namespace vellmor::http {

namespace {

// ALPN protocol list in wire form, in the server's order of preference.
constexpr unsigned char alpn_offer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::string openssl_error() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_unexpected(fmt::format("failed to read {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return make_unexpected(fmt::format("failed to read {}: {}", path.string(), std::strerror(errno)));
  return text.str();
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

Bio memory_bio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// True when reading stopped because no further PEM block was there, not at a broken one.
bool ended_cleanly() {
  const unsigned long code = ERR_peek_last_error();
  const bool clean = code == 0 || (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
  if (clean) ERR_clear_error();
  return clean;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, alpn_offer, sizeof alpn_offer, offered, offered_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no ALPN in common: HTTP/1.1 without it
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

expected<std::shared_ptr<TlsServerContext>, std::string> load_tls_server_context(
    const std::filesystem::path& certificate_file, const std::filesystem::path& key_file) {
  ERR_clear_error();
  auto certificate_text = read_whole(certificate_file);
  if (!certificate_text) return make_unexpected(certificate_text.error());
  auto key_text = read_whole(key_file);
  if (!key_text) return make_unexpected(key_text.error());
  // The key's text leaves memory with this call, whichever way it ends.
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{*key_text};

  std::vector<Certificate> chain;
  {
    auto bio = memory_bio(*certificate_text);
    while (Certificate cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) chain.push_back(std::move(cert));
    if (!ended_cleanly()) {
      return make_unexpected(fmt::format("invalid certificate in {}: {}", certificate_file.string(), openssl_error()));
    }
  }
  if (chain.empty()) return make_unexpected(fmt::format("no certificate in {}", certificate_file.string()));

  // OpenSSL's key decoders do not tell the end of the file from a block they cannot read, so the
  // key blocks are counted first and only a lone one is decoded.
  int keys = 0;
  {
    auto bio = memory_bio(*key_text);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
      if (std::string_view(name).ends_with("PRIVATE KEY")) ++keys;
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
    if (!ended_cleanly()) return make_unexpected(fmt::format("invalid PEM in {}: {}", key_file.string(), openssl_error()));
  }
  if (keys == 0) return make_unexpected(fmt::format("no private key in {}", key_file.string()));
  if (keys > 1) return make_unexpected(fmt::format("more than one private key in {}", key_file.string()));
  PrivateKey key{PEM_read_bio_PrivateKey(memory_bio(*key_text).get(), nullptr, nullptr, nullptr)};
  if (!key) return make_unexpected(fmt::format("invalid private key in {}: {}", key_file.string(), openssl_error()));

  auto context = std::make_shared<TlsServerContext>();
  SSL_CTX* ctx = context->native().native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
    return make_unexpected(fmt::format("unusable certificate in {}: {}", certificate_file.string(), openssl_error()));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return make_unexpected(fmt::format("unusable certificate in {}: {}", certificate_file.string(), openssl_error()));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return make_unexpected(fmt::format("private key in {} does not match the certificate in {}", key_file.string(),
                                  certificate_file.string()));
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return context;
}

}  // namespace vellmor::http
