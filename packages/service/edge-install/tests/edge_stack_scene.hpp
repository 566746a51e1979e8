#pragma once

// A computer for the Edge stack's tests: a data folder, a packaged-install folder and the docker
// stand-in first on PATH, all in a temporary folder; the environment is restored afterwards.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vellmor/fixtures/await_now.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::edge_install::testing {

// Environment variables set for one test, each restored (or removed) after it.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The error text, or "" for a success.
template <class Result>
std::string error_of(const Result& result) {
  return result ? std::string() : std::string(result.error());
}

using fixtures::await_now;

class StackScene {
 public:
  explicit StackScene(const std::filesystem::path& standin) {
    namespace fs = std::filesystem;
    fs::create_directories(bin());
    fs::create_directories(docker_dir());
    fs::copy_file(standin, bin() / "docker");
    fs::permissions(bin() / "docker", fs::perms(0755));
    env.set("XDG_DATA_HOME", (root() / "data").string());
    env.set("PATH", bin().string() + ":/usr/bin:/bin");
    env.set("VELLMOR_EDGE_DIR", packaged_dir().string());
    env.set("DOCKER_STANDIN_DIR", docker_dir().string());
    env.unset("VELLMOR_EDGE_RESOURCES");
  }

  const std::filesystem::path& root() const { return tmp.path(); }
  std::filesystem::path bin() const { return root() / "bin"; }
  std::filesystem::path docker() const { return bin() / "docker"; }
  std::filesystem::path docker_dir() const { return root() / "docker"; }
  std::filesystem::path data_dir() const { return root() / "data" / "app.vellmor.desktop"; }
  std::filesystem::path compose_dir() const { return data_dir() / "compose"; }
  std::filesystem::path packaged_dir() const { return root() / "opt-vellmor-edge"; }

  // A compose folder as an install leaves it.
  void install_compose() const {
    write_text(compose_dir() / "docker-compose.yml", "services: {}\n");
    write_text(compose_dir() / ".env", "ANON_KEY=x\n");
  }
  // subcommand words ("compose start", "image inspect X") -> {"exit", "stdout", "stderr"}
  void answer(const nlohmann::json& scenario) const {
    write_text(docker_dir() / "scenario.json", scenario.dump());
  }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(docker_dir() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The argument vectors after the program's name, in call order.
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : calls()) {
      auto argv = call["argv"].get<std::vector<std::string>>();
      out.emplace_back(argv.begin() + 1, argv.end());
    }
    return out;
  }
  // What compose start or stop left, "" before either.
  std::string state() const { return read_text(docker_dir() / "state"); }

  fixtures::TempDir tmp{"vellmor-edge-stack"};
  ScopedEnvironment env;
};

}  // namespace vellmor::edge_install::testing
