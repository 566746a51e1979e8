/*
 * Carries a configuration body to the controller as a BEGIN, DATA and COMMIT session and repeats
 * what failed until the body is applied or the passes run out. build_config_frame checks the
 * encoded frames and turns them into a plan; run_config_transfer opens the link, lets run_passes
 * work through the plan and closes the link again. TransferRun holds the state shared by the
 * passes, chiefly which frames were written and when, and decides between resuming, starting over
 * and giving up. Each pass must start with begin_pass, and after_failure must come before
 * recovery.
 */
#include "vellmor/ble/controller_config_push.hpp"

#include <algorithm>
#include <numeric>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/ble/controller_command_refusal.hpp"
#include "vellmor/ble/gatt_table.hpp"
#include "vellmor/crypto/random.hpp"
#include "vellmor/log/logger.hpp"
#include "vellmor/proto/retry_backoff.hpp"
#include "vellmor/protocol/wire_error_form.hpp"

namespace vellmor::ble {

namespace {

namespace asio = boost::asio;
using protocol::CommandEncoding;
using protocol::TransferAck;

// The controller's own hold, quoted in the give-up sentence whatever the settings say.
constexpr std::uint64_t controller_hold_ms = 30'000;

// Cuts fractions off, so 1,999,999 ns gives 1. Zero and negative durations give 0, because a
// negative count cast to unsigned would become a huge time.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool is_token_encoding(CommandEncoding encoding) {
  switch (encoding) {
    case CommandEncoding::Output:
    case CommandEncoding::ModeSet:
    case CommandEncoding::SetTime:
    case CommandEncoding::Rs485RoleSet:
    case CommandEncoding::LeakConfigSet:
      return true;
    default:
      return false;
  }
}

// Statuses after which a retry cannot help; 9 with detail 13 was applied and only not saved.
bool is_terminal(const TransferAck& ack) {
  switch (ack.status) {
    case 2:
    case 5:
    case 6:
      return true;
    case 9:
      return ack.detail != 13;
    default:
      return false;
  }
}

// Marks a sentence as a fault in the plan itself, found before anything was written to the link.
std::string plan_error(std::string sentence) { return "config transfer plan: " + sentence; }

}  // namespace

// Draws again until the word is usable, and returns an error as soon as the random source reports
// one. Encodings that are neither token-bearing nor Bulk get default credentials without a draw.
expected<CommandCredentials, std::string> draw_command_credentials(CommandEncoding encoding, const RandomWord& random) {
  // An empty `random` falls back to the crypto source. The const reference keeps the temporary
  // made by the conditional alive until the function returns.
  const RandomWord& draw = random ? random : RandomWord(crypto::random_u32);
  CommandCredentials credentials;
  if (is_token_encoding(encoding)) {
    for (;;) {
      auto word = draw();
      if (!word) return make_unexpected(fmt::format("cannot draw a command token: {}", crypto::to_string(word.error())));
      // Zero and the two highest values are never handed out as tokens; such a word is thrown away
      // and the next one is drawn.
      if (*word != 0 && *word != 0xFFFFFFFEu && *word != 0xFFFFFFFFu) {
        credentials.token = *word;
        break;
      }
    }
  } else if (encoding == CommandEncoding::Bulk) {
    for (;;) {
      auto word = draw();
      if (!word) return make_unexpected(fmt::format("cannot draw a transfer id: {}", crypto::to_string(word.error())));
      // The id is the low byte of the word, and zero is refused after the cut: 0x1200 gives 0 and
      // is drawn again, while 0x1201 gives id 1.
      if (const auto id = static_cast<std::uint8_t>(*word); id != 0) {
        credentials.transfer_id = id;
        break;
      }
    }
  }
  return credentials;
}

// The encoding is looked at first, so Bulk wins whatever the token and frame count. A lone frame
// without a token is a single exchange; with a token, or with two frames, it becomes a burst.
DeliveryForm choose_delivery_form(CommandEncoding encoding, bool has_token, std::size_t frame_count) {
  if (encoding == CommandEncoding::Bulk) return DeliveryForm::BulkTransfer;
  if (!has_token && frame_count == 1) return DeliveryForm::SingleExchange;
  return DeliveryForm::Burst;
}

