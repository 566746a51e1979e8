/*
 * Answers the window's commands that list removable disks and write a gateway image with its
 * settings to an SD card. flash_gateway_sd checks the arguments, the settings and the image first,
 * looks the disk up by device and identity on the blocking pool, and asks the user in a native
 * dialog. Only then does it take the process-wide flag and start the write on a thread of its own.
 * Progress goes out as window events, and the result is posted back to the waiting coroutine,
 * which answers with JSON.
 */
#include "gateway_sd_commands.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../ble_commands/sensor_steps.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/edge_install/block_devices.hpp"
#include "vellmor/edge_install/gateway_sd.hpp"
#include "vellmor/edge_install/gateway_settings.hpp"

namespace vellmor::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace edge_install;

// One card write at a time in the whole process.
std::atomic<bool> card_busy{false};

template <class T>
using Answer = expected<T, std::string>;

Answer<std::vector<BlockDevice>> list_task() { return list_block_devices(); }

// Blocking work on the pool, awaited; `what` names it when the task itself fails.
template <class T, class Work>
asio::awaitable<Answer<T>> on_pool(const DesktopApp& app, std::string_view what, Work work) {
  // Without a pool the work is refused and not run here, where it would block the event loop.
  if (!app.blocking) co_return make_unexpected(std::string(what) + " failed: no thread for blocking work");
  // The work is moved into the closure, which co_spawn keeps until the coroutine has ended. `what`
  // is only a view and is read after the wait, so pass text that outlives the call, such as a
  // literal.
  try {
    co_return co_await asio::co_spawn(
        app.blocking, [work = std::move(work)]() mutable -> asio::awaitable<Answer<T>> { co_return work(); },
        asio::use_awaitable);
  } catch (const std::exception& failure) {
    co_return make_unexpected(std::string(what) + " failed: " + failure.what());
  }
}

asio::awaitable<CommandAnswer> list_removable_disks(const DesktopApp& app, CommandCall&) {
  auto disks = co_await on_pool<std::vector<BlockDevice>>(app, "disk list task", list_task);
  if (!disks) co_return make_unexpected(std::move(disks.error()));
  co_return removable_disks_json(*disks);
}

void emit_sd(const DesktopApp& app, const SdProgress& progress) {
  nlohmann::ordered_json payload{{"phase", progress.phase},
                                 {"bytesWritten", progress.bytes_written},
                                 {"sourceBytesRead", progress.source_bytes_read},
                                 {"sourceBytesTotal", progress.source_bytes_total}};
  app.shell.emit_window_event("gateway-sd-progress", payload.dump());
}

