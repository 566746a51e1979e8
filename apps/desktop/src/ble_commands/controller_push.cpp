/*
 * Turns window commands into frames on a controller's command channel or into a bulk transfer, and
 * answers with JSON. Both entry points read and check their arguments and encode the frames before
 * they open the link, so a bad request never occupies the radio. A managed command then takes one
 * of three delivery forms, which all end in the same kind of report, while a schedule goes
 * straight to the burst writer. The link is closed before the outcome is looked at, so failed
 * deliveries release it too.
 */
#include "controller_push.hpp"

#include <array>
#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vellmor/ble/controller_command_refusal.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/desktop/arguments.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/output_bind_record.hpp"
#include "vellmor/protocol/command_catalogue.hpp"
#include "vellmor/protocol/managed_command.hpp"
#include "vellmor/protocol/small_command.hpp"

#include "controller_steps.hpp"

namespace vellmor::desktop {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view target = "vellmor_desktop_lib::ble_commands";
// A tokenless frame's result carries this in place of a token.
constexpr std::uint32_t no_token = 0xFFFFFFFFu;

// Shared by the single exchange and the burst, so a failed write reads the same whichever form
// carried the command.
std::string write_failed(const std::string& command, const ble::BleError& error) {
  return fmt::format("'{}' write failed: {}", command, error.to_string());
}

}  // namespace

asio::awaitable<std::optional<protocol::CommandResult>> wait_command_result(ble::NotificationStream& stream,
                                                                            std::uint8_t opcode,
                                                                            std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once and the remaining time recomputed on each pass. With a 2 s timeout
  // and an unrelated notification after 1.5 s, the next wait lasts at most 0.5 s; passing the full
  // timeout again would let a chatty controller keep this loop alive indefinitely.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
    auto notification = co_await stream.next(left);
    // Timed out, or the link went down with nothing left queued: no result either way.
    if (!notification) co_return std::nullopt;
    // The stream can carry notifications of other characteristics, whose bytes must not be decoded
    // as command results.
    if (notification->characteristic != ble::controller::command_channel) continue;
    auto result = protocol::decode_command_result(notification->value);
    // Without a token the opcode is the only link between a frame and its result. Undecodable
    // values, results that carry a real token and results for another opcode are skipped, and the
    // wait goes on.
    if (!result || result->token != no_token || result->op != opcode) continue;
    co_return *result;
  }
}

asio::awaitable<expected<ble::DeliveryReport, std::string>> deliver_single_exchange(
    const ble::PeripheralHandle& peripheral, ble::Bytes frame, std::string command,
    std::chrono::nanoseconds result_wait) {
  using Result = expected<ble::DeliveryReport, std::string>;
  // The opcode is read from the first byte below, so an empty frame has to be turned away before
  // front() is called.
  if (frame.empty()) co_return Result(make_unexpected(write_failed(command, ble::BleError::ble("empty command frame"))));
  const std::uint8_t opcode = frame.front();

  // The result is only a courtesy: without a stream the frame still goes out.
  std::unique_ptr<ble::NotificationStream> stream;
  // Set together with the stream, and only once the subscription has succeeded, so a non-null
  // stream means there is a channel to unsubscribe from.
  std::optional<ble::Characteristic> channel;
  if (auto found = ble::find_characteristic(peripheral, ble::controller::service, ble::controller::command_channel)) {
    auto opened = co_await ble::notification_stream(peripheral);
    if (opened) {
      // Subscribing comes before the write: a controller that answers at once would otherwise
      // notify before anyone listens. If this step fails, the opened stream is dropped at the end
      // of the block and the frame is sent without waiting for a result.
      auto subscribed = co_await ble::subscribe(peripheral, *found);
      if (subscribed) {
        stream = std::move(*opened);
        channel = *found;
      }
    }
  }

  auto written = co_await ble::write_characteristic(peripheral, std::move(frame), ble::controller::service,
                                                    ble::controller::command_channel);
  std::optional<protocol::CommandResult> result;
  // A failed write leaves nothing to wait for, so the result timeout is spent only when the frame
  // went out and a stream exists.
  if (written && stream) result = co_await wait_command_result(*stream, opcode, result_wait);
  // Unsubscribing happens before the write error is returned, so the subscription is undone on the
  // failure path as well.
  if (stream) {
    co_await ble::unsubscribe(peripheral, *channel);
    stream.reset();
  }
  if (!written) co_return Result(make_unexpected(write_failed(command, written.error())));

  // Starts as the answer for a frame that was written but drew no result: accepted, one frame, no
  // applied version. A matching result only refines the status below.
  ble::DeliveryReport report{"execution", "delivered", true, 1, 0};
  if (result) {
    // A result code with a refusal name makes the report not accepted, yet the function still
    // returns a value; the error side is kept for frames that could not be written.
    if (auto name = ble::refusal_name(result->code)) {
      report.status = std::string(*name);
      report.accepted = false;
    } else {
      report.status = "confirmed";
    }
  }
  co_return Result(std::move(report));
}

