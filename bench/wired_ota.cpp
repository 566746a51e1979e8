// What a wired controller firmware update costs on the line: a full-bank image (1,572,864 bytes)
// sent by run_wired_ota at the default chunk size to the controller simulator over a
// pseudo-terminal, with a relay between the two that counts every byte and every frame each way.
// The simulator's record of the requests names each relayed frame's opcode, so the transfer
// (BEGIN, the image chunks, END and their answers) is told apart from the session set-up.
//
// Beside it, the least the frame format allows for the same transfer: every request and answer
// at its sealed size (20-byte header, 16-byte tag) with the smallest stuffing (one COBS code
// byte) and its delimiter, first at the same chunk size, then at the largest chunk a 1024-byte
// payload takes. The payload sizes come from the protocol's own encoders.
//   bench_wired_ota [chunk size, default 512]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vellmor/core/device_kind.hpp"
#include "vellmor/fixtures/keyring_session.hpp"
#include "vellmor/keyring/keyring.hpp"
#include "vellmor/proto/wired_frame.hpp"
#include "vellmor/protocol/wired_ota.hpp"
#include "vellmor/wired_session/ota.hpp"
#include "wired_controller_sim.hpp"

namespace {

using namespace std::chrono_literals;
namespace ws = vellmor::wired_session;
namespace protocol = vellmor::protocol;
namespace proto = vellmor::proto;

constexpr const char* kLinkKeyHex = "00112233445566778899aabbccddeeff";
constexpr std::uint32_t kSerial = 0xF1ABCDEF;
constexpr const char* kDeviceId = "VELLMOR-KYZ-CDEF";
// A control answer is operation and status; a data answer adds the kind byte and a u32 count.
constexpr std::size_t kControlAnswerLength = 2;
constexpr std::size_t kDataAnswerLength = 6;

// Bytes of one direction, cut into frames at each 0x00 delimiter.
struct Direction {
  std::vector<std::size_t> frames;
  std::size_t partial = 0;
  void take(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ++partial;
      if (bytes[i] == 0) {
        frames.push_back(partial);
        partial = 0;
      }
    }
  }
};