// Takes the frames over and accepts them only if BEGIN, DATA and COMMIT agree on id and length and
// the DATA frames cover the whole body. Refusing here costs no radio time. A body length of 0 with
// just BEGIN and COMMIT passes, since there is no byte left to cover.
expected<TransferPlan, BleError> build_config_frame(std::vector<Bytes> frames) {
  auto refuse = [](std::string sentence) { return make_unexpected(BleError::invalid_packet(plan_error(std::move(sentence)))); };
  // This check must come first: front() and back() need a frame, and with a single frame BEGIN and
  // COMMIT would be the same one.
  if (frames.size() < 2) return refuse("a session needs at least a BEGIN and a COMMIT");
  auto begin = protocol::decode_transfer_begin(frames.front());
  if (!begin) return refuse("first frame is not a BEGIN: " + protocol::wire_error_form(begin.error()));
  auto commit = protocol::decode_transfer_commit(frames.back());
  if (!commit) return refuse("last frame is not a COMMIT: " + protocol::wire_error_form(commit.error()));
  if (commit->transfer_id != begin->transfer_id)
    return refuse(fmt::format("COMMIT carries transfer id {} but BEGIN carries {}", commit->transfer_id, begin->transfer_id));
  if (commit->body_length != begin->body_length)
    return refuse(fmt::format("COMMIT total_len {} disagrees with BEGIN total_len {}", commit->body_length,
                              begin->body_length));

  const std::uint16_t total = begin->body_length;
  TransferPlan plan;
  plan.total_len = total;
  plan.transfer_id = begin->transfer_id;
  plan.version = begin->parameter;
  plan.frames.reserve(frames.size());
  // One flag per body byte, so DATA frames may come in any order and may overlap as long as no
  // byte is left out.
  std::vector<bool> covered(total, false);
  plan.frames.push_back(PlannedFrame{std::move(frames.front()), FrameRole::Begin, 0, 0});
  // Runs over the inner frames only; the first and last were decoded above as BEGIN and COMMIT.
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    auto data = protocol::decode_transfer_data(frames[i]);
    if (!data) return refuse(fmt::format("frame {} is not a DATA frame: {}", i, protocol::wire_error_form(data.error())));
    if (data->transfer_id != begin->transfer_id)
      return refuse(fmt::format("frame {} carries transfer id {} but the session is {}", i, data->transfer_id,
                                begin->transfer_id));
    // The sum is taken in size_t so that it cannot wrap at 16 bits: offset 65,530 plus 10 bytes
    // stays 65,540 and is refused as past the end.
    const std::size_t end = std::size_t{data->offset} + data->chunk.size();
    if (end > total)
      return refuse(fmt::format("frame {} writes bytes {}..{}, past total_len {}", i, data->offset, end, total));
    std::fill(covered.begin() + data->offset, covered.begin() + static_cast<std::ptrdiff_t>(end), true);
    // Offset and length are read before the frame is moved into the plan, so nothing is taken from
    // the decoded view afterwards.
    const auto offset = data->offset;
    const auto length = static_cast<std::uint16_t>(data->chunk.size());
    plan.frames.push_back(PlannedFrame{std::move(frames[i]), FrameRole::Data, offset, length});
  }
  // With a length of 10 and chunks at 0 and 6 of four bytes each, bytes 4 and 5 stay false and the
  // sentence names byte 4, the first gap.
  if (auto gap = std::find(covered.begin(), covered.end(), false); gap != covered.end())
    return refuse(fmt::format("DATA frames leave body byte {} uncovered; COMMIT would be rejected", gap - covered.begin()));
  plan.frames.push_back(PlannedFrame{std::move(frames.back()), FrameRole::Commit, 0, 0});
  return plan;
}