asio::awaitable<expected<std::uint64_t, ble::BleError>> write_command_burst(const ble::PeripheralHandle& peripheral,
                                                                           const std::vector<ble::Bytes>& frames,
                                                                           std::chrono::milliseconds gap) {
  using Result = expected<std::uint64_t, ble::BleError>;
  std::uint64_t written = 0;
  for (const auto& frame : frames) {
    // The write consumes its buffer while the caller's frames are const, so each frame is copied
    // first. That leaves the list whole for the caller.
    ble::Bytes bytes = frame;
    auto done = co_await ble::write_characteristic(peripheral, std::move(bytes), ble::controller::service,
                                                   ble::controller::command_channel);
    // The count reached so far is not part of the error, so a caller learns that the burst broke
    // off but not after how many frames.
    if (!done) co_return Result(make_unexpected(std::move(done.error())));
    ++written;
    // The pause also follows the last frame, so a caller that closes the link straight afterwards
    // still leaves that frame its gap. Three frames with a 50 ms gap therefore spend 150 ms
    // pausing.
    co_await pause(gap);
  }
  co_return Result(written);
}

asio::awaitable<expected<ble::DeliveryReport, std::string>> deliver_burst(const ble::PeripheralHandle& peripheral,
                                                                         const std::vector<ble::Bytes>& frames,
                                                                         std::string command,
                                                                         std::chrono::milliseconds gap) {
  using Result = expected<ble::DeliveryReport, std::string>;
  auto written = co_await write_command_burst(peripheral, frames, gap);
  if (!written) co_return Result(make_unexpected(write_failed(command, written.error())));
  // No results are read during a burst, so "delivered" says only that each write succeeded, not
  // that the controller accepted the commands.
  co_return Result(ble::DeliveryReport{"execution", "delivered", true, *written, 0});
}

namespace {

// Wraps the payload in the type and payload object that the small-command encoder takes, so all
// schedule frames go through one encoder.
expected<ble::Bytes, std::string> encode_schedule_command(std::string type, json payload) {
  json command = json::object();
  command["type"] = std::move(type);
  command["payload"] = std::move(payload);
  return protocol::encode_small_command(command);
}

}  // namespace

expected<std::vector<ble::Bytes>, ble::BleError> build_schedule_sync_frames(std::uint16_t version,
                                                                            const json& entries) {
  // The CRC covers each entry as encoded on its own, without its frame's type and index bytes.
  ble::Bytes encoded_entries;
  for (const auto& entry : entries) {
    // Index 0 serves for every entry here because the index byte is cut off again before the bytes
    // are added to the CRC input.
    json payload = {{"index", 0}, {"entry", entry}};
    auto frame = encode_schedule_command("schedule_sync_entry", std::move(payload));
    if (!frame) return make_unexpected(ble::BleError::invalid_packet("schedule sync CRC failed: " + frame.error()));
    // Skips the type and index bytes. The rest is appended in list order, so swapping two
    // different entries generally changes the CRC even though the set of entries is the same.
    encoded_entries.insert(encoded_entries.end(), frame->begin() + 2, frame->end());
  }
  const std::uint16_t crc = proto::crc16_xmodem(encoded_entries);

  auto encode_failed = [](const std::string& error) {
    return make_unexpected(ble::BleError::invalid_packet("schedule sync encode failed: " + error));
  };
  std::vector<ble::Bytes> frames;
  // Room for begin and commit around the entries: three entries give five frames. An empty list
  // still gives two, a begin with count 0 and a commit.
  frames.reserve(entries.size() + 2);
  auto begin = encode_schedule_command("schedule_sync_begin", json{{"version", version}, {"count", entries.size()}});
  if (!begin) return encode_failed(begin.error());
  frames.push_back(std::move(*begin));
  std::size_t index = 0;
  for (const auto& entry : entries) {
    // The index counts up from 0 in array order, the same order in which the CRC input was
    // gathered. Changing one loop's order without the other would make the commit disagree with
    // the entries.
    auto frame = encode_schedule_command("schedule_sync_entry", json{{"index", index++}, {"entry", entry}});
    if (!frame) return encode_failed(frame.error());
    frames.push_back(std::move(*frame));
  }
  auto commit = encode_schedule_command("schedule_sync_commit", json{{"version", version}, {"crc16", crc}});
  if (!commit) return encode_failed(commit.error());
  frames.push_back(std::move(*commit));
  return frames;
}

