/*
 * Makes sure the daemon configuration exists, creating it from a built-in template when it is
 * missing. Each pass secures the data directory, inspects the configuration path, and either
 * accepts the regular file there or stages a new one and links it into place. When another process
 * creates the file first, the next pass starts over and picks that file up, so its content is not
 * overwritten.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vellmor/ble/app_data_dir.hpp"
#include "private_staging.hpp"
#include "vellmor/edge_install/daemon_config.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view config_template =
    "# Edge Server daemon config (created by Vellmor).\n"
    "# Edit timescale_api_url to point at your Edge.\n"
    "[storage]\n"
    "timescale_api_url = \"http://localhost:3001\"\n"
    "\n"
    "[ble]\n"
    "auto_sync = true\n";

// Another writer may win each pass; a handful of passes is more than a real race needs.
constexpr int install_passes = 8;

std::string errno_text(int code) { return std::strerror(code); }

// The process id and a nanosecond time keep concurrent stagings apart. The file sits in the target
// folder because a hard link can't cross file systems. A clock set before 1970 is clamped to 0.
fs::path staging_path(const fs::path& dir) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return dir / fmt::format(".config-{}-{}.tmp", ::getpid(), ns);
}

expected<void, std::string> secure_data_dir(const fs::path& dir) {
  struct stat info {};
  // Using lstat means a symbolic link is refused here even when it points to a directory.
  if (::lstat(dir.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return make_unexpected(fmt::format("Refusing to use unsafe data directory {}", dir.string()));
  } else if (errno == ENOENT) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_unexpected(fmt::format("Cannot create {}: {}", dir.string(), ec.message()));
  } else {
    return make_unexpected(fmt::format("Cannot inspect {}: {}", dir.string(), errno_text(errno)));
  }
  // Runs for new and existing directories alike, since create_directories applies the umask and an
  // old directory may be more open. An interrupted call is retried.
  while (::chmod(dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return make_unexpected(fmt::format("Cannot secure {}: {}", dir.string(), errno_text(errno)));
  }
  return {};
}

enum class Installed : std::uint8_t { Done, Raced };

// Stages the template beside `config` and links it into place; Raced when a file got there first.
expected<Installed, std::string> install_template(const fs::path& dir, const fs::path& config) {
  const fs::path staging = staging_path(dir);
  if (auto written = write_new_private_file(staging, config_template); !written) {
    const auto& failure = written.error();
    return make_unexpected((failure.step == StagingError::Step::Create ? "Cannot stage the daemon config: "
                                                                      : "Cannot write the daemon config: ") +
                           failure.reason);
  }
  // A link fails with EEXIST when the name is taken, whereas a rename would replace the other
  // writer's file.
  const int linked = ::link(staging.c_str(), config.c_str());
  // Saved at once, because the unlink below may change errno.
  const int link_error = errno;
  ::unlink(staging.c_str());
  if (linked == 0) {
    // The new name should survive a crash as well.
    sync_folder(dir);
    return Installed::Done;
  }
  if (link_error == EEXIST) return Installed::Raced;
  return make_unexpected("Cannot install the daemon config: " + errno_text(link_error));
}

}  // namespace

std::string_view daemon_config_template() { return config_template; }

expected<fs::path, std::string> ensure_daemon_config_file() {
  // Paths are looked up again on each pass. A pass ends the loop unless the link lost a race; then
  // the next one normally finds the winner's file and returns it.
  for (int pass = 0;; ++pass) {
    auto dir = ble::app_data_dir();
    if (!dir) return make_unexpected(std::move(dir.error()));
    if (auto secured = secure_data_dir(*dir); !secured) return make_unexpected(std::move(secured.error()));
    auto config = ble::daemon_config_path();
    if (!config) return make_unexpected(std::move(config.error()));

    struct stat info {};
    // An existing file keeps its content and just has its mode tightened to 0600. Links and other
    // non-regular files are refused.
    if (::lstat(config->c_str(), &info) == 0) {
      if (!S_ISREG(info.st_mode)) {
        return make_unexpected(fmt::format("Refusing to use unsafe config file {}", config->string()));
      }
      if (::chmod(config->c_str(), 0600) != 0) return make_unexpected("Cannot secure the daemon config: " + errno_text(errno));
      return *config;
    }
    if (errno != ENOENT) {
      return make_unexpected(fmt::format("Cannot inspect daemon config {}: {}", config->string(), errno_text(errno)));
    }
    auto installed = install_template(*dir, *config);
    if (!installed) return make_unexpected(std::move(installed.error()));
    if (*installed == Installed::Done) return *config;
    // Reached when the file was absent at inspection yet present at linking in all 8 passes, pass
    // 0 to pass 7.
    if (pass + 1 == install_passes) return make_unexpected("Cannot install the daemon config: " + errno_text(EEXIST));
  }
}

}  // namespace vellmor::edge_install
