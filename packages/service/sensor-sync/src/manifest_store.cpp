/*
 * Keeps the latest manifest of each sensor serial as a JSON file, so that a download survives a
 * crash before its readings are stored elsewhere. Persisting writes a hidden temporary file, syncs
 * it, renames it into place, syncs the directory and only then removes the serial's other files;
 * loading tries the newest name first. File names carry the prefix, the serial, a padded time
 * stamp and the process id, and `list` is the filter on which loading, persisting and clearing
 * build. A damaged file is renamed so that this filter no longer matches it.
 */
#include "vellmor/sensor_sync/manifest_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/files/descriptor.hpp"
#include "vellmor/log/logger.hpp"

namespace vellmor::sensor_sync {
namespace {

namespace fs = std::filesystem;
using files::Descriptor;

std::string io_text(int code) { return std::system_category().message(code); }

// Checks the length given by the lead byte and the marker bits of the bytes after it: 0xC3 0xA9
// passes, as 0xC3 >> 5 is 6 (two bytes) and 0xA9 >> 6 is 2.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

constexpr std::string_view store_target = "vellmor_sensor_sync::manifest_store";

// The text doubles as a marker: `load` compares errors with it to tell an oversized file from a
// fault that may pass.
std::string too_large() { return "BLE sync manifest exceeds the size limit"; }

// Reads a regular file that is no symbolic link, checking the size on the open descriptor.
expected<std::string, std::string> read_manifest_file(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps the open from waiting on a
  // FIFO before the file type is checked.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return tl::unexpected("storage error: " + io_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected("cannot inspect BLE sync manifest: " + io_text(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected("cannot inspect BLE sync manifest: " + io_text(EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > max_manifest_bytes) {
    return tl::unexpected(too_large());
  }
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  // Read one byte past the size seen, so that a file growing meanwhile still meets the cap.
  for (;;) {
    // A full buffer means that the file grew after the size check. The buffer doubles up to one
    // byte past the limit, and filling that too proves the file too large.
    if (have == text.size()) {
      if (text.size() > max_manifest_bytes) return tl::unexpected(too_large());
      text.resize(std::min(text.size() * 2, max_manifest_bytes + 1));
    }
    const ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::unexpected("storage error: " + io_text(errno));
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > max_manifest_bytes) return tl::unexpected(too_large());
  text.resize(have);
  return text;
}

// A write may take only part of the bytes, so the rest is sent in further rounds. The fsync puts
// the content on disk before the caller renames the file into view.
expected<void, BleError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(BleError::storage("cannot persist BLE sync manifest: " + io_text(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return tl::unexpected(BleError::storage("cannot persist BLE sync manifest: " + io_text(errno)));
  return {};
}

// Moves an unreadable manifest out of the listing, so that it blocks no later sync, and keeps it
// beside the store for a person to look at.
expected<void, std::string> set_aside(const fs::path& path, const std::string& reason) {
  const auto stamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = path;
  // The suffix follows ".json", so `list` skips the file from now on; the time stamp keeps several
  // damaged copies apart.
  aside += fmt::format(".damaged-{:020}", stamp);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return tl::unexpected(fmt::format("cannot set aside damaged BLE sync manifest: {}", io_text(errno)));
  }
  log::warn(store_target, "damaged BLE sync manifest set aside; going on without it",
            {{"path", path.string()}, {"renamed", aside.filename().string()}, {"error", reason}});
  return {};
}

}  // namespace

// A rename or unlink changes the directory, which needs its own fsync for the change to survive a
// power loss.
expected<void, BleError> fsync_manifest_dir(const fs::path& directory) {
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return tl::unexpected(BleError::storage("cannot sync manifest directory: " + io_text(errno)));
  }
  return {};
}

expected<std::vector<fs::path>, BleError> ManifestStore::list(std::int64_t serial) const {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(directory_, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return tl::unexpected(BleError::storage("cannot inspect BLE sync manifests: " + ec.message()));
  // The closing dash keeps serial 12 from matching the files of serial 123. The size check below
  // also demands at least one character between this head and ".json".
  const std::string head = fmt::format("{}-{}-", prefix_, serial);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!valid_utf8(name) || name.size() <= head.size() + 5 || name.compare(0, head.size(), head) != 0 ||
        !name.ends_with(".json")) {
      continue;
    }
    out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and only ec tells the two apart.
  if (ec) return tl::unexpected(BleError::storage("cannot inspect BLE sync manifests: " + ec.message()));
  // Stamps are padded to 20 digits, so for one serial the order of names is the order of time.
  std::sort(out.begin(), out.end());
  return out;
}

