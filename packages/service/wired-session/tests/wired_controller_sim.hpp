#pragma once

// The controller simulator (sim/wired_controller.py) on the master side of a pseudo-terminal
// that this harness opens; the program under test opens the slave, port_path(). Control lines
// go in on its standard input, one JSON answer comes back per line (the controller link's
// peer process).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.hpp"

namespace vellmor::wired_session::testing {

class WiredControllerSim {
 public:
  // `link_key_hex`: the 32 hex digits the controller was bound with.
  explicit WiredControllerSim(const std::string& link_key_hex) {
    // Without O_CLOEXEC: the simulator inherits the master under the same number.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return;
    path_ = name;
    peer_ = std::make_unique<controller_link::testing::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", VELLMOR_WIRED_CONTROLLER_SIM, std::to_string(master), link_key_hex});
    ::close(master);
    ready_ = peer_->running() && peer_->read_line().has_value();
  }

  bool ready() const { return ready_; }
  const std::string& port_path() const { return path_; }

  // Sends one control object and returns the simulator's answer (null when none came).
  nlohmann::json command(const nlohmann::json& line) {
    auto answer = peer_->command(line.dump());
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
  }
  void set(nlohmann::json settings) {
    settings["cmd"] = "set";
    command(settings);
  }
  void next(nlohmann::json action) {
    action["cmd"] = "next";
    command(action);
  }
  // Every request the controller received, oldest first.
  std::vector<nlohmann::json> frames() {
    auto answer = command({{"cmd", "frames"}});
    if (!answer.is_object() || !answer.contains("frames")) return {};
    return answer["frames"].get<std::vector<nlohmann::json>>();
  }
  std::vector<int> ops() {
    std::vector<int> out;
    for (const auto& f : frames()) out.push_back(f["op"].get<int>());
    return out;
  }

 private:
  std::string path_;
  std::unique_ptr<controller_link::testing::PeerProcess> peer_;
  bool ready_ = false;
};

}  // namespace vellmor::wired_session::testing
