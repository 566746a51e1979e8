#pragma once

// What the updater's tests share: temporary folders, key pairs and signatures made by Debian's
// minisign, and a release host served by Python's http.server on a loopback port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/fixtures/service_process.hpp"

namespace vellmor::updater_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string base64_of(std::string_view text) {
  return crypto::encode_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vellmor-updater-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a tool to its end; its output when it fails.
inline void run_tool(std::vector<std::string> argv) {
  fixtures::ServiceProcess::Options options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  auto process = fixtures::ServiceProcess::start(std::move(options));
  ASSERT_TRUE(process) << process.error();
  const auto status = (*process)->wait_exit(30s);
  ASSERT_EQ(status, 0) << argv.front() << " " << argv.at(1) << ": " << (*process)->out() << (*process)->err();
}

// A key pair of minisign's, made without a password (-W).
class MinisignKey {
 public:
  MinisignKey(const fs::path& folder, const std::string& name)
      : public_file_(folder / (name + ".pub")), secret_file_(folder / (name + ".key")) {
    run_tool({"/usr/bin/minisign", "-G", "-W", "-p", public_file_.string(), "-s", secret_file_.string()});
  }

  // The .pub file's text, and its base64 as the updater's key is configured.
  std::string public_file() const { return read_bytes(public_file_); }
  std::string configured() const { return base64_of(public_file()); }

  // The .minisig text for the file: prehashed ("ED"), or legacy ("Ed") with -l.
  std::string sign(const fs::path& file, bool legacy = false, const std::string& trusted_comment = {}) const {
    const fs::path signature = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", secret_file_.string(), "-m", file.string(), "-x",
                                     signature.string()};
    if (legacy) argv.emplace_back("-l");
    if (!trusted_comment.empty()) {
      argv.emplace_back("-t");
      argv.push_back(trusted_comment);
    }
    run_tool(argv);
    return read_bytes(signature);
  }

 private:
  fs::path public_file_;
  fs::path secret_file_;
};

// Python's http.server serving a folder on a loopback port; it logs each request on stderr.
class ReleaseHost {
 public:
  explicit ReleaseHost(const fs::path& folder) {
    port_ = fixtures::pick_free_port();
    fixtures::ServiceProcess::Options options;
    options.program = "/usr/bin/python3";
    options.args = {"-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1", "--directory", folder.string()};
    auto process = fixtures::ServiceProcess::start(std::move(options));
    if (!process) throw std::runtime_error(process.error());
    process_ = std::move(*process);
    if (!process_->wait_for_port(port_, 20s)) throw std::runtime_error("http.server did not start: " + process_->err());
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines it logged so far ("GET /download/desktop/latest.json HTTP/1.1").
  std::string requests() const { return process_->err(); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<fixtures::ServiceProcess> process_;
};

// A loopback port that takes connections into its backlog and never answers: a stalled host.
class SilentHost {
 public:
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no silent port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentHost() { ::close(fd_); }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vellmor::updater_testing