expected<std::optional<SyncManifest>, BleError> ManifestStore::load(std::int64_t serial) const {
  auto listed = list(serial);
  if (!listed) return tl::unexpected(listed.error());
  std::optional<std::string> failure;
  // Newest first: after an interrupted persist the later file holds the later download.
  for (auto path = listed->rbegin(); path != listed->rend(); ++path) {
    // A file that cannot be opened or read stays and fails the load (the fault may pass); one
    // whose content is no manifest (cut short, empty, oversized) never will be one.
    std::string damage;
    auto text = read_manifest_file(*path);
    if (!text) {
      if (text.error() != too_large()) {
        failure = text.error();
        continue;
      }
      damage = text.error();
    } else if (auto decoded = decode_sync_manifest(*text); !decoded) {
      damage = "storage error: " + decoded.error();
    } else if (auto valid = validate_sync_manifest(std::move(*decoded), serial); !valid) {
      damage = valid.error().to_string();
    } else {
      return std::optional<SyncManifest>(std::move(*valid));
    }
    if (auto aside = set_aside(*path, damage); !aside) failure = damage + "; " + aside.error();
  }
  // Reached when no file held a valid manifest. Without a noted failure nothing is pending, even
  // if damaged files were just set aside.
  if (!failure) return std::optional<SyncManifest>{};
  return tl::unexpected(BleError::storage("cannot recover BLE sync manifest: " + *failure));
}

expected<void, BleError> ManifestStore::persist(const SyncManifest& manifest) const {
  auto valid = validate_sync_manifest(manifest, manifest.serial_number);
  if (!valid) return tl::unexpected(valid.error());

  if (auto created = ble::create_private_folders(directory_); !created) {
    return tl::unexpected(BleError::storage("cannot create BLE sync manifest directory: " + created.error()));
  }
  if (::chmod(directory_.c_str(), 0700) != 0) {
    return tl::unexpected(BleError::storage("cannot secure BLE sync manifest directory: " + io_text(errno)));
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return tl::unexpected(BleError::storage("system clock is before Unix epoch"));
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string base = fmt::format("{}-{}-{:020}-{}", prefix_, manifest.serial_number, stamp, ::getpid());
  // The leading dot and the ".tmp" ending keep an unfinished file out of `list`.
  const fs::path staging = directory_ / ("." + base + ".tmp");
  const fs::path final_path = directory_ / (base + ".json");

  const std::string bytes = encode_sync_manifest(*valid);
  if (bytes.size() > max_manifest_bytes) {
    return tl::unexpected(BleError::storage("BLE sync manifest exceeds the local size limit"));
  }

  Descriptor fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return tl::unexpected(BleError::storage("cannot stage BLE sync manifest: " + io_text(errno)));
  if (::fchmod(fd.get(), 0600) != 0) {
    // The unlink may overwrite errno, so the code is kept first.
    const int code = errno;
    ::unlink(staging.c_str());
    return tl::unexpected(BleError::storage("cannot secure BLE sync manifest: " + io_text(code)));
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(staging.c_str());
    return written;
  }
  // The rename puts the complete file under its listed name in one step, so a reader finds all of
  // it or nothing.
  if (::rename(staging.c_str(), final_path.c_str()) != 0) {
    return tl::unexpected(BleError::storage("cannot activate BLE sync manifest: " + io_text(errno)));
  }
  // The new name must be durable before the other files go, or a power loss could leave neither.
  if (auto synced = fsync_manifest_dir(directory_); !synced) return synced;

  auto listed = list(manifest.serial_number);
  if (!listed) return tl::unexpected(listed.error());
  std::error_code ec;
  for (const auto& path : *listed) {
    // A failed removal is ignored: `load` tries the newest stamp first, so an older leftover does
    // not hide the new file.
    if (path != final_path) fs::remove(path, ec);
  }
  return fsync_manifest_dir(directory_);
}

expected<void, BleError> ManifestStore::clear(std::int64_t serial) const {
  auto listed = list(serial);
  if (!listed) return tl::unexpected(listed.error());
  // Goes from oldest to newest, so that a clearing cut short leaves the latest manifest and not an
  // outdated one. A file already gone counts as cleared.
  for (const auto& path : *listed) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return tl::unexpected(BleError::storage("cannot clear BLE sync manifest: " + io_text(errno)));
    }
  }
  std::error_code ec;
  if (!fs::is_directory(directory_, ec)) return {};
  return fsync_manifest_dir(directory_);
}

expected<ManifestStore, std::string> desktop_manifest_store() {
  auto dir = ble::app_data_dir();
  if (!dir) return tl::unexpected(dir.error());
  return ManifestStore(*dir / "pending-ble-sync", "pending");
}

}  // namespace vellmor::sensor_sync
