/*
 * Answers the window's commands that fetch the pinned gateway image into the app cache and let the
 * user pick an image file. ensure_gateway_image takes a process-wide flag, checks the cached
 * file's size and SHA-256 on the blocking pool and answers at once when they match. Otherwise it
 * clears the folder and downloads: Download::take counts, hashes and writes each chunk to a
 * ".part" file, which gets its final name only after the data is synced and the size and digest
 * match. Progress goes out as window events, and a successful answer is JSON text.
 */
#include "gateway_image_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "../ask_dialog.hpp"
#include "vellmor/crypto/sha256.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/hex.hpp"

#ifndef VELLMOR_GATEWAY_IMAGE_URL
// The address, digest and size are settings of the build; the #ifndef guards let a value defined
// there win over these.
#define VELLMOR_GATEWAY_IMAGE_URL ""
#endif
#ifndef VELLMOR_GATEWAY_IMAGE_SHA256
#define VELLMOR_GATEWAY_IMAGE_SHA256 ""
#endif
#ifndef VELLMOR_GATEWAY_IMAGE_SIZE
#define VELLMOR_GATEWAY_IMAGE_SIZE 0
#endif
#ifndef VELLMOR_GATEWAY_IMAGE_TEST_OVERRIDE
#define VELLMOR_GATEWAY_IMAGE_TEST_OVERRIDE 0
#endif

