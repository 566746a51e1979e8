// The cloud enrollment's revocation against a stand-in of the cloud function: the daemon
// configuration's text before and after, the credential file, and the request as it arrived.
// The HTTPS runs happen in a private mount namespace where the system's CA bundle holds only a
// CA made for the test, since the revocation uses the system's ordinary verification.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/cloud_revocation.hpp"
#include "vellmor/fixtures/service_process.hpp"
#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::await_now;
using testing::read_text;
using testing::write_text;

// The fixed token that every credential written here carries. Tests look for it in the
// Authorization header of recorded requests, and check that it does not turn up in error texts.
constexpr const char* token = "tok-Zq8-4711-secret";
// Starts with a space because failure() appends it straight after the sentence giving the reason.
constexpr const char* restored_note = " The previous Cloud configuration was restored.";
constexpr const char* rejected =
    "The cloud rejected this credential. It may already be revoked; local enrollment was kept so an administrator "
    "can verify it.";

// Builds the credential file's text; the doubled braces are fmt's escape for literal ones.
// `version` and `devices` go in as raw JSON, so "2" becomes the number 2 and "[]" an empty list,
// while `expires` lands inside quotes. The defaults give a credential that loads, so a test
// changes just the field it is about.
std::string credential_json(const std::string& version = "1", const std::string& devices = R"(["ctl-1"])",
                            const std::string& expires = "2099-01-01T00:00:00Z") {
  return fmt::format(R"({{"version":{},"credential_id":"cred-7","installation_id":"inst-1","token":"{}",)"
                     R"("org_id":"org-1","device_ids":{},"site_id":null,"expires_at":"{}"}})",
                     version, token, devices, expires);
}

// A daemon configuration as a person may have left it: comments, unsorted keys, Cloud on.
std::string enrolled_config(const std::string& ingest_url, const std::string& credential_path = {}) {
  // [kyz_backend] has to stay the last table, since a credential path is appended to the end of
  // the text and would otherwise belong to another table. The values are pasted in without
  // escaping, so they must not hold quotes or backslashes.
  std::string text = "# written by hand\n[storage]\ntimescale_api_url = \"http://localhost:3001\"\n\n"
                     "[cloud]\nproject_id = \"farm-7\"\nenabled = true # forwarding\n\n"
                     "[kyz_backend]\ningest_url = \"" + ingest_url + "\"\n";
  if (!credential_path.empty()) text += "credential_path = \"" + credential_path + "\"\n";
  return text;
}

// What enrolled_config() with the same arguments must look like once Cloud is off: comments gone,
// tables and keys in alphabetical order, strings in single quotes, `enabled` false. The credential
// path is inserted before `ingest_url` because it sorts first. The comparison is on the whole
// text, so a change in how the configuration is written out shows up here.
std::string revoked_config(const std::string& ingest_url, const std::string& credential_path = {}) {
  std::string text = "[cloud]\nenabled = false\nproject_id = 'farm-7'\n\n[kyz_backend]\n";
  if (!credential_path.empty()) text += "credential_path = '" + credential_path + "'\n";
  return text + "ingest_url = '" + ingest_url + "'\n\n[storage]\ntimescale_api_url = 'http://localhost:3001'\n";
}

