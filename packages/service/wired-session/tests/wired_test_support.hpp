/*
 * Sets up what a wired session test needs: a private keyring with the link key in it and a
 * simulated controller that was bound with the same key. SetUp starts the keyring before anything
 * is stored, and the store helper writes through a separate Python process, so the code under test
 * reads a secret it did not write. Tests then connect with target() and settings.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "vellmor/core/device_kind.hpp"
#include "vellmor/fixtures/keyring_session.hpp"
#include "vellmor/wired_session/session.hpp"
#include "wired_controller_sim.hpp"

namespace vellmor::wired_session::testing {

using namespace std::chrono_literals;

// 16 bytes in hex. The simulator and the keyring both get this value, since the two ends must
// agree.
inline const std::string kLinkKeyHex = "00112233445566778899aabbccddeeff";
inline constexpr std::uint32_t kSerial = 0xF1ABCDEF;
// Ends in the last four hex digits of kSerial.
inline const std::string kDeviceId = "VELLMOR-KYZ-CDEF";

// Writes a secret as another keyring client would (python3-secretstorage).
inline void store_with_peer(const std::string& service, const std::string& account, const std::string& hex) {
  // The values stand in single quotes for the shell, so they must not contain one.
  const auto line = fmt::format("/usr/bin/python3 {} store '{}' '{}' '{}'", VELLMOR_SECRETSTORAGE_PEER, service,
                                account, hex.empty() ? std::string() : hex);
  // A failure here returns from this helper only; the calling test runs on.
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// What the keyring holds for a service and account, as that client reads it: "0" or "1 HEX".
inline std::string read_with_peer(std::string_view service, std::string_view account) {
  const auto line = fmt::format("/usr/bin/python3 {} read '{}' '{}'", VELLMOR_SECRETSTORAGE_PEER, service, account);
  // pclose runs on leaving the function. If popen fails the pipe is null and the result is empty.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// 0xF1000042 gives "KYZ-F1000042".
inline std::string link_account(std::uint32_t serial) { return "KYZ-" + core::controller_serial_text(serial); }

// A private keyring holding the controller's link key, and the controller on a pseudo-terminal.
class WiredFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fixtures::KeyringSession::start();
    ASSERT_TRUE(started) << started.error();
    keyring_session = std::move(*started);
    start_controller();
    store_with_peer(std::string(link_key_service), link_account(kSerial), kLinkKeyHex);
  }
  void start_controller() {
    sim = std::make_unique<WiredControllerSim>(kLinkKeyHex);
    ASSERT_TRUE(sim->ready());
    // The pseudo-terminal's path differs between runs, so it is listed here once it is known.
    settings.extra_ports = {sim->port_path()};
  }
  UsbRs485Target target() const { return {sim->port_path(), kDeviceId, kSerial, 115200}; }

  std::unique_ptr<fixtures::KeyringSession> keyring_session;
  std::unique_ptr<WiredControllerSim> sim;
  SessionSettings settings{300ms, {std::chrono::seconds(20)}, {}};
};

}  // namespace vellmor::wired_session::testing
