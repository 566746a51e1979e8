#pragma once

// The images of the Edge stack: loaded from the release's archive, or built from a development
// workspace, and then checked to exist under their tags.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

inline constexpr std::array<std::string_view, 5> required_edge_images = {
    "vellmor-edge/vellmor-edge-init:local", "vellmor-edge/timescale-api:local", "vellmor-edge/vellmor-bacnet:local",
    "vellmor-edge/vellmor-modbus:local", "vellmor-edge/vellmor-lora:local"};

struct ImageArchive {
  std::filesystem::path path;
  friend bool operator==(const ImageArchive&, const ImageArchive&) = default;
};
struct ImageWorkspace {
  std::filesystem::path root;
  friend bool operator==(const ImageWorkspace&, const ImageWorkspace&) = default;
};
using EdgeImageSource = std::variant<ImageArchive, ImageWorkspace>;

// The processor word of the archive built for this program ("amd64" on x86-64).
std::string_view image_architecture();

// The resources' images/edge-images.tar.gz or images/edge-images-{arch}.tar.gz; without
// resources, a workspace holding both Dockerfile markers at or above `program`'s folder.
expected<EdgeImageSource, std::string> find_edge_images(
    const std::optional<std::filesystem::path>& program = running_program());

// docker build -t tag -f root/dockerfile . in `root`.
boost::asio::awaitable<expected<void, std::string>> build_edge_image(const std::filesystem::path& docker,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view tag,
                                                                     const std::filesystem::path& dockerfile);

// Loads or builds the images, then inspects each required one.
boost::asio::awaitable<expected<void, std::string>> load_edge_images(
    const std::filesystem::path& docker, std::optional<std::filesystem::path> program = running_program());

}  // namespace vellmor::edge_install