asio::awaitable<CommandAnswer> flash_gateway_sd(const DesktopApp& app, CommandCall& call) {
  const ArgumentReader args(call);
  auto device = args.text("device");
  if (!device) co_return make_unexpected(std::move(device.error()));
  auto identity = args.text("identity");
  if (!identity) co_return make_unexpected(std::move(identity.error()));
  auto image_path = args.text("imagePath");
  if (!image_path) co_return make_unexpected(std::move(image_path.error()));
  auto pin = args.optional_u32("resetPin");
  if (!pin) co_return make_unexpected(std::move(pin.error()));
  // Read as 32 bits and then narrowed to the u8 range: 255 passes, 256 is refused with a text that
  // names u8.
  if (*pin && **pin > 255) {
    co_return make_unexpected(args.refusal("resetPin", invalid_value_text(call.args["resetPin"], "u8")));
  }
  // The settings are secret, so they go through take_secret_text into a WipedText and not through
  // the reader that serves the other arguments.
  WipedText config;
  if (auto taken = take_secret_text(call, "configJson", config); !taken) co_return make_unexpected(std::move(taken.error()));

  // An absent pin stays absent; it is not turned into 0, which is a valid value.
  auto settings = prepare_gateway_settings(config.text, *pin ? std::optional<std::uint64_t>(**pin) : std::nullopt);
  if (!settings) co_return make_unexpected(std::move(settings.error()));
  auto kind = gateway_image_kind(*image_path);
  if (!kind) co_return make_unexpected(std::move(kind.error()));
  // The image is checked before the disk and the dialog, so the user is not asked to erase a card
  // for an image that cannot be read.
  std::error_code ec;
  const auto status = fs::status(*image_path, ec);
  if (ec) co_return make_unexpected("Cannot read the image: " + ec.message());
  if (!fs::is_regular_file(status)) co_return make_unexpected(std::string("The image is not a file."));
  const auto length = fs::file_size(*image_path, ec);
  if (ec) co_return make_unexpected("Cannot read the image: " + ec.message());

  // The disks are listed anew, as cards may have been swapped since the window got its list. The
  // closure holds copies of the two strings, which it needs on the other thread.
  auto disk = co_await on_pool<BlockDevice>(app, "disk check", [device = *device, identity = *identity] {
    auto disks = list_block_devices();
    if (!disks) return Answer<BlockDevice>(make_unexpected(std::move(disks.error())));
    return select_target_disk(*disks, device, identity);
  });
  if (!disk) co_return make_unexpected(std::move(disk.error()));
  // Decimal gigabytes, as printed on cards: 31,914,983,424 bytes is shown as "31.9 GB".
  const std::string description =
      fmt::format("{}, {:.1f} GB", disk->model, static_cast<double>(disk->size) / 1'000'000'000.0);
  if (auto confirmed = co_await confirm_in_native_dialog(
          app.shell, "Erase SD Card",
          fmt::format("Erase {} at {} and write Vellmor Gateway OS to it? Everything on this disk will be lost.",
                      description, disk->path),
          "Erase and Write");
      !confirmed) {
    co_return make_unexpected(std::move(confirmed.error()));
  }
  // Taken only after the confirmation, so an open dialog does not keep another write out. A second
  // write is refused at once and not queued; the writing thread clears the flag.
  if (card_busy.exchange(true)) co_return make_unexpected(std::string("An SD card is already being written."));

  // The write has a thread of its own: it holds its thread for minutes, and the blocking pool
  // serves the other commands. It runs to its end even when this task is dropped.
  struct Job {
    SdWriteRequest request;
    GatewaySettingsBytes settings;
    SdWriteOptions options;
  };
  // Shared with the thread, so the write keeps its input even when the coroutine that started it
  // is gone.
  auto job = std::make_shared<Job>();
  // Must come before the request is filled in, as the request takes its settings bytes from the
  // job and not from the local variable.
  job->settings = std::move(*settings);
  job->request = {*device, *identity, *image_path, *kind, length, job->settings.bytes};
  // Captures the app by reference for as long as the write runs, so the app must outlive the write
  // even if this task has been dropped.
  job->options.progress = [&app](const SdProgress& progress) { emit_sd(app, progress); };
  job->options.polls.attempts = app.settings.gateway_sd_polls;
  job->options.polls.interval = app.settings.gateway_sd_poll;
  const std::string eui = job->settings.gateway_eui;

  using Result = Answer<SdWriteResult>;
  // Wraps the thread as an asynchronous operation: the coroutine is suspended here, and calling
  // the handler with a Result resumes it.
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [job](auto handler) {
        std::thread([job, handler = std::move(handler)]() mutable {
          // An exception that left the thread's function would end the process, so a
          // std::exception is turned into the command's error.
          Result written = [&]() -> Result {
            try {
              return write_gateway_sd(job->request, job->options);
            } catch (const std::exception& failure) {
              return make_unexpected(std::string("flash task failed: ") + failure.what());
            }
          }();
          // The settings' bytes are zeroed with the job, before the flag lets another write in.
          job.reset();
          // Cleared before the result is posted, so a caller that starts the next write as soon as
          // it gets the answer is not refused.
          card_busy.store(false);
          // The handler is posted to its own executor; called directly, it would resume the
          // coroutine on the writing thread.
          auto to = asio::get_associated_executor(handler);
          asio::post(to, [handler = std::move(handler), written = std::move(written)]() mutable {
            std::move(handler)(std::move(written));
          });
        }).detach();
      },
      asio::use_awaitable);
  if (!result) co_return make_unexpected(std::move(result.error()));
  co_return nlohmann::ordered_json{{"devicePath", result->device_path},
                                   {"bytesWritten", result->bytes_written},
                                   {"gatewayEui", eui},
                                   {"ejected", result->ejected}}
      .dump();
}

constexpr std::array gateway_sd_entries = {
    task_command("list_removable_disks", list_removable_disks),
    task_command("flash_gateway_sd", flash_gateway_sd),
};

}  // namespace

std::span<const CommandEntry> gateway_sd_commands() { return gateway_sd_entries; }

}  // namespace vellmor::desktop