namespace {

// What one pass ended with, short of success.
struct PassFailure {
  std::string text;
  // Ends the run at once, whatever passes are left; run_passes looks at it before it calls
  // after_failure.
  bool terminal = false;
  bool dropped = false;  // status 8: the controller no longer holds the transfer
};

// The state of one run and every decision that needs no I/O; the coroutine below only awaits.
class TransferRun {
 public:
  // Keeps references to the plan, settings and sink, so all three must outlive the run. begin_pass
  // also writes to the plan when it renumbers a session.
  TransferRun(TransferPlan& plan, const KyzTransferSettings& settings, const TransferProgressSink& sink)
      : plan_(plan),
        settings_(settings),
        sink_(sink),
        delivered_(plan.frames.size(), 0),
        backoff_(settings.initial_backoff, settings.max_backoff) {}

  // Picks the pass's frames (the missing ones after a short break, else all under a new id).
  std::vector<std::size_t> begin_pass(std::uint64_t now) {
    ++pass_;
    idle_.reset();
    // Time since the last frame that was written, or none before the first one. A clock reading
    // that is not later counts as 0 instead of wrapping around.
    if (last_delivery_) idle_ = now > *last_delivery_ ? now - *last_delivery_ : 0;
    std::vector<std::size_t> frames;
    // A resume needs BEGIN written, something still missing and a silence shorter than the hold
    // window. After a COMMIT was written nothing is missing, so the next pass is a full one even
    // without force_full_.
    const bool resume = !force_full_ && delivered_.front() != 0 && !all_delivered() && idle_ &&
                        *idle_ < whole_ms(settings_.hold_window);
    if (resume) {
      // Frames go out in index order and a pass stops at its first failure, so the written ones
      // form a prefix. If frames 0 to 3 of 6 were written, this picks 4 and 5, and the pass still
      // ends with the COMMIT.
      for (std::size_t i = 0; i < delivered_.size(); ++i) {
        if (delivered_[i] == 0) frames.push_back(i);
      }
      pass_plan_ = ResumePlan{ResumePlan::Kind::Resume, delivered_bytes()};
    } else {
      // The first pass keeps the id the frames were encoded with. A later full pass takes another
      // one, so that an ACK still arriving for the abandoned session can be told from an answer to
      // this one.
      if (pass_ > 1) {
        plan_.transfer_id = static_cast<std::uint8_t>(plan_.transfer_id + 1);
        // Byte 1 holds the transfer id in all three kinds of frame. They must change together, or
        // the agreement that build_config_frame checked would be lost.
        for (auto& frame : plan_.frames) frame.bytes[1] = plan_.transfer_id;
      }
      std::fill(delivered_.begin(), delivered_.end(), 0);
      frames.resize(delivered_.size());
      std::iota(frames.begin(), frames.end(), std::size_t{0});
      // Cleared only here, once the full pass has been set up, so a request to start over lasts
      // through the recovery between the passes.
      force_full_ = false;
      pass_plan_ = ResumePlan{};
    }
    emit(progress::PassStarted{pass_plan_, frames.size(), pass_, settings_.max_passes, plan_.transfer_id});
    return frames;
  }

  // Called once the write has succeeded, which says nothing yet about the controller accepting the
  // frame. The time noted here is the start of the silence that the hold window is measured
  // against.
  void frame_delivered(std::size_t index, std::uint64_t now) {
    delivered_[index] = 1;
    last_delivery_ = now;
    ++frames_written_;
    emit(progress::FrameSent{index, delivered_.size(), plan_.frames[index].bytes.size(), delivered_bytes(),
                             plan_.total_len});
  }

  PassFailure write_failed(std::size_t index, const BleError& error, std::uint64_t elapsed_ms) {
    std::string reason = error.to_string();
    emit(progress::WriteFailed{index, delivered_.size(), reason, elapsed_ms, delivered_bytes(), plan_.total_len});
    // The frame stays unmarked, so a resumed pass would send it again. A write that took as long
    // as stale_write rules out resuming and asks for a reconnect and a full pass instead.
    if (elapsed_ms >= whole_ms(settings_.stale_write)) force_full_ = true;
    return PassFailure{std::move(reason)};
  }

  void committed() {
    // Keeps the earliest pass and is not moved by later ones, because applied_by_earlier_pass has
    // to know whether a COMMIT went out before the current pass.
    if (!first_commit_pass_) first_commit_pass_ = pass_;
    emit(progress::Committed{plan_.transfer_id});
  }

