/*
 * Carries a remote install from the named SSH target to a checked daemon configuration, and stops
 * at the first error, which comes back as a sentence. plan_remote_install does the part that
 * changes nothing and fills a RemotePlan; check_remote_install stops there, while
 * run_remote_edge_install goes on to the secrets, the upload, the deployment and the service
 * checks. The ssh arguments are made once in the plan and shared by the scripts, scp and the
 * forward. Rendered secrets live in a WorkDir and the tunnel in an SshForward, so both are
 * released on early returns too. The daemon configuration is touched after the remote services
 * have answered from this computer.
 */
#include "vellmor/edge_remote/remote_install.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vellmor/edge_config/validation.hpp"
#include "vellmor/edge_install/daemon_config.hpp"
#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_install/local_install.hpp"
#include "vellmor/edge_install/secrets.hpp"
#include "vellmor/edge_remote/remote_scripts.hpp"
#include "vellmor/edge_remote/ssh_access.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"
#include "vellmor/http/client.hpp"
#include "vellmor/json/utf8.hpp"

#include "trim.hpp"

#ifndef VELLMOR_EDGE_RELEASE_SITE
// A build that defines no site gets an empty one, which plan_remote_install refuses before it
// starts ssh.
#define VELLMOR_EDGE_RELEASE_SITE ""
#endif
#ifndef VELLMOR_EDGE_RELEASE_TEST_OVERRIDE
#define VELLMOR_EDGE_RELEASE_TEST_OVERRIDE 0
#endif

