/*
 * Builds the argument lists for the docker commands used by the installer and runs them as child
 * processes. The builders just return data, without the program name; run adds the docker path,
 * the working directory and a PATH. Arguments are passed as separate items, so paths with spaces
 * need no quoting.
 */
#include "vellmor/edge_install/docker.hpp"

#include "vellmor/edge_install/edge_resources.hpp"

namespace vellmor::edge_install::docker {

namespace fs = std::filesystem;

std::vector<std::string> compose_version() { return {"compose", "version"}; }
// Asks for the server's version, so unlike the compose version it needs a running engine.
std::vector<std::string> engine_version() { return {"info", "--format", "{{.ServerVersion}}"}; }
std::vector<std::string> compose_projects() { return {"compose", "ls", "--all", "--format", "json"}; }
std::vector<std::string> load_archive(const fs::path& archive) { return {"load", "-i", archive.string()}; }
// The build context is the working directory, so run must be given the source root as cwd.
std::vector<std::string> build_image(std::string_view tag, const fs::path& dockerfile) {
  return {"build", "-t", std::string(tag), "-f", dockerfile.string(), "."};
}
std::vector<std::string> inspect_image(std::string_view image) { return {"image", "inspect", std::string(image)}; }
std::vector<std::string> exec_in_redis(std::string_view script) {
  return {"exec", "vellmor-redis", "sh", "-c", std::string(script)};
}
// No compose file is named, so docker looks for one from the working directory. Containers of this
// project whose service is gone from that file are removed.
std::vector<std::string> compose_up() {
  return {"compose", "-p", std::string(compose_project), "up", "-d", "--remove-orphans"};
}
std::vector<std::string> compose_start() { return {"compose", "-p", std::string(compose_project), "start"}; }
std::vector<std::string> compose_stop() { return {"compose", "-p", std::string(compose_project), "stop"}; }

boost::asio::awaitable<expected<ChildOutput, std::string>> run(const fs::path& docker, std::vector<std::string> args,
                                                               std::optional<fs::path> cwd) {
  ChildCall call{docker, std::move(args), std::move(cwd), {{"PATH", child_process_path()}}};
  co_return co_await run_child(std::move(call));
}

}  // namespace vellmor::edge_install::docker