  // An ACK that came while the frames were still going out; none when the pass goes on or
  // when applied() says the transfer is done.
  std::optional<PassFailure> early_ack(const TransferAck& ack) {
    // An answer to another id says nothing about this session, so the pass goes on. final_ack
    // treats the same mismatch as a failure, because by then no frame is left to send.
    if (ack.transfer_id != plan_.transfer_id) {
      log::debug(config_push_target, "ignoring an ACK from an abandoned session",
                 {{"ack_id", ack.transfer_id}, {"session", plan_.transfer_id}});
      return std::nullopt;
    }
    // Returning none here would read as "go on", so recovered() sets the flag that run_passes
    // checks through applied() right after this call.
    if (applied_by_earlier_pass(ack)) {
      recovered(ack);
      return std::nullopt;
    }
    const std::string text = transfer_status_text(ack.status, ack.detail);
    if (is_terminal(ack)) return PassFailure{"controller rejected the transfer mid-session: " + text, true};
    return PassFailure{text, false, ack.status == 8};
  }

  // The answer to the pass's last frame: none on success.
  std::optional<PassFailure> final_ack(const expected<TransferAck, BleError>& answer) {
    if (!answer) {
      // Without an answer nobody knows whether the body was applied. All frames are out, so there
      // is nothing to resume, and the next pass starts over on a fresh connection.
      force_full_ = true;
      return PassFailure{answer.error().to_string()};
    }
    const TransferAck& ack = *answer;
    if (ack.transfer_id != plan_.transfer_id) {
      force_full_ = true;
      return PassFailure{fmt::format("the controller answered for transfer {} while this session is {}", ack.transfer_id,
                                     plan_.transfer_id)};
    }
    if (ack.status == 0) return std::nullopt;
    // This must be tested before is_terminal: status 2 is terminal, so a body that an earlier pass
    // delivered would otherwise be reported as rejected.
    if (applied_by_earlier_pass(ack)) {
      recovered(ack);
      return std::nullopt;
    }
    const std::string text = transfer_status_text(ack.status, ack.detail);
    if (is_terminal(ack))
      return PassFailure{
          "controller rejected the transfer: " + text +
              ". The body reached it intact, so retrying changes nothing \u2014 fix the payload.",
          true};
    return PassFailure{text, false, ack.status == 8};
  }

  // Records a retryable failure; the give-up sentence once the passes are spent.
  std::optional<std::string> after_failure(const PassFailure& failure) {
    // delivered_ is still untouched here, so the record shows how much of the body had been
    // written. The full pass forced below clears it.
    if (failure.dropped) {
      emit(progress::DeviceDroppedTransfer{idle_.value_or(0), delivered_bytes(), plan_.total_len});
      force_full_ = true;
    }
    // With max_passes 3, failures of passes 1 and 2 return none and the third builds the sentence.
    // A setting of 0 still allows one pass, because the check comes after it.
    if (pass_ < settings_.max_passes) return std::nullopt;
    const auto frames = static_cast<std::size_t>(std::count(delivered_.begin(), delivered_.end(), 1));
    return fmt::format(
        "config transfer {} gave up after {} passes: {}. {}/{} frames ({}/{} body bytes) reached the controller. It "
        "discards a partial body after {} ms of silence, so a fresh attempt restarts from BEGIN and costs all {} frames.",
        plan_.transfer_id, pass_, failure.text, frames, delivered_.size(), delivered_bytes(), plan_.total_len,
        controller_hold_ms, delivered_.size());
  }

  // To be called only after after_failure returned none: then pass_ is below max_passes and the
  // subtraction cannot wrap. The choice is advice for the wait between passes; begin_pass tests
  // the hold window again, since a slow reconnect may use it up.
  progress::Recovering recovery(std::uint64_t now) {
    progress::Recovering next;
    next.remaining_passes = settings_.max_passes - pass_;
    if (force_full_) {
      next.action = RecoveryAction::Reconnect;
    } else if (delivered_.front() != 0 && !all_delivered() && last_delivery_ &&
               (now > *last_delivery_ ? now - *last_delivery_ : 0) < whole_ms(settings_.hold_window)) {
      next.action = RecoveryAction::ResumeNow;
    } else {
      next.action = RecoveryAction::Backoff;
    }
    // A resume is not delayed, because the controller's hold on the partial body is running out
    // meanwhile.
    if (next.action != RecoveryAction::ResumeNow) next.delay = backoff_.current;
    emit(next);
    return next;
  }