namespace vellmor::edge_remote {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using detail::trimmed;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// These ports go into the daemon's URLs, and two of them into the SSH forward. The message about
// unreachable services spells the three numbers out in its text, so a change here has to be made
// there as well.
constexpr std::uint16_t gateway_port = 8000;
constexpr std::uint16_t timescale_port = 3001;
constexpr std::uint16_t network_server_port = 8080;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits at '\n' alone and keeps empty lines: "Linux\nx86_64\n" gives "Linux", "x86_64" and "",
// and an empty text gives one empty line. A '\r' stays at the end of its line. The views point
// into `text`, which has to outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // `<=` lets the empty line after a final line break through: at text.size() find answers npos
  // and substr is still allowed.
  while (at <= text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

// Unicode white space as the manifest's fields are split at; the manifest is UTF-8.
std::size_t space_length(std::string_view text, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Any other ASCII byte belongs to a field, so it needs no decoding.
  if (c < 0x80) return 0;
  const auto decoded = json::decode_utf8(text, at);
  const char32_t cp = decoded.code_point;
  const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  // The length in bytes, so that unicode_fields steps over the whole character: 2 for U+00A0, 3
  // for U+3000.
  return space ? decoded.length : 0;
}

std::vector<std::string_view> unicode_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  // npos means that no field is open. A run of spaces therefore yields no empty field: "ab  *c"
  // gives "ab" and "*c".
  std::size_t start = std::string_view::npos;
  while (at < line.size()) {
    const std::size_t space = space_length(line, at);
    if (space > 0) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
      at += space;
    } else {
      if (start == std::string_view::npos) start = at;
      ++at;
    }
  }
  // The last field has no space after it to close it.
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// Shapes random hex digits as a version 4 UUID, grouped 8-4-4-4-12. It names the local work folder
// and the remote staging folder, so two runs do not meet in the same one.
expected<std::string, std::string> random_uuid() {
  auto hex = edge_install::random_hex(16);
  if (!hex) return make_unexpected(std::move(hex.error()));
  std::string& h = *hex;
  h[12] = '4';
  // The variant digit has to be 8, 9, a or b, and the two low bits of the random digit choose
  // which. 'e' is 14, 14 & 3 is 2, and the digit becomes 'a'; '7' & 3 is 3 and gives 'b'.
  h[16] = "89ab"[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

void announce(const RemoteInstallSettings& settings, int step, std::string_view label) {
  edge_install::print_install_step(step, remote_install_steps, label);
  // The callback may be empty. It runs inside the installing coroutine, so the next step waits
  // until it returns.
  if (settings.on_step) settings.on_step(step, label);
}

// The local work folder, removed with everything in it however the flow ends.
class WorkDir {
 public:
  static expected<WorkDir, std::string> create() {
    auto id = random_uuid();
    if (!id) return make_unexpected("Could not create temporary install directory: " + id.error());
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
    // The object owns the path before the folder exists, so the error returns below also remove
    // whatever was created by then.
    WorkDir dir(base / ("vellmor-edge-remote-install-" + *id));
    std::error_code ec;
    fs::create_directories(dir.path_, ec);
    if (ec) return make_unexpected("Could not create temporary install directory: " + ec.message());
    // create_directories leaves the mode to the umask. The kept .env and the rendered compose
    // folder go in here with their secrets, so the folder is closed to other users first.
    if (::chmod(dir.path_.c_str(), 0700) != 0) {
      return make_unexpected(fmt::format("Failed to secure {}: {}", dir.path_.string(), std::strerror(errno)));
    }
    return dir;
  }
  // The source is left with an empty path. Its destructor still runs, and with the old path it
  // would delete the folder its new owner is using.
  WorkDir(WorkDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() {
    // The error_code form reports a failed removal without throwing; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The free local port the system hands out now; ssh binds it a moment later.
expected<std::uint16_t, std::string> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_unexpected(std::string(std::strerror(errno)));
  // sin_port stays 0, which asks bind for a free port; getsockname then tells which one it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Saved first because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (!ok) return make_unexpected(std::string(std::strerror(saved)));
  return ntohs(address.sin_port);
}

// Tries one TCP connection and closes it at once. ssh accepts on its local port before it reaches
// the remote one, so true shows that the forward is listening, not that the service behind it
// answers.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// What planning found out, handed on so that the later steps work with the same host, version and
// digest that were checked.
struct RemotePlan {
  ValidatedTarget target;
  // Made by ssh_base_args with the target last, which SshForward::open depends on when it inserts
  // its own options.
  std::vector<std::string> args;
  std::string arch;
  std::string version;
  std::string bundle_url;
  std::string digest;
  fs::path templates;
};

// Reads the manifest into memory and picks out the one digest. A failed request, a status outside
// 200 to 299, a body that is not UTF-8 and a missing or repeated entry each end with their own
// sentence.
asio::awaitable<expected<std::string, std::string>> fetch_digest(const RemoteInstallSettings& settings,
                                                                 const std::string& manifest_url,
                                                                 const std::string& file_name) {
  http::ClientOptions options;
  options.request_timeout = settings.manifest_timeout;
  options.ca_file = settings.release_ca_file;
  options.workers = 1;
  options.max_response_bytes = 1024 * 1024;
  auto client = http::HttpClient::create(options);
  if (!client) co_return make_unexpected(fmt::format("Could not download {}: {}", manifest_url, client.error().to_string()));
  auto answer = co_await client->request({"GET", manifest_url, {}, {}});
  if (!answer) co_return make_unexpected(fmt::format("Could not download {}: {}", manifest_url, answer.error().to_string()));
  if (answer->status < 200 || answer->status > 299) {
    co_return make_unexpected(fmt::format("Could not download the release checksum manifest ({}) from {}.",
                                          answer->status_text(), manifest_url));
  }
  // Checked before the text is split, because space_length decodes characters from it.
  if (!json::valid_utf8(answer->body)) {
    co_return make_unexpected(std::string("Could not read the release checksum manifest: the text is not UTF-8"));
  }
  auto digest = manifest_digest(answer->body, file_name);
  if (!digest) co_return make_unexpected(fmt::format("Release checksum manifest has no unique valid entry for {}.", file_name));
  co_return std::move(*digest);
}

// The order follows what each part needs: the target is validated before it enters an argument
// vector, and the architecture and version are known before the bundle can be named. `announced`
// changes the output alone, so the silent check and the real run go through the same tests.
asio::awaitable<expected<RemotePlan, std::string>> plan_remote_install(const RemoteEdgeTarget& answered,
                                                                       const RemoteInstallSettings& settings,
                                                                       bool announced) {
  auto target = validate_remote_target(answered);
  if (!target) co_return make_unexpected(std::move(target.error()));
  if (settings.release_base_url.empty()) {
    co_return make_unexpected(std::string("Could not download the release checksum manifest: this build names no release site."));
  }
  if (auto client = co_await check_openssh_client(); !client) co_return make_unexpected(std::move(client.error()));
  fs::path known_hosts = settings.known_hosts;
  if (known_hosts.empty()) {
    auto found = default_known_hosts();
    if (!found) co_return make_unexpected(std::move(found.error()));
    known_hosts = std::move(*found);
  }
  // The empty members are filled in below as each answer arrives.
  RemotePlan plan{*target, ssh_base_args(*target, known_hosts), {}, {}, {}, {}, {}};

  if (announced) announce(settings, 1, "Inspecting remote Linux host...");
  auto inspected = co_await run_ssh_script(plan.args, inspection_command(), "inspect the remote host");
  if (!inspected) co_return make_unexpected(std::move(inspected.error()));
  auto arch = remote_architecture(*inspected);
  if (!arch) co_return make_unexpected(std::move(arch.error()));
  plan.arch = std::move(*arch);

  auto version = remote_release_version(settings.program);
  if (!version) co_return make_unexpected(std::move(version.error()));
  plan.version = std::move(*version);
  // One name serves both the download URL and the manifest lookup, so the digest belongs to the
  // file the URL points at. Version 1.4.2 on amd64 gives
  // "Vellmor-Edge-1.4.2-remote-linux-amd64.tar.gz" under "/v1.4.2/".
  const std::string file_name = bundle_file_name(plan.version, plan.arch);
  plan.bundle_url = fmt::format("{}/v{}/{}", settings.release_base_url, plan.version, file_name);
  const std::string manifest_url = fmt::format("{}/v{}/SHA256SUMS", settings.release_base_url, plan.version);

  if (announced) announce(settings, 2, "Verifying remote release bundle...");
  auto digest = co_await fetch_digest(settings, manifest_url, file_name);
  if (!digest) co_return make_unexpected(std::move(digest.error()));
  plan.digest = std::move(*digest);

  // Needed first in step 3, but looked up here so that missing templates stop the install before
  // the host is changed.
  auto templates = edge_install::find_compose_templates_dir(settings.program);
  if (!templates) co_return make_unexpected(std::move(templates.error()));
  plan.templates = std::move(*templates);
  co_return plan;
}

// The host's secrets when it runs a stack, fresh ones otherwise; EDGE_BIND open to the site.
asio::awaitable<expected<edge_install::EdgeSecrets, std::string>> remote_secrets(const RemotePlan& plan,
                                                                                 const WorkDir& work) {
  // Empty output means that no stack is installed. A compose folder without its .env makes the
  // script exit with 23 instead, so it is not mistaken for a new host and given fresh secrets.
  auto read = co_await run_ssh_script(plan.args, credential_read_script(), "read the existing remote Edge credentials");
  if (!read) co_return make_unexpected(std::move(read.error()));
  const std::string& out = *read;
  // The limit counts the marker line too.
  if (out.size() > max_remote_env_bytes) {
    co_return make_unexpected(std::string("Remote .env is unexpectedly large; refusing to process it."));
  }
  if (!json::valid_utf8(out)) co_return make_unexpected(std::string("Remote .env is not valid UTF-8."));
  expected<edge_install::EdgeSecrets, std::string> secrets;
  if (out.empty()) {
    secrets = edge_install::generate_edge_secrets();
  } else {
    const std::string marker = std::string(env_marker) + "\n";
    // The marker has to be the very first bytes. A greeting printed by the remote login shell
    // would otherwise be taken for part of the .env.
    if (!out.starts_with(marker)) {
      co_return make_unexpected(std::string("Remote credential response did not include the expected marker."));
    }
    // prepare_edge_secrets works on a compose folder, so the text is laid out as one, apart from
    // "rendered", where the new folder is written.
    const fs::path existing = work.path() / "existing" / "compose";
    std::error_code ec;
    fs::create_directories(existing, ec);
    if (ec) co_return make_unexpected("Could not stage existing remote credentials: " + ec.message());
    const fs::path env = existing / ".env";
    // Skips the marker and its line break; what follows is the .env as the host printed it.
    if (auto written = files::write_private_file(env, std::string_view(out).substr(marker.size())); !written) {
      co_return make_unexpected("Could not stage existing remote credentials: " + written.error().to_string());
    }
    if (::chmod(env.c_str(), 0600) != 0) {
      co_return make_unexpected(fmt::format("Failed to secure {}: {}", env.string(), std::strerror(errno)));
    }
    secrets = edge_install::prepare_edge_secrets(existing);
  }
  if (!secrets) co_return make_unexpected(std::move(secrets.error()));
  secrets->EDGE_BIND = "0.0.0.0";
  co_return std::move(*secrets);
}

}  // namespace

bool valid_release_version(std::string_view version) {
  if (version.empty() || version.size() > 80) return false;
  // The version becomes part of a file name, a URL and the deployment script. This check keeps
  // slashes, quotes and white space out of them.
  for (const char c : version) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !is_digit(c) && c != '.' && c != '-' && c != '+') return false;
  }
  std::size_t at = 0;
  for (int run = 0; run < 3; ++run) {
    const std::size_t start = at;
    while (at < version.size() && is_digit(version[at])) ++at;
    if (at == start) return false;
    if (run < 2) {
      if (at >= version.size() || version[at] != '.') return false;
      ++at;
    }
  }
  // "1.4.2" ends right after the third run and passes. "1.4.2-rc1" stops at the '-' at index 5
  // with more behind it and passes; "1.4.2-" has nothing behind it and fails. "1.4" has failed
  // earlier, where the second dot was due.
  return at == version.size() || ((version[at] == '-' || version[at] == '+') && at + 1 < version.size());
}

expected<std::string, std::string> remote_release_version(const std::optional<fs::path>& program) {
  // A variable that is set but empty or malformed is an error; it does not fall back to the
  // resource file.
  if (const char* set = std::getenv("VELLMOR_EDGE_RELEASE_VERSION")) {
    const std::string version(trimmed(set));
    if (!valid_release_version(version)) return make_unexpected(std::string("VELLMOR_EDGE_RELEASE_VERSION is not valid SemVer."));
    return version;
  }
  auto resources = edge_install::find_edge_resources_dir(program);
  if (!resources) {
    return make_unexpected(std::string("Installed Edge Server resources are unavailable; reinstall before remote deployment."));
  }
  const fs::path file = *resources / "release-version.txt";
  auto text = files::read_file(file, 4096);
  if (!text) return make_unexpected(fmt::format("Could not read {}: {}", file.string(), std::strerror(text.error().code)));
  const std::string version(trimmed(*text));
  if (!valid_release_version(version)) return make_unexpected(fmt::format("Installed release version '{}' is invalid.", version));
  return version;
}

expected<std::string, std::string> remote_architecture(std::string_view inspection_output) {
  if (!json::valid_utf8(inspection_output)) return make_unexpected(std::string("Remote platform response was not UTF-8."));
  const auto lines = split_lines(inspection_output);
  // Compared without trimming, so a line the login shell prints ahead of the kernel name also
  // refuses the host.
  if (lines.empty() || lines[0] != "Linux") {
    return make_unexpected(std::string("Remote full-stack deployment currently requires Linux."));
  }
  const std::string_view machine = lines.size() > 1 ? trimmed(lines[1]) : std::string_view();
  // Looked for before the machine name is judged, so a host-wide install is reported whatever the
  // architecture.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (trimmed(lines[i]) == "bundle") {
      return make_unexpected(std::string("That computer already runs Edge Server. Update it on that computer instead."));
    }
  }
  // Linux calls these machines x86_64 and aarch64, while the release files say amd64 and arm64;
  // both spellings are accepted.
  if (machine == "x86_64" || machine == "amd64") return std::string("amd64");
  if (machine == "aarch64" || machine == "arm64") return std::string("arm64");
  return make_unexpected(fmt::format("Remote architecture '{}' is unsupported; use Linux amd64 or arm64.", machine));
}

