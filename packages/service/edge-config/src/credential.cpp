#include "vellmor/edge_config/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "rfc3339.hpp"
#include "vellmor/config/json.hpp"
#include "vellmor/config/record.hpp"
#include "vellmor/files/descriptor.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/json/text.hpp"
#include "vellmor/json/utf8.hpp"

namespace vellmor::edge {
namespace {

// A credential is a few hundred bytes; the cap keeps a wrong path (a device, a log) out of memory.
constexpr std::size_t max_credential_bytes = 64 * 1024;

// The file as it is written, before its fields are checked.
struct CredentialDocument {
  std::string credential_id;
  std::string installation_id;
  std::string token;
  std::vector<std::string> device_ids;
  std::string org_id;
  std::optional<std::string> site_id;
  std::string expires_at;
  std::uint8_t version = 0;
};

const config::Record<CredentialDocument>& config_record(CredentialDocument*) {
  static const auto record = config::Record<CredentialDocument>("EdgeCredentialFile")
                                 .tables_only()
                                 .required("credential_id", &CredentialDocument::credential_id)
                                 .required("installation_id", &CredentialDocument::installation_id)
                                 .required_secret("token", &CredentialDocument::token)
                                 .required("device_ids", &CredentialDocument::device_ids)
                                 .required("org_id", &CredentialDocument::org_id)
                                 .field("site_id", &CredentialDocument::site_id)
                                 .required("expires_at", &CredentialDocument::expires_at)
                                 .required("version", &CredentialDocument::version);
  return record;
}

EdgeCredentialError access_error(const std::filesystem::path& path, std::string detail) {
  return EdgeCredentialError{EdgeCredentialError::Kind::Access, path, std::move(detail), 0};
}

EdgeCredentialError invalid(std::string reason) {
  return EdgeCredentialError{EdgeCredentialError::Kind::Invalid, {}, std::move(reason), 0};
}

bool blank(std::string_view text) { return json::trim_unicode_white_space(text).empty(); }

std::string system_text(int code) { return std::generic_category().message(code); }

// Reads the file through one descriptor, so that the checked file is the one read. O_NONBLOCK: a
// FIFO at the path must not hang the open; it is refused below.
expected<std::string, EdgeCredentialError> read_private_file(const std::filesystem::path& path) {
  const files::Descriptor held(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const int fd = held.get();
  if (fd < 0) return make_unexpected(access_error(path, system_text(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return make_unexpected(access_error(path, system_text(errno)));
  if ((info.st_mode & 077) != 0) {
    return make_unexpected(EdgeCredentialError{EdgeCredentialError::Kind::Permissions, path, {},
                                               static_cast<std::uint32_t>(info.st_mode & 0777)});
  }
  // Another user could rewrite a file it owns, whatever its mode.
  if (info.st_uid != ::geteuid()) {
    return make_unexpected(access_error(
        path, fmt::format("file is owned by uid {}, not by this process's uid {}", info.st_uid, ::geteuid())));
  }
  if (!S_ISREG(info.st_mode)) return make_unexpected(access_error(path, "not a regular file"));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(access_error(path, system_text(errno)));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > max_credential_bytes) {
      return make_unexpected(access_error(path, fmt::format("file is larger than {} bytes", max_credential_bytes)));
    }
  }
  if (!json::valid_utf8(text)) return make_unexpected(access_error(path, "stream did not contain valid UTF-8"));
  return text;
}

expected<void, EdgeCredentialError> check_fields(const EdgeCredentialFile& credential, const SystemClock& now) {
  if (credential.version != 1) {
    return make_unexpected(EdgeCredentialError{EdgeCredentialError::Kind::Version, {}, {}, credential.version});
  }
  const std::pair<const char*, const std::string*> required[] = {
      {"credential_id", &credential.credential_id},
      {"installation_id", &credential.installation_id},
      {"token", &credential.token},
      {"org_id", &credential.org_id},
  };
  for (const auto& [name, value] : required) {
    if (blank(*value)) return make_unexpected(invalid(fmt::format("{} must not be empty", name)));
  }
  if (credential.device_ids.empty()) return make_unexpected(invalid("device_ids must not be empty"));
  for (std::size_t i = 0; i < credential.device_ids.size(); ++i) {
    const auto& id = credential.device_ids[i];
    if (blank(id)) return make_unexpected(invalid("device_ids must not contain empty values"));
    for (std::size_t j = 0; j < i; ++j) {
      if (credential.device_ids[j] == id) return make_unexpected(invalid(fmt::format("duplicate device id '{}'", id)));
    }
  }
  const auto current = now ? now() : std::chrono::system_clock::now();
  if (!(current < credential.expires_at)) {
    return make_unexpected(EdgeCredentialError{EdgeCredentialError::Kind::Expired, {},
                                               utc_display_text(credential.expires_at), 0});
  }
  return {};
}

}  // namespace

std::string EdgeCredentialError::to_string() const {
  switch (kind) {
    case Kind::Access:
      return fmt::format("failed to access edge credential file {}: {}", path.string(), detail);
    case Kind::Json:
      return fmt::format("invalid edge credential JSON in {}: {}", path.string(), detail);
    case Kind::Version:
      return fmt::format("unsupported edge credential file version {}", number);
    case Kind::Invalid:
      return fmt::format("invalid edge credential: {}", detail);
    case Kind::Expired:
      return fmt::format("edge credential expired at {}", detail);
    case Kind::NotAuthorized:
      return fmt::format("edge credential is not authorized for device '{}'", detail);
    case Kind::Permissions:
      return fmt::format("edge credential file {} must not be accessible by group or other users (mode {:o})",
                         path.string(), number);
  }
  return detail;
}

expected<EdgeCredentialFile, EdgeCredentialError> load_edge_credential(const std::filesystem::path& path,
                                                                       const SystemClock& now) {
  auto text = read_private_file(path);
  if (!text) return make_unexpected(std::move(text.error()));
  const auto json_error = [&](std::string message) {
    return EdgeCredentialError{EdgeCredentialError::Kind::Json, path, std::move(message), 0};
  };
  auto document = json::parse_strict(*text);
  if (!document) return make_unexpected(json_error(document.error().to_string()));
  auto read = config::read_json<CredentialDocument>(*document);
  if (!read) {
    std::string message = read.error().message;
    if (!read.error().path.empty()) message += fmt::format(" at `{}`", read.error().path.front());
    return make_unexpected(json_error(std::move(message)));
  }
  auto expires_at = parse_rfc3339(read->expires_at);
  if (!expires_at) return make_unexpected(json_error(fmt::format("expires_at: {}", expires_at.error())));
  EdgeCredentialFile credential{std::move(read->credential_id),
                                std::move(read->installation_id),
                                std::move(read->token),
                                std::move(read->device_ids),
                                std::move(read->org_id),
                                std::move(read->site_id),
                                *expires_at,
                                std::move(read->expires_at),
                                read->version};
  if (auto checked = check_fields(credential, now); !checked) return make_unexpected(std::move(checked.error()));
  return credential;
}

expected<void, EdgeCredentialError> check_credential_scope(const EdgeCredentialFile& credential,
                                                           const std::string& device_id, const SystemClock& now) {
  if (auto checked = check_fields(credential, now); !checked) return checked;
  for (const auto& id : credential.device_ids) {
    if (id == device_id) return {};
  }
  return make_unexpected(EdgeCredentialError{EdgeCredentialError::Kind::NotAuthorized, {}, device_id, 0});
}

}  // namespace vellmor::edge
