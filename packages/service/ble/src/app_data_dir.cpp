/*
 * Works out where the program keeps its data and creates folders there. An absolute XDG_DATA_HOME
 * wins; otherwise the base is .local/share under the home directory, taken from HOME or else from
 * the user database. The config path builds on the same folder and passes its error on.
 */
#include "vellmor/ble/app_data_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vellmor/files/atomic_write.hpp"

namespace vellmor::ble {

namespace {

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

// Returns an empty string when neither source gives an absolute path, which callers must check.
std::string home_directory() {
  // A relative HOME would put the data folder, pins included, under the working directory.
  if (const char* home = std::getenv("HOME"); absolute(home)) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      absolute(found->pw_dir)) {
    // pw_dir points into the local buffer; the returned string copies it before the buffer goes.
    return found->pw_dir;
  }
  return {};
}

expected<std::filesystem::path, std::string> app_data_dir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); absolute(xdg)) {
    base = xdg;
  } else {
    const auto home = home_directory();
    if (home.empty()) return make_unexpected(std::string("Cannot determine the desktop data directory"));
    base = std::filesystem::path(home) / ".local/share";
  }
  return base / desktop_app_id;
}

expected<std::filesystem::path, std::string> daemon_config_path() {
  return app_data_dir().map([](std::filesystem::path dir) { return dir / "config.toml"; });
}

expected<void, std::string> create_private_folders(const std::filesystem::path& path) {
  // Mode 0700 gives access to the owner alone.
  if (auto created = files::create_folders(path.lexically_normal(), 0700); !created) {
    return make_unexpected(created.error().to_string());
  }
  return {};
}

}  // namespace vellmor::ble