std::string bundle_file_name(std::string_view version, std::string_view arch) {
  return fmt::format("Vellmor-Edge-{}-remote-linux-{}.tar.gz", version, arch);
}

// Lines without exactly two fields are passed over. The others are matched by file name first, and
// the digest is judged after that.
std::optional<std::string> manifest_digest(std::string_view manifest, std::string_view file_name) {
  std::optional<std::string> found;
  int matches = 0;
  for (const auto line : split_lines(manifest)) {
    const auto fields = unicode_fields(line);
    if (fields.size() != 2) continue;
    // sha256sum puts '*' before the name of a file read in binary mode; it is not part of the
    // name.
    std::string_view name = fields[1];
    while (name.starts_with('*')) name.remove_prefix(1);
    if (name != file_name) continue;
    // Counted before the digest is checked, so a good and a broken line for the same file make two
    // and give none, as do two equal lines.
    ++matches;
    std::string digest(fields[0]);
    bool hex = digest.size() == 64;
    // Checks and lower-cases in one pass. A digest of the wrong length goes through it too, but
    // `hex` is already false and it is dropped below.
    for (char& c : digest) {
      hex = hex && is_hex(c);
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    found = hex ? std::optional<std::string>(std::move(digest)) : std::nullopt;
  }
  return matches == 1 ? found : std::nullopt;
}

std::string release_site_base_url() {
  // With the macro at 0 the environment is not consulted. With a test build, a variable that is
  // set but empty gives an empty site, which planning refuses.
  if constexpr (VELLMOR_EDGE_RELEASE_TEST_OVERRIDE != 0) {
    if (const char* site = std::getenv("VELLMOR_TEST_EDGE_RELEASE_SITE")) return site;
  }
  return VELLMOR_EDGE_RELEASE_SITE;
}

asio::awaitable<expected<SshForward, std::string>> SshForward::open(std::vector<std::string> base_args,
                                                                    const std::vector<std::uint16_t>& remote_ports,
                                                                    std::chrono::milliseconds ready_timeout) {
  constexpr std::string_view failed = "Could not open the SSH forward to the remote stack: {}";
  auto ssh = edge_install::find_executable("ssh", {});
  if (!ssh) co_return make_unexpected(fmt::format(failed, std::strerror(ENOENT)));
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ports;
  // ssh takes words after the target as the remote command, so the target is lifted off and put
  // back once the options are in. `base_args` must not be empty.
  std::string target = base_args.back();
  base_args.pop_back();
  // -N runs no remote command. ExitOnForwardFailure makes ssh end when it cannot set up a forward,
  // so the loop below finds its reason instead of waiting out the timeout.
  base_args.insert(base_args.end(), {"-N", "-o", "ExitOnForwardFailure=yes"});
  for (const auto remote : remote_ports) {
    auto local = free_loopback_port();
    if (!local) co_return make_unexpected(fmt::format(failed, local.error()));
    ports.emplace_back(remote, *local);
    base_args.push_back("-L");
    base_args.push_back(fmt::format("127.0.0.1:{}:127.0.0.1:{}", *local, remote));
  }
  base_args.push_back(std::move(target));
  auto child = edge_install::HeldChild::start({*ssh, std::move(base_args), {}, {}});
  if (!child) co_return make_unexpected(fmt::format(failed, child.error()));
  // From here on `forward` owns the child, and the error returns below give it up along with the
  // object.
  SshForward forward(std::move(*child), std::move(ports));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + ready_timeout;
  for (;;) {
    // Asked before the ports are tried, so that an ssh that has ended is reported with its own
    // words.
    if (auto ended = forward.child_.ended()) co_return make_unexpected(fmt::format(failed, trimmed(*ended)));
    bool ready = true;
    // Stops trying at the first port that refuses. An empty list of ports counts as ready at once.
    for (const auto& [remote, local] : forward.ports_) ready = ready && accepts(local);
    if (ready) co_return forward;
    // Looked at after an attempt, so even a timeout of zero tries the ports once.
    if (std::chrono::steady_clock::now() > deadline) co_return make_unexpected(fmt::format(failed, "ssh did not open it in time"));
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

std::string SshForward::origin(std::uint16_t remote_port) const {
  for (const auto& [remote, local] : ports_) {
    if (remote == remote_port) return fmt::format("http://127.0.0.1:{}", local);
  }
  // A port that was not given to open has no origin.
  return {};
}

// Drops the plan on success. run_remote_edge_install makes its own, so the host and the manifest
// are asked again at that time.
asio::awaitable<expected<void, std::string>> check_remote_install(const RemoteEdgeTarget& target,
                                                                 const RemoteInstallSettings& settings) {
  auto plan = co_await plan_remote_install(target, settings, false);
  if (!plan) co_return make_unexpected(std::move(plan.error()));
  co_return expected<void, std::string>{};
}

// The order keeps the host unchanged until the staging folder is made, and the daemon
// configuration unchanged until the services answer. `work` has to live through the upload, and
// `forward` through the last call that goes through it.
asio::awaitable<expected<void, std::string>> run_remote_edge_install(const RemoteEdgeTarget& answered,
                                                                    const fs::path& config_path,
                                                                    asio::any_io_executor blocking,
                                                                    const RemoteInstallSettings& settings) {
  auto plan = co_await plan_remote_install(answered, settings, true);
  if (!plan) co_return make_unexpected(std::move(plan.error()));

  auto work = WorkDir::create();
  if (!work) co_return make_unexpected(std::move(work.error()));
  announce(settings, 3, "Preserving remote security keys...");
  auto secrets = co_await remote_secrets(*plan, *work);
  if (!secrets) co_return make_unexpected(std::move(secrets.error()));
  // The same `secrets` fill the uploaded folder here and the daemon configuration in step 7, so
  // the two sides agree on the keys.
  auto compose = edge_install::write_compose_directory(plan->templates, work->path() / "rendered", *secrets);
  if (!compose) co_return make_unexpected(std::move(compose.error()));

  auto staging_id = random_uuid();
  if (!staging_id) co_return make_unexpected(std::move(staging_id.error()));
  // Relative to the remote home, as scp_destination expects. It has to name the folder that
  // staging_command makes from the same id.
  const std::string staging = ".local/share/vellmor-edge/.staging-" + *staging_id;
  if (auto staged = co_await run_ssh_script(plan->args, staging_command(*staging_id), "prepare the remote staging directory");
      !staged) {
    co_return make_unexpected(std::move(staged.error()));
  }

  announce(settings, 4, "Uploading remote configuration...");
  // The outcome of the cleanup is ignored on purpose of reporting: the caller gets the upload's
  // error, which came first.
  if (auto uploaded = co_await upload_with_scp(plan->args, *compose, plan->target, staging); !uploaded) {
    (void)co_await run_ssh_script(plan->args, cleanup_command(*staging_id), "clean up the failed remote upload");
    co_return make_unexpected(std::move(uploaded.error()));
  }

  announce(settings, 5, "Installing remote Docker runtime...");
  // Filled by position in the field order of DeploymentValues. The members are all strings, so two
  // swapped values would still compile.
  const DeploymentValues values{*staging_id,  plan->bundle_url, plan->digest,
                                plan->version, plan->arch,       std::string(docker_installer_sha256())};
  if (auto deployed = co_await run_ssh_script(plan->args, deployment_script(values), "deploy the remote Edge Server stack");
      !deployed) {
    co_return make_unexpected(std::move(deployed.error()));
  }

  auto dev_user = edge_install::dev_test_user_settings();
  if (!dev_user) co_return make_unexpected(std::move(dev_user.error()));
  const std::string host = url_host(plan->target);
  const std::string gateway = fmt::format("http://{}:{}", host, gateway_port);
  const std::string timescale = fmt::format("http://{}:{}", host, timescale_port);
  const std::string network_server = fmt::format("http://{}:{}", host, network_server_port);

  announce(settings, 6, "Checking remote service access...");
  edge_install::LocalInstallSettings wait;
  wait.wait_budget = settings.wait_budget;
  wait.request_timeout = settings.request_timeout;
  wait.retry_pause = settings.retry_pause;
  // These go over the site network and not through the forward, because that is the way the daemon
  // will take later.
  const std::vector<edge_install::ServiceCheck> checks{{"PostgREST", gateway + "/rest/v1/"},
                                                      {"timescale-api", timescale + "/health"},
                                                      {"ChirpStack", network_server + "/"}};
  auto waited = co_await edge_install::await_service_checks(checks, wait);
  if (!waited) co_return make_unexpected(std::move(waited.error()));
  // A value here is the check that did not answer. The deployment script has already succeeded, so
  // the message points at the network in between.
  if (*waited) {
    co_return make_unexpected(fmt::format(
        "{} is healthy on the remote host but is not reachable from this computer at {}. Open TCP ports 8000, 3001, "
        "and 8080 only on the trusted site network, then retry.",
        (*waited)->name, (*waited)->url));
  }

  // The service key and the network server's administrator password stay inside SSH.
  auto forward = co_await SshForward::open(plan->args, {gateway_port, network_server_port});
  if (!forward) co_return make_unexpected(std::move(forward.error()));
  if (*dev_user) {
    const edge_install::StackGateway through{forward->origin(gateway_port), secrets->SERVICE_ROLE_KEY};
    if (auto made = co_await edge_install::ensure_dev_test_user(through, **dev_user, settings.admin); !made) {
      co_return made;
    }
  }

  announce(settings, 7, "Saving remote Edge connection...");
  // Holds the host's own address, not the forward's origin: the forward closes when this function
  // returns, while the daemon keeps using these URLs.
  const Pairs storage{{"supabase_url", gateway},
                      {"supabase_anon_key", secrets->ANON_KEY},
                      {"supabase_service_role_key", secrets->SERVICE_ROLE_KEY},
                      {"timescale_api_url", timescale},
                      {"timescale_api_key", secrets->REPORTING_API_KEY}};
  // The tables are written one after another; an error returns at once and leaves the tables
  // already written in place.
  if (auto written = edge_install::set_daemon_config_table(config_path, "storage", storage); !written) co_return written;
  // remote_host is the bare host without brackets, unlike the URLs.
  const Pairs edge{{"compose_dir", ""}, {"deployment_mode", "remote"}, {"remote_host", plan->target.host}};
  if (auto written = edge_install::set_daemon_config_table(config_path, "edge", edge); !written) co_return written;
  // Needs the forward still open, because the administrator password goes through it. The token it
  // returns goes into the table below.
  const std::string api_token = co_await edge_install::bootstrap_chirpstack_admin_key(
      forward->origin(network_server_port), secrets->CHIRPSTACK_ADMIN_PASSWORD, blocking, settings.chirpstack);
  // The daemon talks to the remote network server in plain HTTP only when it names that host.
  const Pairs chirpstack{{"api_url", network_server},
                         {"api_token", api_token},
                         {"application_id", std::string(edge_install::chirpstack_application_id)},
                         {"compose_host", plan->target.host}};
  if (auto written = edge_install::set_daemon_config_table(config_path, "chirpstack", chirpstack); !written) {
    co_return written;
  }
  // Reads the file back through the validation before success is announced, so a refused
  // configuration shows up here and not when the daemon starts.
  if (auto checked = edge::read_and_validate_config(config_path); !checked) {
    co_return make_unexpected("The Edge daemon would refuse its new configuration: " + checked.error().to_string());
  }
  announce(settings, 8, "Remote Edge Server is ready.");
  co_return expected<void, std::string>{};
}

}  // namespace vellmor::edge_remote