  void backed_off() { proto::next_backoff(backoff_); }

  bool applied() const { return recovered_; }

  TransferOutcome outcome(const TransferAck& ack) const {
    return TransferOutcome{plan_.transfer_id, pass_, frames_written_, pass_plan_, ack, recovered_};
  }

 private:
  void emit(TransferProgress record) const {
    if (sink_) sink_(record);
  }
  bool all_delivered() const {
    return std::all_of(delivered_.begin(), delivered_.end(), [](std::uint8_t d) { return d != 0; });
  }
  // Counts DATA chunks only, so BEGIN and COMMIT add nothing and the sum can be set against
  // total_len.
  std::uint32_t delivered_bytes() const {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < delivered_.size(); ++i) {
      if (delivered_[i] != 0 && plan_.frames[i].role == FrameRole::Data) sum += plan_.frames[i].chunk_len;
    }
    return sum;
  }
  // "Not newer" for the very version asked for, after an earlier pass wrote its COMMIT and no
  // ACK of it came: that body was applied. Without such a COMMIT the version came from elsewhere.
  bool applied_by_earlier_pass(const TransferAck& ack) const {
    return ack.status == 2 && first_commit_pass_ && *first_commit_pass_ < pass_ && plan_.version != 0 &&
           ack.value == plan_.version;
  }
  void recovered(const TransferAck& ack) {
    log::info(config_push_target, "config transfer was applied by an earlier pass whose ACK was lost",
              {{"version", ack.value}, {"pass", pass_}});
    recovered_ = true;
  }

  TransferPlan& plan_;
  const KyzTransferSettings& settings_;
  const TransferProgressSink& sink_;
  // One byte per planned frame, in plan order: 1 once written, 0 while missing. A full pass sets
  // all of them back to 0.
  std::vector<std::uint8_t> delivered_;
  std::optional<std::uint64_t> last_delivery_;
  std::optional<std::uint64_t> idle_;
  std::uint64_t frames_written_ = 0;
  proto::RetryBackoff backoff_;
  bool force_full_ = false;
  bool recovered_ = false;
  std::uint32_t pass_ = 0;
  std::optional<std::uint32_t> first_commit_pass_;
  ResumePlan pass_plan_;
};

void log_reconnect_failure(const std::string& error) {
  log::warn(config_push_target, "config transfer reconnect failed; retrying the pass anyway", {{"error", error}});
}

void log_link_restored(bool ok, const std::string& error) {
  if (ok) {
    log::info(config_push_target, "config transfer link was down; reconnected to resume the held body");
  } else {
    log::warn(config_push_target, "config transfer link was down and did not come back; trying the pass anyway",
              {{"error", error}});
  }
}