// Gives each test its own folder, holding the configuration and, by default, the credential beside
// it. A test writes both files, calls revoke() and then reads the folder to see what changed.
class CloudRevocation : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path() / "config.toml"; }
  // Where the configuration names no credential: beside it.
  fs::path credential() const { return dir_.path() / "edge-credentials.json"; }

  void write_config(const std::string& text) const { write_text(config(), text); }
  // An empty `path` means the default place beside the configuration. The mode is set explicitly
  // after writing, so it depends neither on the umask nor on what an earlier case in the same loop
  // left on the file.
  void write_credential(const std::string& text, mode_t mode = 0600, const fs::path& path = {}) const {
    const fs::path target = path.empty() ? credential() : path;
    write_text(target, text);
    ::chmod(target.c_str(), mode);
  }
  // Folds three outcomes into one string: the error text, the warning of a revocation that
  // succeeded with a remark, or "ok" when there is neither. A test can therefore compare one
  // value, but must tell an error from a warning by its wording.
  std::string revoke() const {
    auto result = await_now(revoke_cloud_credential(config()));
    if (!result) return result.error();
    return result->value_or("ok");
  }
  // The id matches the one in credential_json(). Passing "" as the note gives only the beginning
  // of the message, for cases where the reason ends in text from the system or a library that the
  // test does not pin down.
  std::string failure(const std::string& reason, const char* note = restored_note) const {
    return fmt::format("Could not revoke Cloud credential cred-7: {}{}", reason, note);
  }

  fixtures::TempDir dir_{"vellmor-revocation"};
};

