/*
 * Gets the edge images into docker, either by loading a packaged archive or by building them from
 * a development workspace. The source is searched for first, with packaged archives ahead of a
 * workspace. Whichever way is taken, the required images are then inspected one by one, so success
 * means docker knows them all. Commands run one after another, and the first failure ends the work
 * with its message.
 */
#include "vellmor/edge_install/edge_images.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "vellmor/edge_install/docker.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;

constexpr int workspace_ancestors = 8;
// Both files must be present for a folder to count as the workspace root, which makes a chance
// match on a single path less likely.
constexpr std::array<std::string_view, 2> workspace_markers = {
    "packages/vellmor-service/vellmor-timescale-api/Dockerfile", "packages/vellmor-service/Dockerfile.bacnet"};

struct WorkspaceBuild {
  std::string tag;
  std::string dockerfile;
};

std::vector<WorkspaceBuild> workspace_builds() {
  std::vector<WorkspaceBuild> builds = {
      {"vellmor-edge/timescale-api:local", "packages/vellmor-service/vellmor-timescale-api/Dockerfile"},
      {"vellmor-edge/vellmor-edge-init:local", "infrastructure/compose/images/init/Dockerfile"}};
  for (std::string_view word : {"bacnet", "modbus", "lora"}) {
    // For bacnet this gives the tag vellmor-edge/vellmor-bacnet:local and the file
    // Dockerfile.bacnet.
    builds.push_back({fmt::format("vellmor-edge/vellmor-{}:local", word),
                      fmt::format("packages/vellmor-service/Dockerfile.{}", word)});
  }
  return builds;
}

bool is_regular(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Doesn't follow links, so a directory or even a dangling link counts as present.
bool exists_as_anything(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Fixed when this program is compiled; docker isn't asked, so an engine on another architecture
// makes no difference.
std::string_view image_architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

expected<EdgeImageSource, std::string> find_edge_images(const std::optional<fs::path>& program) {
  if (auto resources = find_edge_resources_dir(program)) {
    const fs::path images = *resources / "images";
    // The archive without an architecture in its name wins when both are there.
    if (is_regular(images / "edge-images.tar.gz")) return ImageArchive{images / "edge-images.tar.gz"};
    const fs::path own = images / fmt::format("edge-images-{}.tar.gz", image_architecture());
    if (is_regular(own)) return ImageArchive{own};
  }
  if (program && program->has_parent_path()) {
    fs::path at = program->parent_path();
    // Looks at the program's own folder first and then up to seven above it.
    for (int looked = 0; looked < workspace_ancestors; ++looked) {
      if (exists_as_anything(at / workspace_markers[0]) && exists_as_anything(at / workspace_markers[1])) {
        return ImageWorkspace{at};
      }
      // The root is its own parent, so the climb has to stop there.
      if (!at.has_parent_path() || at.parent_path() == at) break;
      at = at.parent_path();
    }
  }
  return make_unexpected(std::string(
      "Edge Server images not found. Reinstall Edge Server with the matching platform package or run from a "
      "complete development workspace."));
}

boost::asio::awaitable<expected<void, std::string>> build_edge_image(const fs::path& docker, const fs::path& root,
                                                                     std::string_view tag, const fs::path& dockerfile) {
  // The Dockerfile is resolved against root, and root is also the working directory, which makes
  // it the build context.
  auto built = co_await docker::run(docker, docker::build_image(tag, root / dockerfile), root);
  if (!built) co_return make_unexpected(fmt::format("Failed to build {}: {}", tag, built.error()));
  // A command that ran but exited with a failure still arrives as a result, so the status needs
  // its own check.
  if (built->exit_status != 0) {
    co_return make_unexpected(fmt::format("docker build {} failed: {}", tag, child_error_text(*built)));
  }
  co_return expected<void, std::string>{};
}

boost::asio::awaitable<expected<void, std::string>> load_edge_images(const fs::path& docker,
                                                                     std::optional<fs::path> program) {
  auto source = find_edge_images(program);
  if (!source) co_return make_unexpected(std::move(source.error()));
  if (const auto* archive = std::get_if<ImageArchive>(&*source)) {
    auto loaded = co_await docker::run(docker, docker::load_archive(archive->path));
    if (!loaded) {
      co_return make_unexpected(fmt::format("Failed to load image from {}: {}", archive->path.string(), loaded.error()));
    }
    if (loaded->exit_status != 0) co_return make_unexpected("docker load failed: " + child_error_text(*loaded));
  } else {
    const fs::path root = std::get<ImageWorkspace>(*source).root;
    for (const auto& build : workspace_builds()) {
      // The string turns into a temporary path that the coroutine takes by reference; awaiting in
      // the same expression keeps it alive until the build ends.
      auto built = co_await build_edge_image(docker, root, build.tag, build.dockerfile);
      if (!built) co_return built;
    }
  }
  // A successful load doesn't prove the archive held every image needed, so each is looked up by
  // name.
  for (std::string_view image : required_edge_images) {
    auto inspected = co_await docker::run(docker, docker::inspect_image(image));
    if (!inspected) co_return make_unexpected(fmt::format("Failed to inspect {}: {}", image, inspected.error()));
    if (inspected->exit_status != 0) {
      co_return make_unexpected(
          fmt::format("Required Edge image {} is unavailable: {}", image, child_error_text(*inspected)));
    }
  }
  co_return expected<void, std::string>{};
}

}  // namespace vellmor::edge_install
