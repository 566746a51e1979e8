/*
 * Supplies the shell text that is run on a remote host to probe it, read its stored credentials,
 * stage an upload and deploy the edge services. Fixed scripts are handed out as views of
 * constants, while those that depend on a release or a staging id are filled in by replace_all. A
 * staging id ties the steps together: the folder made by staging_command receives the upload, the
 * deployment script reads it from there, and cleanup_command removes it. Nothing here runs a
 * command; a caller passes the text to a remote shell.
 */
#include "vellmor/edge_remote/remote_scripts.hpp"

namespace vellmor::edge_remote {
namespace {

// Prints the system name, the machine name and, if a bundle install is found, a third line
// "bundle". A folder under /opt that the login user cannot enter counts as a find, because the
// file tests in the loop would all fail there. For the same reason the word is printed once at
// most.
constexpr std::string_view inspection =
    R"(set -eu; uname -s; uname -m; if [ -d /opt/vellmor-edge ] && [ ! -x /opt/vellmor-edge ]; then echo bundle; fi; )"
    R"(for f in VERSION .env docker-compose.yml; do if [ -e "/opt/vellmor-edge/$f" ]; then echo bundle; break; fi; done)";

// The marker line comes before the file's content, so even an empty .env differs from the empty
// output of a host with no install. A non-empty Compose directory without .env ends with status
// 23, so a caller does not take it for a fresh host and create new secrets.
constexpr std::string_view credential_read = R"sh(set -eu
compose="$HOME/.local/share/vellmor-edge/compose"
if [ -f "$compose/.env" ]; then
  printf '%s\n' '__VELLMOR_EDGE_ENV_V1__'
  cat "$compose/.env"
  exit 0
fi
if [ -d "$compose" ] && [ -n "$(ls -A "$compose")" ]; then
  echo "Existing remote Compose directory has no .env; refusing to rotate credentials." >&2
  exit 23
fi
exit 0
)sh";

// The staging folder goes with the script however it ends; a signal ends it with the usual status.
constexpr std::string_view deployment = R"sh(set -eu
umask 077
data="$HOME/.local/share/vellmor-edge"
staging="$data/.staging-__STAGING_ID__"
trap 'rm -rf "$staging"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$staging"

for required in curl tar sha256sum; do
  if ! command -v "$required" >/dev/null 2>&1; then
    echo "Required remote command is missing: $required" >&2
    exit 31
  fi
done

is_root() { [ "$(id -u)" -eq 0 ]; }
sudo_works() { command -v sudo >/dev/null 2>&1 && sudo -n true >/dev/null 2>&1; }
# sha256sum's verdict goes to standard error only when the file does not match.
verify_sha256() {
  if ! checked=$(printf '%s  %s\n' "$1" "$2" | sha256sum -c - 2>&1); then
    printf '%s\n' "$checked" >&2
    exit 1
  fi
}

if ! command -v docker >/dev/null 2>&1; then
  installer_sha256='__DOCKER_INSTALLER_SHA256__'
  if [ -z "$installer_sha256" ]; then
    echo "Docker is missing and this release carries no checksum for Docker's installer; install Docker Engine on the host and retry." >&2
    exit 38
  fi
  curl -fsSL https://get.docker.com -o "$staging/get-docker.sh"
  verify_sha256 "$installer_sha256" "$staging/get-docker.sh"
  if is_root; then
    sh "$staging/get-docker.sh"
  elif sudo_works; then
    sudo -n sh "$staging/get-docker.sh"
  else
    echo "Docker is missing and installation needs root or passwordless sudo." >&2
    exit 32
  fi
fi

if ! docker info >/dev/null 2>&1 && command -v systemctl >/dev/null 2>&1; then
  if is_root; then
    systemctl enable --now docker >/dev/null 2>&1 || true
  elif sudo_works; then
    sudo -n systemctl enable --now docker >/dev/null 2>&1 || true
  fi
fi
docker_via_sudo=0
if ! docker info >/dev/null 2>&1; then
  if sudo_works && sudo -n docker info >/dev/null 2>&1; then
    docker_via_sudo=1
  else
    echo "Docker is installed but unavailable to the SSH user. Grant Docker access or passwordless sudo and retry." >&2
    exit 33
  fi
fi
run_docker() {
  if [ "$docker_via_sudo" -eq 1 ]; then sudo -n docker "$@"; else docker "$@"; fi
}
run_docker compose version >/dev/null

bundle="$staging/remote-bundle.tar.gz"
curl -fsSL '__BUNDLE_URL__' -o "$bundle"
verify_sha256 '__BUNDLE_SHA256__' "$bundle"
archive="$staging/archive"
mkdir "$archive"
tar -xzf "$bundle" -C "$archive"
if [ ! -f "$archive/release-version.txt" ] || [ "$(cat "$archive/release-version.txt")" != '__RELEASE_VERSION__' ]; then
  echo "Remote bundle version does not match the desktop release." >&2
  exit 34
fi
images="$archive/images/edge-images.tar.gz"
if [ ! -s "$images" ]; then
  echo "Remote bundle is missing its image archive." >&2
  exit 35
fi
if [ ! -f "$staging/compose/docker-compose.yml" ]; then
  echo "Uploaded Compose configuration is incomplete." >&2
  exit 36
fi

run_docker load -i "$images"
for image in vellmor-edge/vellmor-edge-init:local vellmor-edge/timescale-api:local vellmor-edge/vellmor-bacnet:local vellmor-edge/vellmor-modbus:local vellmor-edge/vellmor-lora:local; do
  actual_arch=$(run_docker image inspect --format '{{.Architecture}}' "$image")
  if [ "$actual_arch" != '__IMAGE_ARCH__' ]; then
    echo "$image architecture $actual_arch does not match remote architecture __IMAGE_ARCH__." >&2
    exit 37
  fi
done

# The secrets file is never half written: a private copy beside it is moved into place, and the
# one it replaces stays as .env.previous.
compose="$data/compose"
mkdir -p "$compose"
if [ -f "$staging/compose/.env" ]; then
  mv "$staging/compose/.env" "$staging/uploaded.env"
fi
cp -R "$staging/compose/." "$compose/"
if [ -f "$staging/uploaded.env" ]; then
  next_env="$compose/.env.next-__STAGING_ID__"
  cp "$staging/uploaded.env" "$next_env"
  chmod 600 "$next_env"
  if [ -f "$compose/.env" ]; then
    cp -p "$compose/.env" "$compose/.env.previous"
    chmod 600 "$compose/.env.previous"
  fi
  mv -f "$next_env" "$compose/.env"
fi
chmod 700 "$data" "$compose"
chmod 600 "$compose/.env"

run_docker exec vellmor-redis sh -c 'if [ -f /data/appendonlydir/appendonly.aof.manifest ]; then c=valkey-cli; command -v $c >/dev/null || c=redis-cli; $c info persistence | grep -q aof_enabled:0 && rm -rf /data/appendonlydir; fi; true' >/dev/null 2>&1 || true

run_docker compose --env-file "$compose/.env" -p vellmor-edge -f "$compose/docker-compose.yml" up -d --remove-orphans

wait_healthy() {
  tries=0
  while :; do
    code=$(curl -s -o /dev/null --max-time 10 -w '%{http_code}' "$2" 2>/dev/null || true)
    case "$code" in
      2??|3??|401) return 0 ;;
    esac
    tries=$((tries + 1))
    if [ "$tries" -ge 80 ]; then
      echo "$1 did not become healthy at $2" >&2
      exit 1
    fi
    sleep 3
  done
}
wait_healthy PostgREST http://127.0.0.1:8000/rest/v1/
wait_healthy timescale-api http://127.0.0.1:3001/health
wait_healthy ChirpStack http://127.0.0.1:8080/
exit 0
)sh";

}  // namespace

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern matches at every position without advancing, so the loop below would never
  // end.
  if (pattern.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  // Each search resumes behind the last match in the source text, so inserted text is not scanned
  // again within one call. For "a{}b{}" with "x", matches at 1 and 4 give "axbx", and from ends at
  // 6, the size, where substr is still valid.
  for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from)).append(replacement);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string_view inspection_command() { return inspection; }

