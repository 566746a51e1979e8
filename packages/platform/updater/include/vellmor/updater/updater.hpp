#pragma once

// The desktop program's self-updater: it reads the release host's update document, and installs
// a newer release by downloading its package (the new program file), verifying the package's
// minisign signature against the configured key, and only then replacing the running program's
// file. Nothing downloaded is run, or written anywhere, before it has verified.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"

namespace vellmor::updater {

inline constexpr std::string_view update_document_path = "/download/desktop/latest.json";

struct UpdaterSettings {
  // The release host's origin, "https://host[:port]"; plain http only for a loopback host.
  // Empty: updates are not configured.
  std::string release_host;
  // The base64 of the two-line minisign public-key file. Empty: installs are refused.
  std::string public_key;
  std::string current_version;
  std::string platform = "linux-x86_64";
  // The file an install replaces: the running program.
  std::filesystem::path program;
  std::string user_agent = "vellmor-desktop";
  // A package's trusted comment starts with this name and the package's version
  // ("vellmor-desktop 5.6.0"): the version that counts, signed with the package.
  std::string signed_name = "vellmor-desktop";
  std::size_t max_document_bytes = 1024 * 1024;
  std::size_t max_package_bytes = 256 * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds document_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds package_timeout{std::chrono::minutes(10)};
};

struct UpdateError {
  enum class Kind : std::uint8_t {
    NotConfigured,     // no release host or key, or one that is not valid
    Unreachable,       // the update document could not be fetched
    InvalidDocument,   // it was fetched but does not read as an update document
    NoPackage,         // the release has no package for this platform
    NotNewer,          // the release is the running version or older: refused
    Download,          // the package could not be fetched
    InvalidSignature,  // the package does not verify: nothing was written
    Replace,           // the program file could not be replaced
  };
  Kind kind = Kind::Unreachable;
  std::string text;

  const std::string& to_string() const { return text; }
};

struct UpdateCheck {
  bool available = false;  // the release is newer than the running version
  std::string version;     // the release's version
  std::string notes;
  std::string pub_date;
};

// The platform name of this build in update documents ("linux-x86_64", "linux-aarch64").
std::string_view current_platform();

// The update document's URL on the release host; the error says why the host is not usable.
expected<std::string, std::string> update_endpoint(std::string_view release_host);

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  const UpdaterSettings& settings() const { return settings_; }

  // Reads the update document and compares its version with the running one.
  boost::asio::awaitable<expected<UpdateCheck, UpdateError>> check() const;
  // Installs the release the update document names, when both the document's version and the
  // version its signature carries are newer than the running one: download, verify, replace. The
  // installed (signed) version's text on success; on any failure the program file is as it was.
  boost::asio::awaitable<expected<std::string, UpdateError>> install() const;

 private:
  UpdaterSettings settings_;
};

}  // namespace vellmor::updater
