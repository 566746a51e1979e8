/*
 * Drives the OpenSSH command-line programs as child processes to run scripts on a remote host,
 * upload files to it and manage its host key. The application's known_hosts file links the parts:
 * host_key_known looks a host up in it, scan_host_key fetches a key and its fingerprint, and
 * remember_host_key stores that key. The arguments from ssh_base_args accept only hosts recorded
 * there, so a key has to be remembered before run_ssh_script or upload_with_scp can connect.
 * Failures come back as readable text in the expected error.
 */
#include "vellmor/edge_remote/ssh_access.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "vellmor/ble/app_data_dir.hpp"
#include "vellmor/edge_install/child_process.hpp"
#include "vellmor/edge_install/edge_resources.hpp"
#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/read_file.hpp"

#include "trim.hpp"

namespace vellmor::edge_remote {
namespace {

using detail::trimmed;

namespace asio = boost::asio;
using edge_install::ChildCall;
using edge_install::ChildOutput;

constexpr std::size_t max_known_hosts = 1024 * 1024;
// Leaves room for ssh-keyscan's own limit of 15 seconds: even three such waits in a row, one per
// key type, take 45.
constexpr auto keyscan_timeout = std::chrono::seconds(60);


std::string decoded_error(const ChildOutput& output) { return std::string(trimmed(edge_install::child_error_text(output))); }

// Programs go by name, so the desktop's PATH picks them, as a shell would.
asio::awaitable<expected<ChildOutput, std::string>> run_program(std::string_view program, std::vector<std::string> args,
                                                                std::chrono::milliseconds timeout) {
  auto path = edge_install::find_executable(program, {});
  // A program that cannot be found is reported like one that failed to start. A program that ran
  // and failed is not an error at this level, so callers must also look at exit_status.
  if (!path) co_return make_unexpected(std::string(std::strerror(ENOENT)));
  ChildCall call{*path, std::move(args), {}, {}};
  call.timeout = timeout;
  co_return co_await edge_install::run_child(std::move(call));
}

// ssh expands %-tokens in the paths of its file options; the key path is meant as written.
std::string percent_literal(const std::string& path) {
  // Doubling each percent sign makes ssh restore the single one: "/keys/50%/id" is passed as
  // "/keys/50%%/id".
  std::string out;
  for (const char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// UserKnownHostsFile is split at blanks and reads quotes: the path goes quoted and escaped.
std::string quoted_option_path(const std::filesystem::path& path) {
  std::string out = "\"";
  // Percent signs are doubled first, then quotes and backslashes are escaped, because ssh undoes
  // the quoting before it expands tokens.
  for (const char c : percent_literal(path.string())) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs of blanks and tabs count as one separator, so no field is empty. The fields are views into
// the caller's text, which must outlive them. A newline is not a separator and stays in its field.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t", start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? line.size() : end;
  }
  return fields;
}


// A private temporary file holding `text`, removed with the object.
class ScratchFile {
 public:
  static expected<ScratchFile, std::string> holding(std::string_view text) {
    // mkstemp replaces the X characters in place, so after the call this string is the real path.
    // The file it creates is readable and writable by its owner only.
    std::string pattern = (std::filesystem::temp_directory_path() / "vellmor-host-key-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return make_unexpected(std::string(std::strerror(errno)));
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close may overwrite errno, so the value is kept for the message.
    const int saved = errno;
    ::close(fd);
    // Takes ownership before the write result is checked, so the file is also removed when the
    // write failed.
    ScratchFile file(pattern);
    if (!written) return make_unexpected(std::string(std::strerror(saved)));
    return file;
  }
  // The source is left with an empty path, which keeps its destructor from deleting the file that
  // now belongs to the new object.
  ScratchFile(ScratchFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

// Picks one key from ssh-keyscan output by type, whatever the order of the lines. If an ssh-rsa
// line comes first, it is taken with rank 3; a later ssh-ed25519 line has rank 0 and replaces it.
// Without a line of a listed type the result is empty.
std::optional<std::string> preferred_key_line(std::string_view scanned) {
  static constexpr std::array<std::string_view, 4> preference{"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                               "ssh-rsa"};
  std::optional<std::string> best;
  // Starts one past the last rank, meaning nothing found yet. Since only ranks below it are tried,
  // a second key of the same type does not replace the first.
  std::size_t best_rank = preference.size();
  std::size_t at = 0;
  while (at < scanned.size()) {
    auto end = scanned.find('\n', at);
    if (end == std::string_view::npos) end = scanned.size();
    const std::string_view line = scanned.substr(at, end - at);
    // May step one past the end after a last line without a newline, which simply ends the loop.
    at = end + 1;
    const auto fields = fields_of(line);
    // A usable line has exactly host, type and key; the "#" lines are ssh-keyscan's remarks.
    if (fields.size() != 3 || fields[0].starts_with("#")) continue;
    for (std::size_t rank = 0; rank < best_rank; ++rank) {
      if (fields[1] == preference[rank]) {
        best = fmt::format("{} {} {}", fields[0], fields[1], fields[2]);
        best_rank = rank;
        break;
      }
    }
  }
  return best;
}

// Only names the path; remember_host_key creates the folder and the file when the first key is
// stored.
expected<std::filesystem::path, std::string> default_known_hosts() {
  auto data = ble::app_data_dir();
  if (!data) return make_unexpected(std::move(data.error()));
  return *data / "ssh" / "known_hosts";
}

asio::awaitable<expected<void, std::string>> check_openssh_client() {
  auto version = co_await run_program("ssh", {"-V"}, std::chrono::seconds(30));
  if (!version) {
    co_return make_unexpected(fmt::format(
        "OpenSSH is unavailable ({}). Install or enable the OpenSSH client before using remote setup.", version.error()));
  }
  if (version->exit_status != 0) co_return make_unexpected(std::string("OpenSSH could not start. Verify ssh is on PATH."));
  static constexpr std::array<std::string_view, 1> scp_candidates{"/usr/bin/scp"};
  // scp is only looked up, not started, so this shows that it is present and no more.
  if (!edge_install::find_executable("scp", scp_candidates)) {
    co_return make_unexpected(
        std::string("OpenSSH scp is unavailable. Install or enable the OpenSSH client before using remote setup."));
  }
  co_return expected<void, std::string>{};
}

// The destination must stay the last element: run_ssh_script appends the remote command behind it,
// and upload_with_scp removes it. BatchMode makes ssh fail instead of waiting for a password
// nobody can type. With four unanswered probes 15 seconds apart, a dead connection is dropped
// after about a minute.
std::vector<std::string> ssh_base_args(const ValidatedTarget& target, const std::filesystem::path& known_hosts) {
  // Only the application's own known_hosts decides; a key it lacks or that changed is refused.
  return {"-i",
          percent_literal(target.private_key.string()),
          "-o",
          "UserKnownHostsFile=" + quoted_option_path(known_hosts),
          "-o",
          "GlobalKnownHostsFile=none",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "BatchMode=yes",
          "-o",
          "ConnectTimeout=15",
          "-o",
          "ServerAliveInterval=15",
          "-o",
          "ServerAliveCountMax=4",
          ssh_target(target)};
}

// The whole script travels as one argument, which ssh hands to the remote user's shell. Success
// returns standard output alone. The action completes the sentence "Could not ..." and is read
// after the child has ended, so its text must stay alive until then.
asio::awaitable<expected<std::string, std::string>> run_ssh_script(std::vector<std::string> args, std::string_view script,
                                                                  std::string_view action,
                                                                  std::chrono::milliseconds timeout) {
  args.emplace_back(script);
  auto ran = co_await run_program("ssh", std::move(args), timeout);
  if (!ran) co_return make_unexpected(fmt::format("Could not {} over SSH: {}", action, ran.error()));
  if (ran->exit_status != 0) co_return make_unexpected(fmt::format("Could not {}: {}", action, decoded_error(*ran)));
  co_return std::move(ran->out);
}

asio::awaitable<expected<void, std::string>> upload_with_scp(std::vector<std::string> args,
                                                            const std::filesystem::path& local_dir,
                                                            const ValidatedTarget& target,
                                                            std::string_view remote_dir) {
  constexpr std::string_view failed = "Could not upload the remote Compose configuration: {}";
  // Drops the ssh destination, since scp takes the remaining options but needs its own form of
  // target after the source.
  if (!args.empty()) args.pop_back();
  args.emplace_back("-r");
  // An absolute path: scp reads a colon before the first "/" as naming a host.
  std::error_code ec;
  const auto local = std::filesystem::absolute(local_dir, ec);
  if (ec) co_return make_unexpected(fmt::format(failed, ec.message()));
  args.push_back(local.lexically_normal().string());
  // With -r the folder itself is copied into remote_dir under its own name. The deployment script
  // expects it to arrive as "compose" in the staging folder.
  args.push_back(scp_destination(target, remote_dir));
  auto ran = co_await run_program("scp", std::move(args), std::chrono::minutes(30));
  if (!ran) co_return make_unexpected(fmt::format(failed, ran.error()));
  if (ran->exit_status != 0) co_return make_unexpected(fmt::format(failed, decoded_error(*ran)));
  co_return expected<void, std::string>{};
}

// True means that an entry for the host exists, not that the host still presents that key; ssh
// compares the two when it connects.
asio::awaitable<expected<bool, std::string>> host_key_known(const ValidatedTarget& target,
                                                            const std::filesystem::path& known_hosts) {
  std::error_code ec;
  // Before the first key is stored there is no file, which is an ordinary "not known" and not an
  // ssh-keygen error.
  if (!std::filesystem::exists(known_hosts, ec)) co_return false;
  auto found = co_await run_program("ssh-keygen", {"-F", target.host, "-f", known_hosts.string()}, std::chrono::seconds(30));
  if (!found) co_return make_unexpected(fmt::format("Could not read the known SSH host keys: {}", found.error()));
  if (found->exit_status == 0) co_return true;
  // ssh-keygen -F exits with 1 when the host has no entry; other non-zero statuses are reported as
  // errors.
  if (found->exit_status == 1) co_return false;
  co_return make_unexpected(fmt::format("Could not read the known SSH host keys: {}", decoded_error(*found)));
}

// Nothing is stored here; the caller gets the key line with its fingerprint and decides whether to
// pass it to remember_host_key.
asio::awaitable<expected<OfferedHostKey, std::string>> scan_host_key(const ValidatedTarget& target) {
  // The doubled braces leave one "{}" for the reason, filled in later. The host becomes part of
  // that format string, which works because validation admits no braces in it.
  const std::string failed = fmt::format("Could not read the SSH host key of {}: {{}}", target.host);
  auto scanned = co_await run_program("ssh-keyscan", {"-T", "15", "-t", "ed25519,ecdsa,rsa", target.host}, keyscan_timeout);
  if (!scanned) co_return make_unexpected(fmt::format(fmt::runtime(failed), scanned.error()));
  auto line = preferred_key_line(scanned->out);
  // The scan is judged by whether it yielded a usable key, not by its exit status.
  if (!line) {
    const std::string said = decoded_error(*scanned);
    co_return make_unexpected(fmt::format(fmt::runtime(failed), said.empty() ? "the host offered no key" : said));
  }
  // ssh-keygen reads the key from a file, and this one must exist until the listing is done; it is
  // deleted when the coroutine's frame ends.
  auto file = ScratchFile::holding(*line + "\n");
  if (!file) co_return make_unexpected(fmt::format(fmt::runtime(failed), file.error()));
  auto listed = co_await run_program("ssh-keygen", {"-l", "-E", "sha256", "-f", file->path()}, std::chrono::seconds(30));
  if (!listed) co_return make_unexpected(fmt::format(fmt::runtime(failed), listed.error()));
  const auto fields = fields_of(listed->out);
  // A listing reads like "256 SHA256:... host (ED25519)", so the fingerprint is the second field.
  if (listed->exit_status != 0 || fields.size() < 2 || !fields[1].starts_with("SHA256:")) {
    co_return make_unexpected(fmt::format(fmt::runtime(failed), decoded_error(*listed)));
  }
  co_return OfferedHostKey{std::move(*line), std::string(fields[1])};
}

std::string host_key_line(const OfferedHostKey& key) { return "Host key: " + key.fingerprint; }

// Rewrites the whole file with the old content first and the new line last. It does not look for
// an entry that is already there.
expected<void, std::string> remember_host_key(const std::filesystem::path& known_hosts, const OfferedHostKey& key) {
  const auto failed = [](const std::string& why) { return make_unexpected("Could not remember the SSH host key: " + why); };
  if (auto folder = ble::create_private_folders(known_hosts.parent_path()); !folder) return failed(folder.error());
  std::string content;
  if (auto existing = files::read_file(known_hosts, max_known_hosts)) {
    content = std::move(*existing);
    // Without this newline the new entry would be joined to an unfinished last line and both would
    // be unreadable.
    if (!content.empty() && content.back() != '\n') content += '\n';
  } else if (!existing.error().not_found()) {
    // Only an absent file counts as empty. After any other read error, writing would replace the
    // stored keys with the new one alone.
    return failed(existing.error().to_string());
  }
  content += key.line + "\n";
  if (auto written = files::write_private_file(known_hosts, content); !written) return failed(written.error().to_string());
  return {};
}

}  // namespace vellmor::edge_remote