TEST_F(CloudRevocation, WithoutACredentialCloudModeIsTurnedOffAndNothingIsSent) {
  // Nothing listens there: a request would fail the run.
  const std::string nowhere = fmt::format("http://127.0.0.1:{}/fn", fixtures::pick_free_port());
  struct Case {
    std::string before;
    std::string after;
  };
  // The three starting points are Cloud on, no [cloud] table at all, and Cloud already off. The
  // second shows that the table is created and that the rest is sorted as well: `b = 1, a = 2`
  // comes back as `a = 2, b = 1`. The third must come through with its text unchanged.
  const Case cases[] = {
      {enrolled_config(nowhere), revoked_config(nowhere)},
      {"# no cloud yet\n[storage]\nb = 1\na = 2\n", "[cloud]\nenabled = false\n\n[storage]\na = 2\nb = 1\n"},
      {"[cloud]\nenabled = false\n", "[cloud]\nenabled = false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write_config(c.before);
    EXPECT_EQ(revoke(), "ok");
    EXPECT_EQ(read_text(config()), c.after);
    struct stat status {};
    ASSERT_EQ(::stat(config().c_str(), &status), 0);
    // The file must end up readable and writable by its owner alone, whatever mode write_text()
    // gave it.
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    // The new text goes through a staging file beside the configuration, and a successful run must
    // not leave it behind.
    EXPECT_FALSE(fs::exists(dir_.path() / "config.toml.staging"));
  }
  // A folder where the credential should be is no credential either.
  fs::create_directory(credential());
  write_config(enrolled_config(nowhere));
  EXPECT_EQ(revoke(), "ok");
  EXPECT_EQ(read_text(config()), revoked_config(nowhere));
}

// The staging name is taken by a link to another file before the run. Writing through the link
// would overwrite the victim, and renaming the link itself into place would turn the configuration
// into a link; the checks on the victim's text and on is_symlink() cover one each.
TEST_F(CloudRevocation, AStagingNameLeftOrPlantedIsReplacedNeverFollowed) {
  const fs::path victim = dir_.path() / "victim";
  write_text(victim, "keep me");
  fs::create_symlink(victim, dir_.path() / "config.toml.staging");
  write_config("[cloud]\nenabled = true\n");
  EXPECT_EQ(revoke(), "ok");
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_EQ(read_text(config()), "[cloud]\nenabled = false\n");
  EXPECT_FALSE(fs::is_symlink(config()));
}

TEST_F(CloudRevocation, AConfigurationThatCannotBeReadOrEditedStaysAsItWas) {
  const std::string path = config().string();
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // The settings are read first, so their reader's sentence comes before any edit is tried.
      {"# text\ncloud = \"on\"\n",
       "Could not parse " + path + ": TOML parse error at line 2, column 9\ninvalid type: string \"on\", expected a table"},
      {"[cloud]\nenabled = \"yes\"\n", "Could not parse " + path +
                                          ": TOML parse error at line 2, column 11\ninvalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_config(c.text);
    // A loadable credential is in place, so the configuration alone can cause the error, and
    // finding the file afterwards shows that the run did not delete it.
    write_credential(credential_json());
    EXPECT_EQ(revoke(), c.error);
    EXPECT_EQ(read_text(config()), c.text);
    EXPECT_TRUE(fs::exists(credential()));
  }
  // The credential from the last case is still there; the missing configuration is reported all
  // the same.
  fs::remove(config());
  EXPECT_EQ(revoke(), "Could not read " + path + ": No such file or directory");
}

TEST_F(CloudRevocation, ACredentialThatDoesNotLoadPutsTheFormerTextBackAndSendsNothing) {
  const std::string nowhere = fmt::format("http://127.0.0.1:{}/fn", fixtures::pick_free_port());
  const std::string path = credential().string();
  struct Case {
    std::string credential;
    mode_t mode;
    std::string reason;
  };
  // Each case spoils one thing: the mode, the version, the device list, the expiry or the JSON
  // syntax. In the first the content is good and only the group's read bit is wrong, which the
  // message prints in octal as 640. Two reasons stop at a colon because what follows is the detail
  // of the validator or parser.
  const Case cases[] = {
      {credential_json(), 0640,
       "edge credential file " + path + " must not be accessible by group or other users (mode 640)"},
      {credential_json("2"), 0600, "unsupported edge credential file version 2"},
      {credential_json("1", "[]"), 0600, "invalid edge credential: "},
      {credential_json("1", R"(["ctl-1"])", "2026-01-31T12:00:00Z"), 0600,
       "edge credential expired at 2026-01-31 12:00:00 UTC"},
      {"{", 0600, "invalid edge credential JSON in " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    write_config(enrolled_config(nowhere));
    write_credential(c.credential, c.mode);
    const auto error = revoke();
    const std::string start = "Could not load the Cloud installation credential at " + path + ": " + c.reason;
    // Beginning and end are checked separately, leaving the detail between them open. `error` is
    // streamed so that a mismatch shows the whole message.
    EXPECT_EQ(error.substr(0, start.size()), start) << error;
    EXPECT_TRUE(error.ends_with(". Cloud mode was left unchanged.")) << error;
    EXPECT_EQ(error.find(token), std::string::npos);
    // A configuration left switched off would read like revoked_config(), so equality with the
    // handwritten text, comments and key order included, proves that the former bytes are back and
    // not a re-serialized copy.
    EXPECT_EQ(read_text(config()), enrolled_config(nowhere));
    EXPECT_TRUE(fs::exists(credential()));
  }
}

TEST_F(CloudRevocation, NoAnswerOrNoAddressRestoresTheFormerText) {
  const auto port = fixtures::pick_free_port();
  struct Case {
    std::string ingest;
    std::string reason;
  };
  // The first address is well formed but has no listener, so the request itself fails. The other
  // two, one not a URL and one with a scheme other than HTTP, are turned down while the client is
  // being set up, hence the different reason.
  const Case cases[] = {
      {fmt::format("http://127.0.0.1:{}/fn", port), "Credential revocation network error: "},
      {"not a url", "Could not initialize secure HTTP client: "},
      {"ftp://127.0.0.1/fn", "Could not initialize secure HTTP client: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ingest);
    write_config(enrolled_config(c.ingest));
    write_credential(credential_json());
    const auto error = revoke();
    const std::string start = failure(c.reason, "");
    EXPECT_EQ(error.substr(0, start.size()), start) << error;
    // The reason must close with a full stop before the note, so that the two read as separate
    // sentences.
    EXPECT_TRUE(error.ends_with(std::string(".") + restored_note)) << error;
    EXPECT_EQ(read_text(config()), enrolled_config(c.ingest));
    EXPECT_TRUE(fs::exists(credential()));
  }
}

// The stand-in with a certificate from a CA of this test; nothing outside the namespace trusts it.
struct CloudStandIn {
  // Starts the server and returns once it accepts connections. gtest's ASSERT macros cannot be
  // used in a constructor, so failures are recorded with EXPECT and a failed start returns by
  // hand, leaving `process` null.
  CloudStandIn(const fs::path& certs, const fs::path& records) {
    fixtures::ServiceProcess::Options options;
    options.program = "/usr/bin/python3";
    options.args = {fmt::format("{}/cloud_function_standin.py", VELLMOR_EDGE_INSTALL_TESTS),
                    (certs / "cloud.pem").string(),
                    (certs / "cloud.key").string(),
                    std::to_string(https_port),
                    std::to_string(http_port),
                    records.string()};
    auto started = fixtures::ServiceProcess::start(std::move(options));
    EXPECT_TRUE(started) << started.error();
    if (!started) return;
    process = std::move(*started);
    // Without this wait the first request could arrive before the ports are open and fail as a
    // network error.
    EXPECT_TRUE(process->wait_for_output("LISTENING", 20s)) << process->err();
  }
  std::string https(const std::string& path) const { return fmt::format("https://127.0.0.1:{}{}", https_port, path); }
  std::string http(const std::string& host, const std::string& path) const {
    return fmt::format("http://{}:{}{}", host, http_port, path);
  }

  // The ports are picked by member initializers, which run before the constructor's body, so they
  // are already set when the arguments are put together.
  std::uint16_t https_port = fixtures::pick_free_port();
  std::uint16_t http_port = fixtures::pick_free_port();
  std::unique_ptr<fixtures::ServiceProcess> process;
};

// Reads the recorded requests, one JSON object per line, and deletes the record, so each call
// returns only what arrived since the one before. Loops over cases rely on this to count a single
// request per case. A missing file means no request and gives an empty list.
std::vector<json> requests_seen(const fs::path& records) {
  std::vector<json> out;
  std::ifstream in(records / "requests.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  fs::remove(records / "requests.jsonl");
  return out;
}

// The CA and the stand-in's certificate, made by openssl for this run.
void make_test_ca(const fs::path& folder) {
  // Both paths are put in single quotes for the shell, so they may hold spaces but no single
  // quote. A failed ASSERT here leaves this helper only; the calling test goes on.
  const auto command = fmt::format("sh '{}/make_test_ca.sh' '{}'", VELLMOR_EDGE_INSTALL_TESTS, folder.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// Runs with the machine's ordinary CA bundle, which does not know the test's CA. One folder serves
// for both the certificates and the request record.
TEST_F(CloudRevocation, OutsideTheTestsTrustTheStandInsCertificateIsRefusedAndTheTokenKept) {
  fixtures::TempDir certs{"vellmor-cloud-ca"};
  make_test_ca(certs.path());
  CloudStandIn cloud(certs.path(), certs.path());
  write_config(enrolled_config(cloud.https("/204")));
  write_credential(credential_json());
  const auto error = revoke();
  const std::string start = failure("Credential revocation network error: ", "");
  EXPECT_EQ(error.substr(0, start.size()), start) << error;
  // The certificate is refused during the TLS handshake, before any HTTP is sent, so the server
  // has nothing to record and the token has not left the process.
  EXPECT_TRUE(requests_seen(certs.path()).empty());
  EXPECT_EQ(read_text(config()), enrolled_config(cloud.https("/204")));
  EXPECT_TRUE(fs::exists(credential()));
}

// This test binary again, under `unshare -m`, with the test CA as the system's bundle and
// cloud.test as a name for 127.0.0.1; the DISABLED_ tests below run there.
TEST(CloudRevocationNamespace, RevocationsAgainstTheCloudStandInPassInAPrivateMountNamespace) {
  fixtures::TempDir certs{"vellmor-cloud-ca"};
  make_test_ca(certs.path());
  write_text(certs.path() / "hosts", "127.0.0.1 localhost\n127.0.0.1 cloud.test\n");
  // Resolves the link to the binary's real path here, because within the shell command /proc/self
  // would refer to another process.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The variable passes the certificate folder to the inner run, where SetUp() reads it. The inner
  // tests carry the DISABLED_ prefix so that an ordinary run passes them over, which is why the
  // flag to run them is needed along with the filter. Standard error is merged in so that a
  // failure shows the inner output in full.
  const std::string command = fmt::format(
      "VELLMOR_CLOUD_CA_DIR='{0}' unshare -m --propagation private /bin/sh '{1}/ca_bundle_namespace.sh' "
      "'{0}/ca.pem' '{0}/hosts' '{2}' --gtest_also_run_disabled_tests --gtest_filter='CloudStandInNamespace.*' 2>&1",
      certs.path().string(), VELLMOR_EDGE_INSTALL_TESTS, self);
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose() gives the wait status of the shell, and 0 means that it exited normally with code 0.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // The inner run must have run the tests, not filtered them all away.
  EXPECT_NE(output.find("[  PASSED  ] 4 tests."), std::string::npos) << output;
}

// Adds a running server and read-only mounts to the folder and helpers of CloudRevocation. It
// needs the mount rights and the replaced CA bundle of the private namespace.
class CloudStandInNamespace : public CloudRevocation {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VELLMOR_CLOUD_CA_DIR");
    // A fatal failure in SetUp() makes gtest skip the test's body, so `cloud_` is not used while
    // null.
    ASSERT_NE(dir, nullptr) << "runs only inside the namespace of the test above";
    cloud_ = std::make_unique<CloudStandIn>(dir, records_.path());
  }
  // Runs before the members are destroyed, so the folders are writable again when the TempDir
  // objects remove them. The result of umount() is ignored, since a listed folder may not have
  // been mounted if the test failed early.
  void TearDown() override {
    for (const auto& folder : read_only_) ::umount(folder.c_str());
  }
  std::vector<json> requests() const { return requests_seen(records_.path()); }
  // Read-only (root ignores mode bits) once the stand-in has the request; undone after the test.
  void freeze_on_request(const fs::path& folder) {
    // The server does the mounting, at a moment the test cannot see, so the folder is listed for
    // unmounting in advance. The file named `freeze` tells the server which folder to take.
    read_only_.push_back(folder);
    write_text(records_.path() / "freeze", folder.string());
  }
  void make_read_only(const fs::path& folder) {
    read_only_.push_back(folder);
    // Two steps are needed because Linux ignores MS_RDONLY on the call that creates a bind mount.
    // The folder is first bound onto itself, then that mount alone is remounted read-only, leaving
    // the rest of the file system writable.
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  }

  fixtures::TempDir records_{"vellmor-cloud-records"};
  std::unique_ptr<CloudStandIn> cloud_;
  std::vector<fs::path> read_only_;
};

TEST_F(CloudStandInNamespace, DISABLED_TheCloudsAnswerDecidesWhetherTheCredentialGoes) {
  struct Case {
    std::string path;
    std::string outcome;
  };
  // Both success codes must count as revoked, and the other answers must keep the credential. 599
  // has no registered reason phrase, so the message carries the placeholder instead.
  const Case cases[] = {
      {"/204", "ok"},
      {"/200", "ok"},
      {"/401", failure(rejected)},
      {"/500", failure("Cloud credential revocation failed with HTTP 500 Internal Server Error; local enrollment was kept.")},
      {"/599", failure("Cloud credential revocation failed with HTTP 599 <unknown status code>; local enrollment was kept.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Trailing slashes of the function's address are not sent.
    const std::string ingest = cloud_->https(c.path + "//");
    write_config(enrolled_config(ingest));
    write_credential(credential_json());
    EXPECT_EQ(revoke(), c.outcome);
    const bool revoked = c.outcome == "ok";
    EXPECT_EQ(read_text(config()), revoked ? revoked_config(ingest) : enrolled_config(ingest));
    EXPECT_EQ(fs::exists(credential()), !revoked);
    const auto seen = requests();
    // Exactly one request, even after a 500: a refused revocation is not tried again. ASSERT also
    // protects the accesses to seen[0] below.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0]["method"], "POST");
    // The address ends in "/204//" for the first case, and the path that arrives is "/204".
    EXPECT_EQ(seen[0]["path"], c.path);
    EXPECT_EQ(seen[0]["headers"]["authorization"], std::string("Bearer ") + token);
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
    // The body is compared as a string, so spacing counts as well as content.
    EXPECT_EQ(seen[0]["body"], R"({"op":"revoke_credential"})");
  }
}

TEST_F(CloudStandInNamespace, DISABLED_ARestoreThatFailsIsReportedAndLeavesCloudModeOff) {
  const std::string ingest = cloud_->https("/500/freeze");
  write_config(enrolled_config(ingest));
  write_credential(credential_json());
  // The timing is the point: Cloud mode is switched off on disk before the request is sent, and
  // the folder turns read-only once the request has arrived. The first write succeeds and only the
  // one that should put the old text back fails.
  freeze_on_request(dir_.path());
  const auto error = revoke();
  const std::string start =
      failure("Cloud credential revocation failed with HTTP 500 Internal Server Error; local enrollment was kept.",
              " Configuration rollback also failed (");
  EXPECT_EQ(error.substr(0, start.size()), start) << error;
  EXPECT_NE(error.find("Read-only file system"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("); restore config.toml before restarting Vellmor.")) << error;
  // With the restore blocked, the switched-off text stays, and the message asks for the file to be
  // restored by hand.
  EXPECT_EQ(read_text(config()), revoked_config(ingest));
  EXPECT_TRUE(fs::exists(credential()));
  EXPECT_EQ(requests().size(), 1U);
}

TEST_F(CloudStandInNamespace, DISABLED_ACredentialThatCannotBeDeletedIsNamedInTheWarning) {
  // The credential gets a folder of its own so that it alone can be frozen. Deleting a file needs
  // write access to its folder, while the configuration one level up can still be rewritten.
  const fs::path keys = dir_.path() / "keys";
  const fs::path kept = keys / "c.json";
  const std::string ingest = cloud_->https("/204");
  write_config(enrolled_config(ingest, kept.string()));
  write_credential(credential_json(), 0600, kept);
  make_read_only(keys);
  // The cloud has already accepted the revocation, so Cloud mode stays off and the text names the
  // leftover file instead of reporting a failed revocation.
  EXPECT_EQ(revoke(), "Cloud access was revoked, but " + kept.string() + " could not be removed: Read-only file system");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(read_text(config()), revoked_config(ingest, kept.string()));
  EXPECT_EQ(requests().size(), 1U);
}

TEST_F(CloudStandInNamespace, DISABLED_PlainHttpCarriesTheTokenOnlyToLoopback) {
  // cloud.test is 127.0.0.1 here: only the name keeps the token from being sent.
  const std::string refused = cloud_->http("cloud.test", "/204");
  write_config(enrolled_config(refused));
  write_credential(credential_json());
  const auto error = revoke();
  const std::string start = failure("Could not initialize secure HTTP client: ", "");
  EXPECT_EQ(error.substr(0, start.size()), start) << error;
  EXPECT_TRUE(error.ends_with(std::string(".") + restored_note)) << error;
  EXPECT_EQ(error.find(token), std::string::npos);
  // The address is turned down before a connection is made, although the server is listening on
  // that port and would have answered 204.
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(read_text(config()), enrolled_config(refused));
  EXPECT_TRUE(fs::exists(credential()));

  // The same name over HTTPS, and plain HTTP to a loopback address, do carry it.
  for (const auto& ingest :
       {fmt::format("https://cloud.test:{}/204", cloud_->https_port), cloud_->http("127.0.0.1", "/204")}) {
    SCOPED_TRACE(ingest);
    write_config(enrolled_config(ingest));
    // Written again for each address, because a successful revocation deletes the credential.
    write_credential(credential_json());
    EXPECT_EQ(revoke(), "ok");
    EXPECT_FALSE(fs::exists(credential()));
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0]["headers"]["authorization"], std::string("Bearer ") + token);
  }
}

}  // namespace
}  // namespace vellmor::edge_install
