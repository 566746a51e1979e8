/*
 * Sets string keys in one table of a configuration file on disk. The file must already exist: it
 * is read whole, edited as a TOML document in memory and then replaced atomically, so a read,
 * parse or edit failure leaves it as it was. Nothing is locked between reading and replacing, so
 * callers must not run two edits of the same file at once.
 */
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "config_document.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"

namespace vellmor::edge_install {
namespace {

// As large as the readers of this file accept.
constexpr std::size_t writer_read_limit = 1 << 20;

}  // namespace

expected<void, std::string> set_daemon_config_table(const std::filesystem::path& path, std::string_view table,
                                                    std::span<const std::pair<std::string, std::string>> pairs) {
  auto text = files::read_file(path, writer_read_limit, files::Links::Follow);
  if (!text) return make_unexpected("Failed to read config: " + std::string(std::strerror(text.error().code)));
  // Each value becomes the string alternative, so "true" is written as a quoted string and not as
  // a boolean.
  std::vector<std::pair<std::string, ConfigScalar>> values(pairs.begin(), pairs.end());
  auto serialized = edit_config_table(*text, table, values);
  if (!serialized) {
    switch (serialized.error().kind) {
      case ConfigEditError::Kind::Parse: return make_unexpected("Failed to parse config: " + serialized.error().detail);
      // The detail already names the table and the problem, so it gets no prefix.
      case ConfigEditError::Kind::NotTable: return make_unexpected(std::move(serialized.error().detail));
      case ConfigEditError::Kind::Serialize:
        return make_unexpected(fmt::format("Failed to serialize config: {}", serialized.error().detail));
    }
  }
  if (auto written = files::atomic_replace(path, *serialized, 0600, files::FolderCheck::None, ".config-"); !written) {
    return make_unexpected("Failed to write config: " + written.error().to_string());
  }
  return {};
}

}  // namespace vellmor::edge_install