// Each turn of the loop is one pass: send, wait for the answer, then recover. It ends on success,
// on a terminal refusal or when after_failure gives up, so a link that stays down costs passes
// rather than looping forever.
asio::awaitable<expected<TransferOutcome, BleError>> run_passes(TransferPlan& plan, ConfigTransferLink& link,
                                                                const KyzTransferSettings& settings,
                                                                const TransferProgressSink& sink) {
  TransferRun run(plan, settings, sink);
  for (;;) {
    const auto frames = run.begin_pass(link.now_ms());
    std::optional<PassFailure> failure;
    bool commit_sent = false;
    for (std::size_t k = 0; k < frames.size() && !failure && !commit_sent; ++k) {
      const std::size_t index = frames[k];
      if (k > 0) co_await link.sleep(settings.frame_gap);
      // Taken after the frame gap, so the elapsed time given to write_failed covers the write
      // alone and the pause cannot make it look stale.
      const std::uint64_t t0 = link.now_ms();
      // Sends a copy, because a later pass may need the planned frame again.
      Bytes bytes = plan.frames[index].bytes;
      auto written = co_await link.write_frame(std::move(bytes));
      if (!written) {
        const std::uint64_t now = link.now_ms();
        failure = run.write_failed(index, written.error(), now > t0 ? now - t0 : 0);
        break;
      }
      run.frame_delivered(index, link.now_ms());
      // Leaves before the poll below, so that the answer to the COMMIT goes to wait_ack and
      // final_ack, where status 0 counts as success.
      if (plan.frames[index].role == FrameRole::Commit) {
        run.committed();
        commit_sent = true;
        break;
      }
      // A refusal in the middle of the pass stops it here instead of after the remaining frames
      // have been sent for nothing.
      if (auto ack = co_await link.poll_ack_now()) {
        failure = run.early_ack(*ack);
        if (run.applied()) co_return run.outcome(*ack);
      }
    }
    if (!failure) {
      auto answer = co_await link.wait_ack(settings.ack_timeout);
      failure = run.final_ack(answer);
      if (!failure) co_return run.outcome(*answer);
    }
    // Must come before after_failure, which would count a terminal refusal as one more retryable
    // pass.
    if (failure->terminal) co_return make_unexpected(BleError::ble(failure->text));
    if (auto give_up = run.after_failure(*failure)) co_return make_unexpected(BleError::ble(std::move(*give_up)));

    const auto next = run.recovery(link.now_ms());
    if (next.action == RecoveryAction::Reconnect) {
      // A failed reconnect is only logged. The next pass then meets the broken link in its own
      // writes and is counted like any other.
      auto reconnected = co_await link.reconnect();
      if (!reconnected) log_reconnect_failure(reconnected.error());
    } else if (link.link_down()) {
      // The controller keeps the partial body across links; only the link has to come back.
      auto reconnected = co_await link.reconnect();
      log_link_restored(reconnected.has_value(), reconnected ? std::string() : reconnected.error());
    }
    // The backoff grows only after a wait that really took place, so passes that resume at once do
    // not lengthen later delays.
    if (next.delay > std::chrono::nanoseconds::zero()) {
      co_await link.sleep(next.delay);
      run.backed_off();
    }
  }
}

}  // namespace

// Plan, settings and sink are taken by value: they live in this coroutine's frame while run_passes
// works on references to them. The link belongs to the caller and must outlive the await. It is
// closed after success and failure alike, but not when open() failed.
asio::awaitable<expected<TransferOutcome, BleError>> run_config_transfer(TransferPlan plan, ConfigTransferLink& link,
                                                                         KyzTransferSettings settings,
                                                                         TransferProgressSink progress) {
  auto opened = co_await link.open();
  if (!opened) co_return make_unexpected(BleError::ble(std::move(opened.error())));
  auto result = co_await run_passes(plan, link, settings, progress);
  co_await link.close();
  co_return result;
}

asio::awaitable<NextAck> next_transfer_ack(NotificationStream& stream, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so notifications of other characteristics and undecodable ones,
  // which are skipped, do not start the timeout anew.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // At least 1 ms is always asked for, so a late call never passes a zero or negative wait to
    // the stream.
    const auto left = std::max<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::milliseconds(1));
    auto notification = co_await stream.next(left);
    if (!notification) {
      NextAck none;
      none.kind = stream.ended() ? NextAck::Kind::StreamEnded : NextAck::Kind::TimedOut;
      co_return none;
    }
    if (notification->characteristic != controller::config_transfer) continue;
    auto ack = protocol::decode_transfer_ack(notification->value);
    if (!ack) continue;
    NextAck got;
    got.kind = NextAck::Kind::Ack;
    got.ack = *ack;
    co_return got;
  }
}

namespace {

class BleConfigTransferLink final : public ConfigTransferLink {
 public:
  BleConfigTransferLink(PeripheralHandle peripheral, std::uint32_t connect_attempts)
      : link_{std::move(peripheral), connect_attempts, nullptr, {}}, start_(std::chrono::steady_clock::now()) {}