std::string_view credential_read_script() { return credential_read; }

// The id must be the one later put in DeploymentValues::staging_id: with "ab12" both name
// .staging-ab12. The upload has to land there before deployment, which stops with status 36 if
// compose/docker-compose.yml is not in it.
std::string staging_command(std::string_view staging_id) {
  return replace_all(R"(set -eu; umask 077; mkdir -p "$HOME/.local/share/vellmor-edge/.staging-{}")", "{}", staging_id);
}

// The deployment script removes the same folder in its EXIT trap; rm -f also succeeds when the
// folder is already gone.
std::string cleanup_command(std::string_view staging_id) {
  return replace_all(R"(rm -rf "$HOME/.local/share/vellmor-edge/.staging-{}")", "{}", staging_id);
}

std::string_view docker_installer_sha256() { return VELLMOR_DOCKER_INSTALLER_SHA256; }

// Bundle checksum, version and image architectures are checked before the live Compose directory
// is touched, so a failure up to there leaves its configuration as it was. A first deployment must
// upload an .env; without one the final chmod fails and set -e stops the script before the
// services start. Each of the three health waits makes up to 80 tries of at most 10 seconds with
// 79 pauses of 3, or 1037 seconds, which the caller's timeout has to allow for.
std::string deployment_script(const DeploymentValues& values) {
  // Every call below scans the whole text again, so a value must not contain a placeholder that is
  // replaced after it.
  std::string text(deployment);
  text = replace_all(text, "__STAGING_ID__", values.staging_id);
  text = replace_all(text, "__BUNDLE_URL__", values.bundle_url);
  text = replace_all(text, "__BUNDLE_SHA256__", values.bundle_sha256);
  text = replace_all(text, "__RELEASE_VERSION__", values.release_version);
  // Compared with Docker's own name for the architecture, so it has to be "amd64" rather than the
  // "x86_64" that uname -m prints.
  text = replace_all(text, "__IMAGE_ARCH__", values.image_arch);
  // Used only on a host without Docker; an empty value makes the script exit there with status 38
  // instead of running an installer it cannot verify.
  return replace_all(text, "__DOCKER_INSTALLER_SHA256__", values.docker_installer_sha256);
}

}  // namespace vellmor::edge_remote