namespace {

// --- ble_kyz_config_push

struct EncodedPush {
  // The command's type string, kept for error sentences, progress events and the log after the
  // JSON itself is no longer needed.
  std::string name;
  protocol::CommandEncoding encoding = protocol::CommandEncoding::NoWireEncoding;
  // Recorded at encoding time because the delivery form is chosen only after the link is open,
  // when the drawn credentials are gone.
  bool has_token = false;
  // Consumed by the bulk and single deliveries, so anything that depends on the number of frames
  // has to be worked out before delivery starts.
  std::vector<ble::Bytes> frames;
};

// Everything that needs no radio: the name, the catalogue, BLE, the token or transfer id and the
// frames.
expected<EncodedPush, std::string> encode_push(const json& command) {
  // find is called only on an object; any other JSON value gets end(). The test below relies on
  // short-circuiting, so the iterator is dereferenced only when the key was found.
  const auto type = command.is_object() ? command.find("type") : command.end();
  if (!command.is_object() || type == command.end() || !type->is_string()) {
    return make_unexpected(std::string("Controller command has no type"));
  }
  EncodedPush push;
  push.name = type->get<std::string>();
  const auto* row = protocol::find_command_spec(push.name);
  if (row == nullptr) return make_unexpected(fmt::format("'{}' is not a controller command", push.name));
  // A value here is the reason for refusing. The catalogue is asked before credentials are drawn,
  // so a command that cannot go over BLE uses none up.
  if (auto refusal = protocol::resolve_command_transport(push.name, "ble")) {
    return make_unexpected(
        fmt::format("'{}' cannot ride Bluetooth: {}", push.name, ble::BleError::invalid_packet(*refusal).to_string()));
  }
  push.encoding = row->encoding;
  // The row's encoding decides which credentials are drawn. The same transfer id and token go into
  // the encoder below, and whether a token exists later helps pick the delivery form.
  auto credentials = ble::draw_command_credentials(row->encoding);
  if (!credentials) return make_unexpected(std::move(credentials.error()));
  push.has_token = credentials->token.has_value();
  auto frames = protocol::encode_managed_command(command, "ble", credentials->transfer_id, credentials->token);
  if (!frames) {
    return make_unexpected(
        fmt::format("Could not encode '{}': {}", push.name, ble::BleError::invalid_packet(frames.error()).to_string()));
  }
  push.frames = std::move(*frames);
  return push;
}

// One "kyz-config-push-progress" event per frame written; the other records stay in the engine.
ble::TransferProgressSink progress_events(Shell& shell, std::int64_t serial, std::string command) {
  // The sink holds the shell by reference but owns its copy of the command name, so the shell must
  // outlive the transfer.
  return [&shell, serial, command = std::move(command)](const ble::TransferProgress& record) {
    const auto* sent = std::get_if<ble::progress::FrameSent>(&record);
    if (sent == nullptr) return;
    nlohmann::ordered_json payload;
    payload["serialNumber"] = serial;
    payload["commandType"] = command;
    payload["deliveredBytes"] = sent->delivered_bytes;
    payload["totalBytes"] = sent->total_len;
    payload["transport"] = "ble";
    shell.emit_window_event("kyz-config-push-progress", payload.dump());
  };
}

// Outside the coroutines: g++ 12 cannot keep a field list's initializer list in a coroutine frame.
void log_push(std::int64_t serial, const std::string& command, ble::DeliveryForm form, const ble::DeliveryReport& report) {
  switch (form) {
    case ble::DeliveryForm::BulkTransfer:
      log::info(target, "ble_kyz_config_push: transfer applied",
                {{"serial", serial}, {"command", command}, {"frames", report.frames_written},
                 {"applied_version", report.applied_version}});
      break;
    case ble::DeliveryForm::SingleExchange:
      // A refusal is logged as a warning but is not a failed command: the window still gets a
      // normal answer, with accepted false and the reason as its status.
      if (!report.accepted) {
        log::warn(target, "ble_kyz_config_push: controller refused the command",
                  {{"serial", serial}, {"command", command}, {"reason", report.status}});
      } else {
        log::info(target, "ble_kyz_config_push: command delivered",
                  {{"serial", serial}, {"command", command}, {"confirmed", report.status == "confirmed"}});
      }
      break;
    case ble::DeliveryForm::Burst:
      log::info(target, "ble_kyz_config_push: command delivered",
                {{"serial", serial}, {"command", command}, {"frames", report.frames_written}});
      break;
  }
}

std::string push_answer(std::int64_t serial, const ble::DeliveryReport& report) {
  return nlohmann::ordered_json{{"serialNumber", serial},
                                {"kind", report.kind},
                                {"accepted", report.accepted},
                                {"framesWritten", report.frames_written},
                                {"status", report.status},
                                {"appliedVersion", report.applied_version}}
      .dump();
}

asio::awaitable<expected<ble::DeliveryReport, std::string>> deliver_push(const DesktopApp& app,
                                                                        const ble::PeripheralHandle& peripheral,
                                                                        std::int64_t serial, EncodedPush& push,
                                                                        ble::DeliveryForm form) {
  const auto& settings = app.settings.controller_push;
  switch (form) {
    case ble::DeliveryForm::BulkTransfer: {
      // The bulk transfer works through its own link object built on the already opened
      // peripheral. It is a local of this coroutine, so it stays alive until the awaited transfer
      // has finished.
      auto link = ble::ble_config_transfer_link(peripheral, app.settings.controller.config_connect_attempts);
      auto sink = progress_events(app.shell, serial, push.name);
      co_return co_await ble::deliver_bulk_transfer(push.name, std::move(push.frames), *link, settings.transfer,
                                                    std::move(sink));
    }
    case ble::DeliveryForm::SingleExchange:
      co_return co_await deliver_single_exchange(peripheral, std::move(push.frames.front()), push.name,
                                                 settings.result_wait);
    case ble::DeliveryForm::Burst:
      // Leaves the switch for the burst below, which also gives the coroutine a return on every
      // path.
      break;
  }
  co_return co_await deliver_burst(peripheral, push.frames, push.name, settings.burst_gap);
}

asio::awaitable<CommandAnswer> ble_kyz_config_push(const DesktopApp& app, CommandCall& call) {
  ControllerRequest request;
  if (auto read = read_controller_arguments(call, request); !read) co_return fail(read.error());
  auto command = ArgumentReader(call).value("command");
  if (!command) co_return fail(command.error());
  // Serial, encoding and maintenance permission are settled in this order, so the first of them to
  // fail decides which message the user sees.
  if (auto checked = check_controller_serial(request.serial); !checked) co_return fail(checked.error());
  auto push = encode_push(*command);
  if (!push) co_return fail(push.error());
  if (auto allowed = check_controller_maintenance(request); !allowed) co_return fail(allowed.error());

  auto link = co_await open_controller(app, request, config_link_plan(app.settings.controller));
  if (!link) co_return fail(link.error());
  // Chosen before delivery because it depends on the frame count and delivery may move the frames
  // out. The same value later selects the log line.
  const auto form = ble::choose_delivery_form(push->encoding, push->has_token, push->frames.size());
  auto report = co_await deliver_push(app, link->peripheral, request.serial, *push, form);
  // Runs before the report is checked so that a failed delivery also gives the link back. The link
  // is moved from here and must not be used afterwards.
  co_await close_controller(std::move(*link));
  if (!report) co_return fail(std::move(report.error()));
  log_push(request.serial, push->name, form, *report);
  co_return push_answer(request.serial, *report);
}

// --- ble_kyz_push_schedule_sync

// Read as the argument reader reads its integers: a JSON integer from 0 to 65535.
expected<std::uint16_t, std::string> u16_argument(const CommandCall& call, std::string_view key) {
  ArgumentReader args(call);
  auto value = args.value(key);
  if (!value) return make_unexpected(std::move(value.error()));
  // Fractions and strings are refused as the wrong type, so 1.5 fails here, while 65536 passes and
  // is refused below as an invalid value.
  if (!value->is_number_integer()) return make_unexpected(args.refusal(key, invalid_type_text(*value, "u16")));
  // The JSON library keeps signed and unsigned integers apart. Each is compared in its own type,
  // so -1 is seen as negative rather than wrapping round to a huge unsigned number.
  const bool fits = value->is_number_unsigned() ? value->get<std::uint64_t>() <= 0xFFFF
                                                : value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 0xFFFF;
  if (!fits) return make_unexpected(args.refusal(key, invalid_value_text(*value, "u16")));
  return static_cast<std::uint16_t>(value->get<std::uint64_t>());
}

expected<json, std::string> array_argument(const CommandCall& call, std::string_view key) {
  ArgumentReader args(call);
  auto value = args.value(key);
  if (!value) return make_unexpected(std::move(value.error()));
  // Only the outer shape is checked here; faulty entries surface when the schedule is encoded.
  if (!value->is_array()) return make_unexpected(args.refusal(key, invalid_type_text(*value, "a sequence")));
  return std::move(*value);
}

void log_schedule_delivered(std::int64_t serial, std::uint16_t version, std::uint64_t frames) {
  log::info(target, "ble_kyz_push_schedule_sync: burst delivered",
            {{"serial", serial}, {"version", version}, {"frames", frames}});
}

std::string schedule_answer(std::int64_t serial, std::uint16_t version, std::uint64_t frames) {
  return nlohmann::ordered_json{
      {"serialNumber", serial}, {"version", version}, {"framesWritten", frames}, {"success", true}}
      .dump();
}

asio::awaitable<CommandAnswer> ble_kyz_push_schedule_sync(const DesktopApp& app, CommandCall& call) {
  ControllerRequest request;
  if (auto read = read_controller_arguments(call, request); !read) co_return fail(read.error());
  auto version = u16_argument(call, "version");
  if (!version) co_return fail(version.error());
  auto entries = array_argument(call, "entries");
  if (!entries) co_return fail(entries.error());
  if (auto checked = check_controller_serial(request.serial); !checked) co_return fail(checked.error());
  // A schedule that cannot be encoded is refused before the radio is asked for.
  if (auto validated = build_schedule_sync_frames(*version, *entries); !validated) {
    co_return fail("Could not encode schedule sync: " + validated.error().to_string());
  }
  if (auto allowed = check_controller_maintenance(request); !allowed) co_return fail(allowed.error());

  auto link = co_await open_controller(app, request, config_link_plan(app.settings.controller));
  if (!link) co_return fail(link.error());
  // The initial error is only a placeholder, since both branches below assign the real outcome.
  expected<std::uint64_t, ble::BleError> written = make_unexpected(ble::BleError::ble(std::string()));
  auto frames = build_schedule_sync_frames(*version, *entries);
  if (!frames) {
    // The error is stored rather than returned at once, because the link is open by now and has to
    // pass through the close below.
    written = make_unexpected(std::move(frames.error()));
  } else {
    written = co_await write_command_burst(link->peripheral, *frames, app.settings.controller_push.burst_gap);
  }
  co_await close_controller(std::move(*link));
  if (!written) co_return fail("Schedule sync over BLE failed: " + written.error().to_string());
  log_schedule_delivered(request.serial, *version, *written);
  co_return schedule_answer(request.serial, *version, *written);
}

}  // namespace

namespace {

// The table has static storage, so the span handed out below stays valid for the whole run of the
// program.
constexpr std::array controller_push_entries = {
    task_command("ble_kyz_config_push", ble_kyz_config_push),
    task_command("ble_kyz_push_schedule_sync", ble_kyz_push_schedule_sync),
};

}  // namespace

std::span<const CommandEntry> controller_push_commands() { return controller_push_entries; }

}  // namespace vellmor::desktop
