#pragma once

// The shell texts the remote installer hands to ssh as the remote command. They read nothing
// from standard input, keep everything under the SSH user's home and answer through their
// output, standard error and exit status.

#include <string>
#include <string_view>

namespace vellmor::edge_remote {

// Prints the kernel name, the machine name, then "bundle" lines for a host-wide install.
std::string_view inspection_command();

inline constexpr std::string_view env_marker = "__VELLMOR_EDGE_ENV_V1__";
// Prints nothing, or env_marker's line and the installed .env; 23 for a compose folder without one.
std::string_view credential_read_script();

// Creates the installation's staging folder under the remote data folder.
std::string staging_command(std::string_view staging_id);
// Removes it after a failed upload.
std::string cleanup_command(std::string_view staging_id);

// What the deployment script is filled with; the values hold no quote characters.
struct DeploymentValues {
  std::string staging_id;       // a UUID
  std::string bundle_url;
  std::string bundle_sha256;    // 64 lower-case hex digits
  std::string release_version;
  std::string image_arch;       // "amd64" or "arm64"
  // Docker's convenience installer must have this digest before it runs; empty: never run it.
  std::string docker_installer_sha256;
};

// The digest this build expects of Docker's convenience installer; empty when it names none.
std::string_view docker_installer_sha256();

// The deployment script with its placeholders replaced.
std::string deployment_script(const DeploymentValues& values);

// Every occurrence of `pattern` (left to right, not overlapping) replaced.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

}  // namespace vellmor::edge_remote
