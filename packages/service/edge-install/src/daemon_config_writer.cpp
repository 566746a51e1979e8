#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "vellmor/config/toml.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"

namespace vellmor::edge_install {
namespace {

// As large as the readers of this file accept.
constexpr std::size_t writer_read_limit = 1 << 20;

std::string parse_failure_text(const toml::parse_error& failure) {
  const auto& begin = failure.source().begin;
  std::optional<config::Position> position;
  if (begin.line != 0) position = config::Position{begin.line, begin.column};
  return config::TomlError{std::string(failure.description()), position}.to_string();
}

}  // namespace

expected<void, std::string> set_daemon_config_table(const std::filesystem::path& path, std::string_view table,
                                                    std::span<const std::pair<std::string, std::string>> pairs) {
  auto text = files::read_file(path, writer_read_limit, files::Links::Follow);
  if (!text) return make_unexpected("Failed to read config: " + std::string(std::strerror(text.error().code)));
  toml::table document;
  try {
    document = toml::parse(*text);
  } catch (const toml::parse_error& failure) {
    return make_unexpected("Failed to parse config: " + parse_failure_text(failure));
  }
  // Writing the rest back unchanged would report success with the daemon not pointed anywhere.
  toml::node* node = document.get(table);
  if (node == nullptr) node = &document.insert_or_assign(table, toml::table{}).first->second;
  toml::table* target = node->as_table();
  if (target == nullptr) return make_unexpected(fmt::format("[{}] must be a TOML table", table));
  for (const auto& [key, value] : pairs) target->insert_or_assign(key, value);

  std::string serialized;
  try {
    std::ostringstream out;
    out << toml::toml_formatter(document) << '\n';
    serialized = std::move(out).str();
  } catch (const std::exception& failure) {
    return make_unexpected(fmt::format("Failed to serialize config: {}", failure.what()));
  }
  if (auto written = files::atomic_replace(path, serialized, 0600, files::FolderCheck::None, ".config-"); !written) {
    return make_unexpected("Failed to write config: " + written.error().to_string());
  }
  return {};
}

}  // namespace vellmor::edge_install