namespace vellmor::desktop {

// The version and file name are fixed here while the address, digest and size come from the build,
// so a new image needs both changed together: a digest or size of another file makes every
// finished download fail as damaged.
GatewayImageSettings pinned_gateway_image() {
  GatewayImageSettings settings;
  settings.version = "5.3.11";
  settings.file_name = "vellmor-gateway-os-5.3.11-raspberrypi4.wic.gz";
  settings.url = VELLMOR_GATEWAY_IMAGE_URL;
  settings.sha256 = VELLMOR_GATEWAY_IMAGE_SHA256;
  settings.size = VELLMOR_GATEWAY_IMAGE_SIZE;
  // The environment can replace the pinned values only in a build that turns the override on; in
  // others this branch is left out.
  if constexpr (VELLMOR_GATEWAY_IMAGE_TEST_OVERRIDE != 0) {
    if (const char* url = std::getenv("VELLMOR_TEST_GATEWAY_IMAGE_URL")) settings.url = url;
    if (const char* digest = std::getenv("VELLMOR_TEST_GATEWAY_IMAGE_SHA256")) settings.sha256 = digest;
    if (const char* size = std::getenv("VELLMOR_TEST_GATEWAY_IMAGE_SIZE")) settings.size = std::strtoull(size, nullptr, 10);
  }
  return settings;
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view image_target = "vellmor_desktop_lib::gateway_image";

// One image run at a time in the whole process.
std::atomic<bool> image_busy{false};

// Create it only after image_busy.exchange returned false. Made earlier, its destructor would
// clear the flag of the run that is still going and let a second one into the same folder.
struct BusyRelease {
  ~BusyRelease() { image_busy.store(false); }
};

CommandAnswer fail(std::string text) { return make_unexpected(std::move(text)); }

void emit_progress(const DesktopApp& app, std::string_view phase, std::uint64_t downloaded, std::uint64_t total) {
  nlohmann::ordered_json payload{{"phase", phase}, {"bytesDownloaded", downloaded}, {"bytesTotal", total}};
  app.shell.emit_window_event("gateway-image-progress", payload.dump());
}

std::string image_info(const GatewayImageSettings& settings, const fs::path& path) {
  // A path need not be valid UTF-8. The replace handler puts the replacement character in for bad
  // bytes, where the default handler would throw.
  return nlohmann::ordered_json{{"version", settings.version}, {"path", path.string()}, {"sizeBytes", settings.size}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Any error counts as "not valid", which leads to a new download and not to a failed command. The
// size is compared first, so a file of the wrong length is refused without being read.
bool verify_cached(const fs::path& path, const GatewayImageSettings& settings) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size != settings.size) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(1024 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal may interrupt the read before it gets any data; that is no failure, so the read is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    hash.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  auto digest = hash.finish();
  // Compared as text, so the pinned digest must be written exactly as hex_encode_bytes writes it,
  // letter case included.
  return digest && proto::hex_encode_bytes(*digest) == settings.sha256;
}

// Gives the plain function the coroutine form that co_spawn needs. The path and settings are taken
// by value, so the frame on the pool owns its copies.
asio::awaitable<bool> verify_cached_task(fs::path path, GatewayImageSettings settings) {
  co_return verify_cached(path, settings);
}

// Empties the folder of the image and of everything with another name, such as older images and a
// leftover ".part" file. Removal errors are ignored: what cannot be deleted does not stop the
// download.
void clear_folder(const fs::path& folder, const fs::path& image, const std::string& file_name) {
  std::error_code ec;
  fs::remove(image, ec);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == file_name) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

std::string download_failed(std::string_view detail) {
  return "Cannot download the gateway image. Check the internet connection, then try again. (" + std::string(detail) + ")";
}
std::string save_failed(int error) { return "Cannot save the gateway image: " + std::string(std::strerror(error)); }

// What the body sink leaves behind for the command to judge, on the transfer's thread.
struct Download {
  Download(const GatewayImageSettings& settings, const DesktopApp& app) : settings(settings), app(app) {}

  // Held by reference, so the settings and the app must outlive the transfer.
  const GatewayImageSettings& settings;
  const DesktopApp& app;
  int fd = -1;
  std::uint64_t received = 0;
  // The value of `received` at the last progress event.
  std::uint64_t reported = 0;
  crypto::Sha256 hash;
  std::optional<std::string> failure;  // the sentence that stopped the transfer
  // Kept apart from `failure`, as the sentence for an HTTP error is built later from the answer's
  // status text.
  bool error_status = false;

  // Returns false to stop the transfer, after noting the reason in error_status or failure. An
  // error page's body is never written to the file or hashed.
  bool take(const http::ClientResponse& head, std::string_view chunk) {
    if (head.status >= 400 && head.status <= 599) {
      error_status = true;
      return false;
    }
    received += chunk.size();
    // Tested before the hash and the write, so the file never grows past the expected size even
    // when the server goes on sending.
    if (received > settings.size) {
      failure = "The downloaded gateway image is larger than expected. Try again.";
      return false;
    }
    hash.update(chunk);
    while (!chunk.empty()) {
      // A write may take only part of the chunk; the loop drops what was written and offers the
      // rest.
      const ssize_t wrote = ::write(fd, chunk.data(), chunk.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // A write of 0 bytes sets no errno, so EIO stands in for it.
        failure = save_failed(wrote < 0 ? errno : EIO);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(wrote));
    }
    // One event for about each percent: with a size of 1,000,000 the step is 10,000 bytes, so
    // chunks of 4,000 report at 12,000, then at 24,000. A size under 100 makes the step 0, and
    // each chunk reports.
    if (received - reported >= settings.size / 100) {
      reported = received;
      emit_progress(app, "downloading", received, settings.size);
    }
    return true;
  }
};

asio::awaitable<CommandAnswer> download(const DesktopApp& app, const GatewayImageSettings& settings,
                                        const fs::path& image) {
  // Placed in the same folder as the image, so the rename at the end stays within one file system
  // and readers see either no image or a whole one.
  const fs::path part = image.string() + ".part";
  http::ClientOptions options;
  options.connect_timeout = settings.connect_timeout;
  options.request_timeout = std::chrono::milliseconds(0);
  options.low_speed_bytes = settings.low_speed_bytes;
  options.low_speed_time = settings.low_speed_time;
  options.follow_redirects = true;
  options.max_redirects = 5;
  options.redirect_https_only = true;
  options.ca_file = settings.ca_file;
  options.user_agent = "vellmor-desktop";

  Download state(settings, app);
  // The common way out for failures while the file may be open: closes it, removes the partial
  // file, logs and builds the answer. The sentence is a copy because it is logged before it is
  // moved.
  const auto failed = [&](std::string sentence) {
    if (state.fd >= 0) ::close(state.fd);
    state.fd = -1;
    std::error_code ignored;
    fs::remove(part, ignored);
    log::warn(image_target, "gateway image download failed", {{"error", sentence}, {"url", settings.url}});
    return fail(std::move(sentence));
  };

  auto client = http::HttpClient::create(options);
  if (!client) co_return failed(download_failed(client.error().text));
  // Created before the request, as the body may start at once.
  state.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (state.fd < 0) co_return failed(save_failed(errno));
  http::ClientRequest request;
  request.url = settings.url;
  request.body_sink = [&state](const http::ClientResponse& head, std::string_view chunk) { return state.take(head, chunk); };
  auto answer = co_await client->request(std::move(request));
  // The sink's own reason comes first: stopping the transfer may make the request report an error
  // too, and that text would hide the real cause.
  if (state.failure) co_return failed(*state.failure);
  if (!answer) co_return failed(download_failed(answer.error().text));
  if (state.error_status || (answer->status >= 400 && answer->status <= 599)) {
    co_return failed(download_failed("the server answered " + answer->status_text()));
  }
  // The data is flushed before the rename, so the final name is not given to content that exists
  // only in memory.
  if (::fsync(state.fd) != 0) co_return failed(save_failed(errno));
  auto digest = state.hash.finish();
  // The size catches a transfer that ended early, the digest catches changed bytes.
  if (state.received != settings.size || !digest || proto::hex_encode_bytes(*digest) != settings.sha256) {
    co_return failed("The downloaded gateway image is damaged. Try again.");
  }
  ::close(state.fd);
  // Marks the file as closed, so that a later call to `failed` would not close the same number
  // twice.
  state.fd = -1;
  // The digest was built as the bytes arrived, so the check is already over when this phase goes
  // out.
  emit_progress(app, "verifying", settings.size, settings.size);
  std::error_code ec;
  fs::rename(part, image, ec);
  // Uses fail and not `failed`; the file is closed by now, and the ".part" file stays until a
  // later run clears the folder.
  if (ec) co_return fail("Cannot save the gateway image: " + ec.message());
  emit_progress(app, "done", settings.size, settings.size);
  log::info(image_target, "gateway image downloaded", {{"version", settings.version}, {"path", image.string()}});
  co_return image_info(settings, image);
}

asio::awaitable<CommandAnswer> ensure_gateway_image(const DesktopApp& app, CommandCall&) {
  const GatewayImageSettings& settings = app.settings.gateway_image;
  // exchange returns the previous value, so true means another run holds the flag. The waiting
  // call is not refused: once the flag is free it does its own check and normally finds the image
  // the other run has just saved.
  while (image_busy.exchange(true)) {
    asio::steady_timer timer(co_await asio::this_coro::executor, settings.busy_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Cleared on every way out, a dropped task included.
  const BusyRelease release;

  auto cache = app.shell.app_cache_dir();
  if (!cache) co_return fail("Cannot find the app cache folder: " + cache.error());
  const fs::path folder = *cache / "gateway-os";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return fail("Cannot make the image folder: " + ec.message());
  const fs::path image = folder / settings.file_name;

  emit_progress(app, "checking", 0, settings.size);
  bool valid = false;
  // Hashing a whole image would hold up the event loop, so it is done on the pool or not at all.
  // Without a pool the cached file counts as invalid and is fetched again.
  if (app.blocking) {
    try {
      valid = co_await asio::co_spawn(app.blocking, verify_cached_task(image, settings), asio::use_awaitable);
    } catch (...) {
      // A failed check counts as an image to fetch again.
      valid = false;
    }
  }
  if (valid) {
    emit_progress(app, "done", settings.size, settings.size);
    co_return image_info(settings, image);
  }
  clear_folder(folder, image, settings.file_name);
  co_return co_await download(app, settings, image);
}

asio::awaitable<CommandAnswer> pick_gateway_image(const DesktopApp& app, CommandCall&) {
  FileChooserRequest request{"Select the gateway image", {{"Gateway image", {"img", "wic", "gz"}}, {"All files", {"*"}}}, {}};
  auto chosen = co_await ask_file(app.shell, std::move(request));
  // Three outcomes: an error when the dialog went away, the JSON null when the user cancelled, and
  // the chosen path as a JSON string.
  if (!chosen) co_return fail("image file picker closed unexpectedly");
  if (!*chosen) co_return std::string("null");
  co_return nlohmann::json((*chosen)->string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::array gateway_image_entries = {
    task_command("ensure_gateway_image", ensure_gateway_image),
    task_command("pick_gateway_image", pick_gateway_image),
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the process.
std::span<const CommandEntry> gateway_image_commands() { return gateway_image_entries; }

}  // namespace vellmor::desktop
