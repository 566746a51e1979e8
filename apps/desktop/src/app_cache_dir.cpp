/*
 * Finds the cache folder from environment variables alone, without creating or checking it.
 */
#include <cstdlib>

#include "vellmor/desktop/shell.hpp"

namespace vellmor::desktop {

expected<std::filesystem::path, std::string> app_cache_dir_of_environment() {
  constexpr std::string_view app_id = "app.vellmor.desktop";
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // An empty value fails this test too, its first character being the terminator, and falls
  // through to HOME.
  if (cache != nullptr && cache[0] == '/') return std::filesystem::path(cache) / app_id;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache" / app_id;
  return make_unexpected(std::string("no home folder is known (HOME is not an absolute path)"));
}

}  // namespace vellmor::desktop
