#pragma once

// A real OpenSSH server for tests: sshd in a network namespace of the test's own, reached from a
// second namespace (which this process enters) over a veth pair, with a throw-away account
// whose home is a temporary folder and a client key made by ssh-keygen. The remote session's
// PATH and environment come from the account's ~/.ssh/environment, so a test puts stand-ins
// (uname, docker) first on it. Needs root, ip(8), useradd(8) and Debian's openssh-server.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vellmor/edge_remote/remote_target.hpp"
#include "vellmor/fixtures/await_now.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::edge_remote::testing {

using fixtures::await_now;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, mode);
}

// The permission bits, 0 for a path that is not there.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0u;
}

// The command's status; its output goes to the test's log.
inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class SshHost {
 public:
  static constexpr const char* server_address = "10.231.7.2";
  static constexpr const char* client_address = "10.231.7.1";

  // Why this machine cannot run one (to skip with); empty when it can.
  static std::string missing() {
    if (::geteuid() != 0) return "needs root for namespaces and a throw-away account";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/sbin/useradd"}) {
      if (::access(tool, X_OK) != 0) return fmt::format("{} is missing", tool);
    }
    if (shell("ip -V >/dev/null 2>&1") != 0) return "ip(8) is missing";
    return {};
  }

  SshHost() : dir_("vellmor-sshd") {
    const auto pid = static_cast<long>(::getpid());
    user_ = fmt::format("vt{}", pid);
    server_ns_ = fmt::format("vellmor-ssh-s{}", pid);
    client_ns_ = fmt::format("vellmor-ssh-c{}", pid);
    home_ = dir_.path() / "home";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(home_ / ".ssh");
    std::filesystem::create_directories(dir_.path() / "client");
    std::filesystem::create_directories(dir_.path() / "sshd");
    check(shell(fmt::format("useradd -M -d '{}' -s /bin/sh -p '*' '{}'", home_.string(), user_)) == 0, "useradd");
    undo_.user = user_;
    check(shell(fmt::format("ip netns add {0} && ip netns add {1} && "
                            "ip link add vs{2} netns {0} type veth peer name vc{2} netns {1} && "
                            "ip -n {0} addr add {3}/30 dev vs{2} && ip -n {1} addr add {4}/30 dev vc{2} && "
                            "ip -n {0} link set vs{2} up && ip -n {1} link set vc{2} up && "
                            "ip -n {0} link set lo up && ip -n {1} link set lo up",
                            server_ns_, client_ns_, pid, server_address, client_address)) == 0,
          "network namespaces");
    undo_.namespaces = {server_ns_, client_ns_};
    enter_client_namespace();
    check(shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -C test -f '{}'", client_key().string())) == 0, "client key");
    std::filesystem::copy_file(client_key().string() + ".pub", home_ / ".ssh" / "authorized_keys");
    set_remote_path({});
    check(shell(fmt::format("chown -R '{0}' '{1}'", user_, home_.string())) == 0, "chown");
    write_text(dir_.path() / "sshd" / "sshd_config",
               fmt::format("ListenAddress {0}\nPort 22\nHostKey {1}/sshd/host_key\nPidFile {1}/sshd/sshd.pid\n"
                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                           "PermitRootLogin no\nAllowUsers {2}\nPermitUserEnvironment yes\n"
                           "Subsystem sftp internal-sftp\nLogLevel VERBOSE\n",
                           server_address, dir_.path().string(), user_),
               std::filesystem::perms(0600));
    start_sshd(true);
  }

  ~SshHost() {
    sshd_.reset();
    services_.reset();
  }

  SshHost(const SshHost&) = delete;
  SshHost& operator=(const SshHost&) = delete;

  const std::string& user() const { return user_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path client_key() const { return dir_.path() / "client" / "id_ed25519"; }
  std::filesystem::path folder() const { return dir_.path(); }
  RemoteEdgeTarget target() const { return {server_address, user_, client_key()}; }
  // The host's network namespace, for `ip netns exec` of what runs there.
  const std::string& server_namespace() const { return server_ns_; }

  // The host key's fingerprint as ssh-keygen gives it ("SHA256:…").
  std::string host_key_fingerprint() const {
    std::istringstream listed(
        shell_output(fmt::format("ssh-keygen -l -E sha256 -f '{}/sshd/host_key.pub'", dir_.path().string())));
    std::string bits, fingerprint;
    listed >> bits >> fingerprint;
    return fingerprint;
  }

  // The host key as a known_hosts line carries it: key type and base64, without the comment.
  std::string host_public_key() const {
    std::istringstream listed(read_text(dir_.path() / "sshd" / "host_key.pub"));
    std::string type, key;
    listed >> type >> key;
    return type + " " + key;
  }

  // The namespace this process entered, for programs that must run wholly inside it.
  const std::string& client_namespace() const { return client_ns_; }

  // The remote session's PATH: these folders, then /usr/bin and /bin (not /usr/local/bin, where
  // this machine may have a real docker) unless `system` is false; other variables beside it.
  void set_remote_path(const std::vector<std::filesystem::path>& first,
                       const std::map<std::string, std::string>& env = {}, bool system = true) {
    std::string path;
    for (const auto& folder : first) path += (path.empty() ? "" : ":") + folder.string();
    if (system) path += path.empty() ? "/usr/bin:/bin" : ":/usr/bin:/bin";
    std::string text = "PATH=" + path + "\n";
    for (const auto& [name, value] : env) text += name + "=" + value + "\n";
    write_text(home_ / ".ssh" / "environment", text, std::filesystem::perms(0644));
  }

  // A new host key, as after a reinstall of the host (or a machine in the middle).
  void change_host_key() {
    sshd_.reset();
    start_sshd(true);
  }

  // A folder of executables the remote account may run: owned by it, each file given here.
  std::filesystem::path remote_bin(const std::string& name, const std::map<std::string, std::string>& programs) {
    const auto bin = home_ / name;
    std::filesystem::create_directories(bin);
    for (const auto& [file, text] : programs) write_text(bin / file, text, std::filesystem::perms(0755));
    check(shell(fmt::format("chown -R '{}' '{}'", user_, bin.string())) == 0, "chown");
    return bin;
  }

  // Runs `command` as root inside the server's namespace for the host's lifetime (its services).
  void run_on_host(const std::string& program, std::vector<std::string> args, const std::string& ready_text) {
    args.insert(args.begin(), {"netns", "exec", server_ns_, program});
    auto started = fixtures::ServiceProcess::start({"/usr/sbin/ip", std::move(args), {}});
    check(started.has_value(), "a service on the host");
    services_ = std::move(*started);
    check(services_->wait_for_output(ready_text, std::chrono::seconds(20)), "the host's service to be ready");
  }

 private:
  static void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(fmt::format("SshHost: {} failed", what));
  }

  void enter_client_namespace() {
    undo_.own_namespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int client = ::open(fmt::format("/var/run/netns/{}", client_ns_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = client >= 0 && ::setns(client, CLONE_NEWNET) == 0;
    if (client >= 0) ::close(client);
    check(undo_.own_namespace >= 0 && entered, "entering the client namespace");
  }

  void start_sshd(bool new_key) {
    const auto key = dir_.path() / "sshd" / "host_key";
    if (new_key) {
      std::filesystem::remove(key);
      std::filesystem::remove(key.string() + ".pub");
      check(shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -C host -f '{}'", key.string())) == 0, "host key");
    }
    std::filesystem::create_directories("/run/sshd");
    auto started = fixtures::ServiceProcess::start(
        {"/usr/sbin/ip",
         {"netns", "exec", server_ns_, "/usr/sbin/sshd", "-D", "-e", "-f", (dir_.path() / "sshd" / "sshd_config").string()},
         {}});
    check(started.has_value(), "starting sshd");
    sshd_ = std::move(*started);
    check(sshd_->wait_for_output("Server listening on", std::chrono::seconds(20)), "sshd to listen");
  }

  // Also when the constructor gives up half way: back to this process's namespace, then away
  // with what was made.
  struct Undo {
    std::string user;
    std::vector<std::string> namespaces;
    int own_namespace = -1;
    ~Undo() {
      if (own_namespace >= 0) {
        ::setns(own_namespace, CLONE_NEWNET);
        ::close(own_namespace);
      }
      for (const auto& name : namespaces) shell(fmt::format("ip netns del {}", name));
      if (!user.empty()) shell(fmt::format("userdel -f '{}' >/dev/null 2>&1", user));
    }
  };

  Undo undo_;
  fixtures::TempDir dir_;
  std::string user_;
  std::string server_ns_;
  std::string client_ns_;
  std::filesystem::path home_;
  std::unique_ptr<fixtures::ServiceProcess> sshd_;
  std::unique_ptr<fixtures::ServiceProcess> services_;
};

}  // namespace vellmor::edge_remote::testing