// Copies between the pseudo-terminal the program opens and the one the simulator holds.
class CountingRelay {
 public:
  explicit CountingRelay(const std::string& controller_port) {
    host_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (host_ < 0 || ::grantpt(host_) != 0 || ::unlockpt(host_) != 0 || ::ptsname_r(host_, name, sizeof name) != 0)
      return;
    port_ = name;
    controller_ = ::open(controller_port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (controller_ < 0 || ::tcgetattr(controller_, &raw) != 0) return;
    ::cfmakeraw(&raw);
    if (::tcsetattr(controller_, TCSANOW, &raw) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~CountingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (controller_ >= 0) ::close(controller_);
    if (host_ >= 0) ::close(host_);
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  bool ready() const { return thread_.joinable(); }
  const std::string& port_path() const { return port_; }
  // Read once the relay has stopped.
  Direction to_controller;
  Direction to_host;
  // The line changed hands: an answer's bytes followed a request's.
  std::size_t turn_arounds = 0;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::uint8_t buffer[4096];
    while (!stop_) {
      pollfd fds[2] = {{host_, POLLIN, 0}, {controller_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      // The program's side hangs up between its sessions: wait for the next opening.
      if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) std::this_thread::sleep_for(2ms);
      if (fds[0].revents & POLLIN) {
        const auto n = ::read(host_, buffer, sizeof buffer);
        if (n > 0) {
          to_controller.take(buffer, static_cast<std::size_t>(n));
          host_spoke_ = true;
          write_all(controller_, buffer, static_cast<std::size_t>(n));
        }
      }
      if (fds[1].revents & POLLIN) {
        const auto n = ::read(controller_, buffer, sizeof buffer);
        if (n > 0) {
          to_host.take(buffer, static_cast<std::size_t>(n));
          if (host_spoke_) ++turn_arounds;
          host_spoke_ = false;
          write_all(host_, buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  static void write_all(int fd, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
      const auto wrote = ::write(fd, bytes, n);
      if (wrote < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      bytes += wrote;
      n -= static_cast<std::size_t>(wrote);
    }
  }

  int host_ = -1;
  int controller_ = -1;
  std::string port_;
  bool host_spoke_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

struct Tally {
  std::size_t requests = 0;
  std::size_t turn_arounds = 0;
  std::size_t to_controller = 0;
  std::size_t to_host = 0;
  std::size_t wire() const { return to_controller + to_host; }
};

// Smallest stuffing: one COBS code byte, then the delimiter.
constexpr std::size_t least_frame(std::size_t payload) { return proto::kWiredMinSealedSize + payload + 2; }

// The transfer's least on the line at one chunk size; payload lengths from the encoders.
Tally least_transfer(const std::vector<std::uint8_t>& image, std::uint32_t chunk) {
  std::vector<std::uint8_t> out(proto::kWiredMaxPayload);
  Tally least;
  const auto add = [&least](std::size_t request, std::size_t answer) {
    ++least.requests;
    ++least.turn_arounds;
    least.to_controller += least_frame(request);
    least.to_host += least_frame(answer);
  };
  const protocol::WiredOtaBegin begin{protocol::kWiredOtaBankDesktop, 1, static_cast<std::uint32_t>(image.size())};
  add(protocol::encode_wired_ota_request(begin, out).value(), kControlAnswerLength);
  for (std::size_t offset = 0; offset < image.size(); offset += chunk) {
    const auto length = std::min<std::size_t>(chunk, image.size() - offset);
    add(protocol::encode_wired_ota_chunk(static_cast<std::uint32_t>(offset),
                                         proto::Bytes(image.data() + offset, length), out)
            .value(),
        kDataAnswerLength);
  }
  const auto end = protocol::make_wired_ota_end(image, {});
  add(protocol::encode_wired_ota_request(end, out).value(), kControlAnswerLength);
  return least;
}

void print_row(const char* name, const Tally& t, std::size_t image_bytes) {
  fmt::print("{:<34} {:>9} {:>13} {:>14} {:>14} {:>10.4f}\n", name, t.requests, t.turn_arounds, t.to_controller,
             t.to_host, static_cast<double>(t.wire()) / static_cast<double>(image_bytes));
}

int run(std::uint32_t chunk) {
  auto keyring = vellmor::fixtures::KeyringSession::start();
  if (!keyring) return std::fprintf(stderr, "keyring: %s\n", keyring.error().c_str()), 1;
  std::vector<std::uint8_t> link;
  for (std::size_t i = 0; i < 32; i += 2)
    link.push_back(static_cast<std::uint8_t>(std::stoul(std::string(kLinkKeyHex + i, 2), nullptr, 16)));
  auto entry = vellmor::keyring::Entry::open(std::string(ws::link_key_service),
                                             "KYZ-" + vellmor::core::controller_serial_text(kSerial));
  if (!entry || !entry->store_secret(link)) return std::fprintf(stderr, "cannot store the link key\n"), 1;

  ws::testing::WiredControllerSim sim(kLinkKeyHex);
  if (!sim.ready()) return std::fprintf(stderr, "the controller simulator did not start\n"), 1;
  CountingRelay relay(sim.port_path());
  if (!relay.ready()) return std::fprintf(stderr, "the relay did not start\n"), 1;

  std::vector<std::uint8_t> image(protocol::kWiredOtaMaxImageSize);
  std::mt19937 rng(20261218);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  const std::uint8_t magic[] = {0xEB, 0x17, 0xA6, 0x03};
  std::copy(std::begin(magic), std::end(magic), image.begin());
  std::vector<std::uint8_t> signature(protocol::kWiredOtaSignatureLength, 0x5A);

  ws::SessionSlot slot;
  ws::SessionSettings settings{2s, {}, {relay.port_path()}};
  const ws::UsbRs485Target target{relay.port_path(), kDeviceId, kSerial, ws::supported_baud_rate};
  const ws::WiredOtaImage in{image, signature, 1, chunk};
  const auto started = std::chrono::steady_clock::now();
  auto done = ws::run_wired_ota(slot, target, in, settings, ws::WiredOtaTimings{}, {});
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The last answer has been read by the program, so every byte has passed the relay.
  relay.stop();
  if (!done) return std::fprintf(stderr, "the update failed: %s\n", done.error().to_string().c_str()), 1;

  const auto held = sim.command({{"cmd", "ota"}})["ota"];
  if (!held.is_object() || !held["staged"].get<bool>() || held["received"].get<std::size_t>() != image.size())
    return std::fprintf(stderr, "the controller did not stage the whole image: %s\n", held.dump().c_str()), 1;
  const auto requests = sim.frames();
  const auto& up = relay.to_controller.frames;
  const auto& down = relay.to_host.frames;
  if (requests.size() != up.size() || down.size() != up.size())
    return std::fprintf(stderr, "frames do not pair: %zu requests recorded, %zu relayed, %zu answers\n",
                        requests.size(), up.size(), down.size()),
           1;

  // Every request got its one answer (checked above), so the transfer's turn-arounds are its
  // requests; the whole run's are what the relay saw.
  Tally whole{up.size(), relay.turn_arounds};
  Tally transfer;
  for (std::size_t i = 0; i < up.size(); ++i) {
    whole.to_controller += up[i];
    whole.to_host += down[i];
    const int op = requests[i]["op"].get<int>();
    if (op != protocol::kWiredOtaControlOpcode && op != protocol::kWiredOtaDataOpcode) continue;
    ++transfer.requests;
    transfer.to_controller += up[i];
    transfer.to_host += down[i];
  }
  transfer.turn_arounds = transfer.requests;
  if (whole.turn_arounds != whole.requests)
    return std::fprintf(stderr, "the line changed hands %zu times for %zu requests\n", whole.turn_arounds,
                        whole.requests),
           1;
  const auto least_here = least_transfer(image, chunk);
  const auto least_format = least_transfer(image, ws::wired_ota_max_chunk);

  fmt::print("wired firmware update, {} bytes at chunk {} over a pseudo-terminal ({:.1f} s)\n", image.size(), chunk,
             took);
  fmt::print("{:<34} {:>9} {:>13} {:>14} {:>14} {:>10}\n", "", "requests", "turn-arounds", "to controller",
             "to host", "B/image B");
  print_row("measured, whole run", whole, image.size());
  print_row("measured, transfer", transfer, image.size());
  print_row(fmt::format("least at chunk {}", chunk).c_str(), least_here, image.size());
  print_row(fmt::format("least of the format (chunk {})", ws::wired_ota_max_chunk).c_str(), least_format,
            image.size());
  const auto ratio = [](std::size_t a, std::size_t b) { return static_cast<double>(a) / static_cast<double>(b); };
  fmt::print("transfer / least at chunk {}: bytes {:.4f}, turn-arounds {:.4f}\n", chunk,
             ratio(transfer.wire(), least_here.wire()), ratio(transfer.turn_arounds, least_here.turn_arounds));
  fmt::print("transfer / least of the format: bytes {:.4f}, turn-arounds {:.4f}\n",
             ratio(transfer.wire(), least_format.wire()), ratio(transfer.turn_arounds, least_format.turn_arounds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t chunk = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : ws::wired_ota_default_chunk;
  if (chunk == 0 || chunk > ws::wired_ota_max_chunk) {
    std::fprintf(stderr, "chunk size must be 1..%u\n", ws::wired_ota_max_chunk);
    return 2;
  }
  return run(chunk);
}