  asio::awaitable<expected<void, std::string>> open() override {
    auto characteristic = find_characteristic(link_.peripheral, controller::service, controller::config_transfer);
    if (!characteristic) co_return make_unexpected(std::string("Controller config-transfer characteristic not found"));
    link_.config_transfer = *characteristic;
    // The stream is opened before the subscription, so it is already there when the first
    // notification comes.
    auto stream = co_await notification_stream(link_.peripheral);
    if (!stream) co_return make_unexpected("notification stream failed: " + stream.error().text());
    link_.notifications = std::move(*stream);
    auto subscribed = co_await subscribe(link_.peripheral, link_.config_transfer);
    if (!subscribed) co_return make_unexpected("subscribe to config-transfer failed: " + subscribed.error().text());
    co_return expected<void, std::string>{};
  }

  asio::awaitable<expected<void, BleError>> write_frame(Bytes frame) override {
    return write_transfer_chunk(link_, std::move(frame));
  }

  // Dereferences the stream, so open() must have succeeded first. It is a short wait of about 1 ms
  // rather than a pure check, and a timeout and an ended stream both give none.
  asio::awaitable<std::optional<TransferAck>> poll_ack_now() override {
    auto next = co_await next_transfer_ack(*link_.notifications, std::chrono::milliseconds(1));
    if (next.kind != NextAck::Kind::Ack) co_return std::nullopt;
    co_return next.ack;
  }

  asio::awaitable<expected<TransferAck, BleError>> wait_ack(std::chrono::nanoseconds timeout) override {
    auto next = co_await next_transfer_ack(*link_.notifications, timeout);
    if (next.kind != NextAck::Kind::Ack) {
      // The text shows whole seconds, so a timeout of 2,500 ms reads "2s"; the wait itself uses
      // the full value.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      co_return make_unexpected(BleError::ble(fmt::format("no config-transfer ACK within {}s", seconds)));
    }
    co_return next.ack;
  }

  asio::awaitable<expected<void, std::string>> reconnect() override {
    auto done = co_await connect_and_subscribe(link_);
    if (!done) co_return make_unexpected(done.error().to_string());
    co_return expected<void, std::string>{};
  }

  bool link_down() const override { return link_.notifications == nullptr || link_.notifications->ended(); }

  asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Milliseconds since this link was made, from the steady clock. Only differences mean anything,
  // and a change of the wall clock does not disturb the hold window.
  std::uint64_t now_ms() const override { return whole_ms(std::chrono::steady_clock::now() - start_); }

  asio::awaitable<void> close() override { co_await unsubscribe(link_.peripheral, link_.config_transfer); }

 private:
  BleTransferLink link_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::unique_ptr<ConfigTransferLink> ble_config_transfer_link(PeripheralHandle peripheral,
                                                             std::uint32_t connect_attempts) {
  return std::make_unique<BleConfigTransferLink>(std::move(peripheral), connect_attempts);
}

// A recovered outcome holds an ACK of status 2, so wording its own status would print a refusal
// for a body that was applied.
DeliveryReport transfer_delivery_report(const TransferOutcome& outcome) {
  // The engine succeeds only on an applied body, so the text is that of status 0.
  return DeliveryReport{"transfer", transfer_status_text(0, outcome.ack.detail), true, outcome.frames_written,
                        outcome.ack.value};
}

// Checks the session before the link is touched, so badly encoded frames fail without opening it.
// `command` serves only to name the command in error texts; the link must outlive the await.
asio::awaitable<expected<DeliveryReport, std::string>> deliver_bulk_transfer(std::string command,
                                                                            std::vector<Bytes> frames,
                                                                            ConfigTransferLink& link,
                                                                            KyzTransferSettings settings,
                                                                            TransferProgressSink progress) {
  auto plan = build_config_frame(std::move(frames));
  if (!plan) co_return make_unexpected(fmt::format("'{}' encodes an invalid session: {}", command, plan.error().to_string()));
  auto outcome = co_await run_config_transfer(std::move(*plan), link, settings, std::move(progress));
  if (!outcome)
    co_return make_unexpected(fmt::format("'{}' over Bluetooth failed: {}", command, outcome.error().to_string()));
  co_return transfer_delivery_report(*outcome);
}

}  // namespace vellmor::ble
