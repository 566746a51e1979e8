// The local Edge Server's upkeep: versions and the release check against a loopback release site
// (Python's http.server), and the privileged runs against stand-ins at the fixed paths of pkexec
// and both programs, mounted in a private mount namespace this test makes with `unshare -m`.

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "edge_peers.hpp"
#include "maintenance_peers.hpp"
#include "vellmor/edge_trust/local_maintenance.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::edge_trust {
namespace local_maintenance_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets or unsets one environment variable for a scope and puts the earlier state back at the end.
// Two objects for the same name may be nested, since locals are destroyed in reverse order and
// each one restores what it found.
class ScopedVariable {
 public:
  // std::nullopt removes the variable, which is not the same as setting it to an empty string.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv need not stay
    // valid after setenv or unsetenv.
    if (const char* old = std::getenv(name)) saved_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // An empty saved_ means that the variable did not exist before, so it is removed again and not
  // left behind as an empty one.
  ~ScopedVariable() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// The temporary stream is flushed and closed at the end of the statement, so another process can
// read the whole text once this returns. Earlier content is replaced, and binary mode keeps line
// ends as given.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Folds a parse result into one string, so that a table can hold good and refused inputs side by
// side. The numbers are printed from their parsed values, which is why "+1.4.+1" comes back as
// "1.4.1", and the dash is put back before a pre-release.
std::string version_text(const std::optional<EdgeVersion>& v) {
  if (!v) return "invalid";
  return fmt::format("{}.{}.{}{}", v->major, v->minor, v->patch, v->pre_release ? "-" + *v->pre_release : "");
}

// White space around the text is dropped, but not inside it, and each number may have one plus
// sign. The first dash after the numbers starts the pre-release, so "1.0.0-a-b" has the
// pre-release "a-b". A number must fit in 64 unsigned bits: 18446744073709551615 is the last
// accepted value and one more is refused.
TEST(EdgeVersions, ParsingTakesThreeNumbersAndAnOptionalPreRelease) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.4.0", "1.4.0"},
      {" 1.4.0\n", "1.4.0"},
      {"+1.4.+1", "1.4.1"},
      {"1.8.0-rc.2", "1.8.0-rc.2"},
      {"1.0.0-a-b", "1.0.0-a-b"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", "invalid"},
      {"1.4", "invalid"},
      {"1.4.0.1", "invalid"},
      {"1.4.0-", "invalid"},
      {"1..0", "invalid"},
      {"1.+.0", "invalid"},
      {"++1.0.0", "invalid"},
      {"v1.4.0", "invalid"},
      {"1.4.0 beta", "invalid"},
      {"-1.4.0", "invalid"},
      {"", "invalid"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(version_text(parse_edge_version(text)), expected) << text;
}

// The numbers are compared as numbers, from major to patch, so 1.10.0 is above 1.9.0. With equal
// numbers only the step from a pre-release to none counts as newer. Two pre-releases of the same
// version are not ordered, so going from 1.4.0-a to 1.4.0-b offers nothing.
TEST(EdgeVersions, ANewerReleaseIsGreaterOrDropsTheInstalledPreRelease) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"1.4.0", "1.4.1", true},       {"1.4.0-beta", "1.4.0", true},  {"1.4.0", "1.4.0-rc1", false},
      {"1.4.0-a", "1.4.0-b", false},  {"1.9.9", "2.0.0-rc1", true},   {"1.4.0", "1.4.0", false},
      {"2.0.0", "1.99.99", false},    {"1.10.0", "1.9.0", false},     {"1.4.9", "1.5.0", true},
  };
  for (const auto& [installed, latest, newer] : cases) {
    // Both results are dereferenced unchecked, so a row added to this table must hold versions
    // that parse.
    EXPECT_EQ(edge_update_is_newer(*parse_edge_version(installed), *parse_edge_version(latest)), newer)
        << installed << " -> " << latest;
  }
}

// The first argument is the value from the environment, where null stands for an unset variable.
// It replaces the built-in base only when it starts with http or https. Whichever base is used
// loses all its trailing slashes before "/latest.json" is added.
TEST(EdgeVersions, TheDocumentUrlTakesAnHttpBaseFromTheEnvironmentAndOneSlash) {
  const std::string builtin = "https://releases.test/edge";
  EXPECT_EQ(edge_release_document_url(nullptr, builtin), "https://releases.test/edge/latest.json");
  EXPECT_EQ(edge_release_document_url("ftp://mirror.test/edge", builtin), "https://releases.test/edge/latest.json");
  EXPECT_EQ(edge_release_document_url("http://127.0.0.1:9/e//", builtin), "http://127.0.0.1:9/e/latest.json");
  EXPECT_EQ(edge_release_document_url("https://m.test/", builtin + "/"), "https://m.test/latest.json");
  // An empty value has no http scheme, so it falls back like an unset one.
  EXPECT_EQ(edge_release_document_url("", builtin + "//"), "https://releases.test/edge/latest.json");
}

// Each test puts files into the two temporary folders and then runs check(), which asks the
// loopback site over HTTP and returns the whole record as JSON text. The server reads the folder
// for each request, so a test can change the document without starting it again.
class EdgeUpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before the tests write latest.json, because an output stream does not
    // create missing folders.
    fs::create_directories(site_.path() / "edge");
    write_file(install_.path() / "docker-compose.yml", "services: {}\n");
    port_ = fixtures::pick_free_port();
    server_ = maintenance_peers::start_release_site(site_.path(), port_);
    // A fatal failure in SetUp skips the test body, so no case runs without its site.
    ASSERT_TRUE(server_);
  }

  // Has no slash at its end; the tests add slashes where they want to show that these are trimmed.
  std::string base() const { return fmt::format("http://127.0.0.1:{}/edge", port_); }

  // Only the install folder is set here, and just for this one call. VELLMOR_EDGE_BASE_URL stays
  // in the hands of the test, since it decides whether the builtin base is used at all.
  std::string check(const std::string& builtin) {
    const ScopedVariable dir("VELLMOR_EDGE_DIR", install_.path().string());
    return io_.run(check_edge_update(builtin)).to_json();
  }

  // Members are destroyed from the last to the first, so the threads and the server are gone
  // before the folders they use.
  edge_peers::TempDir site_;
  edge_peers::TempDir install_;
  std::uint16_t port_ = 0;
  std::unique_ptr<fixtures::ServiceProcess> server_;
  fixtures::IoThreads io_{2};
};

// An installed version that is missing or does not parse gives null without an error, while
// trouble with the site fills error and leaves latest null. Both keep updateAvailable false. The
// latest version is reported as the site wrote it, so "+1.4.1" keeps its plus sign although it is
// compared as 1.4.1.
TEST_F(EdgeUpdateCheckTest, TheRecordComparesTheInstalledVersionWithTheReleaseSites) {
  struct Case {
    // std::nullopt stands for an install folder without a VERSION file.
    std::optional<std::string> version_file;
    std::string document;
    // Goes into a file beside the document, which makes the site answer with this status. Without
    // it the document is served normally.
    std::optional<int> status;
    std::string expected;
  };
  // Unknown fields such as notes are ignored and white space after the object is allowed. Other
  // text after it, a repeated version field or a version that is no string makes the whole answer
  // invalid.
  const std::vector<Case> cases = {
      {"1.4.0\n", R"({"version":"1.4.1","notes":"x"})", std::nullopt,
       R"({"installed":"1.4.0","latest":"1.4.1","updateAvailable":true,"error":null})"},
      {"1.4.0-beta", R"({"version":"1.4.0"}  )" "\n", std::nullopt,
       R"({"installed":"1.4.0-beta","latest":"1.4.0","updateAvailable":true,"error":null})"},
      {"1.4.0", R"({"version":"1.4.0-rc1"})", std::nullopt,
       R"({"installed":"1.4.0","latest":"1.4.0-rc1","updateAvailable":false,"error":null})"},
      {"1.4.0", R"({"version":"+1.4.1"})", std::nullopt,
       R"({"installed":"1.4.0","latest":"+1.4.1","updateAvailable":true,"error":null})"},
      {"1.4", R"({"version":"1.4.1"})", std::nullopt,
       R"({"installed":null,"latest":"1.4.1","updateAvailable":false,"error":null})"},
      {std::nullopt, R"({"version":"1.4.1"})", std::nullopt,
       R"({"installed":null,"latest":"1.4.1","updateAvailable":false,"error":null})"},
      {"1.4.0", R"({"version":"v1.4.1"})", std::nullopt,
       R"({"installed":"1.4.0","latest":null,"updateAvailable":false,"error":"The download site lists an invalid version"})"},
      {"1.4.0", R"({"release":"1.4.1"})", std::nullopt,
       R"({"installed":"1.4.0","latest":null,"updateAvailable":false,"error":"The download site answer is not valid"})"},
      {"1.4.0", R"({"version":"1.4.1","version":"1.4.2"})", std::nullopt,
       R"({"installed":"1.4.0","latest":null,"updateAvailable":false,"error":"The download site answer is not valid"})"},
      {"1.4.0", R"({"version":"1.4.1"} x)", std::nullopt,
       R"({"installed":"1.4.0","latest":null,"updateAvailable":false,"error":"The download site answer is not valid"})"},
      {"1.4.0", R"({"version":141})", std::nullopt,
       R"({"installed":"1.4.0","latest":null,"updateAvailable":false,"error":"The download site answer is not valid"})"},
      {"1.4.0", R"({"version":"1.4.1"})", 404,
       R"({"installed":"1.4.0","latest":null,"updateAvailable":false,"error":"The download site answered 404"})"},
      {"1.4.0", R"({"version":"1.4.1"})", 503,
       R"({"installed":"1.4.0","latest":null,"updateAvailable":false,"error":"The download site answered 503"})"},
  };
  // The built-in base given to check() below leads elsewhere, so the expected records can come
  // only from this base. Its two extra slashes must be trimmed for the request to find the
  // document.
  const ScopedVariable env_base("VELLMOR_EDGE_BASE_URL", base() + "//");
  for (const auto& c : cases) {
    // The cases share both folders, so leftovers are removed first; otherwise the 404 of one case
    // would also answer the next. Removing a file that does not exist is no error.
    fs::remove(install_.path() / "VERSION");
    if (c.version_file) write_file(install_.path() / "VERSION", *c.version_file);
    write_file(site_.path() / "edge" / "latest.json", c.document);
    fs::remove(site_.path() / "edge" / "latest.json.status");
    if (c.status) write_file(site_.path() / "edge" / "latest.json.status", std::to_string(*c.status));
    EXPECT_EQ(check("https://127.0.0.1:9/unused"), c.expected) << c.document;
  }
}

TEST_F(EdgeUpdateCheckTest, AnotherSchemeFallsBackToTheBuiltInBaseAndNoAnswerIsAnUnreachableSite) {
  write_file(install_.path() / "VERSION", "2.0.0");
  write_file(site_.path() / "edge" / "latest.json", R"({"version":"2.0.1"})");
  {
    // Nothing could be fetched from this address, so the good record shows that the built-in base
    // was used in its place.
    const ScopedVariable env_base("VELLMOR_EDGE_BASE_URL", "ftp://127.0.0.1:9/edge");
    EXPECT_EQ(check(base() + "/"), R"({"installed":"2.0.0","latest":"2.0.1","updateAvailable":true,"error":null})");
  }
  // Removed explicitly, so that a value set in the shell that starts the tests cannot send the
  // check to another site.
  const ScopedVariable env_base("VELLMOR_EDGE_BASE_URL", std::nullopt);
  // No server is started on this port, so the connection fails before there is any HTTP status to
  // report.
  const auto closed = fixtures::pick_free_port();
  EXPECT_EQ(check(fmt::format("http://127.0.0.1:{}/edge", closed)),
            R"({"installed":"2.0.0","latest":null,"updateAvailable":false,)"
            R"("error":"Cannot reach the download site. Check the internet connection."})");
}

// The privileged runs: this test starts the same binary again in its own mount namespace, where
// the DISABLED_ tests below run against the stand-ins.
TEST(EdgeMaintenance, PrivilegedRunsPassInANamespaceOfStandIns) {
  edge_peers::TempDir folder;
  // The tests carry the DISABLED_ prefix so that an ordinary run leaves them out, as the same
  // paths would then lead to the real programs of the machine.
  const auto run = maintenance_peers::run_in_standin_namespace(folder.path(), "StandInNamespace.*");
  // The 5 in the next check is the number of StandInNamespace tests and must change when one is
  // added or removed.
  EXPECT_EQ(run.status, 0) << run.output;
  // The inner run must have run the tests, not filtered them all away.
  EXPECT_NE(run.output.find("[  PASSED  ] 5 tests."), std::string::npos) << run.output;
}

class StandInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("VELLMOR_STANDIN_DIR");
    ASSERT_NE(dir, nullptr) << "runs only inside the namespace of the test above";
    folder_ = dir;
    // Records and a release file from an earlier test would spoil the counts and end a held run at
    // once.
    fs::remove(folder_ / "calls.jsonl");
    fs::remove(folder_ / "release");
    outcome("exit 0");
  }

  // Must be written before the run it is meant for, and stays in force for later runs until it is
  // changed.
  void outcome(const std::string& what) { write_file(folder_ / "outcome", what); }

  // Reads the file afresh at each call. Before the first start there is no file, the first getline
  // fails and the result is empty.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(folder_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Waits for the run to end and folds success and error into one string, so a test can compare
  // either with one sentence. std::nullopt asks for an update without naming a version.
  std::string update(std::optional<std::string> version) {
    auto result = io_.run(run_edge_update(std::move(version)));
    return result ? "ok" : result.error();
  }
  std::string reset() {
    auto result = io_.run(reset_edge_admin_password());
    return result ? "ok" : result.error();
  }

  fs::path folder_;
  fixtures::IoThreads io_{2};
};

TEST_F(StandInNamespace, DISABLED_TheUpdateHandsTheCheckedVersionToPkexecOnNullStreams) {
  EXPECT_EQ(update("1.8.0-rc.2"), "ok");
  EXPECT_EQ(update(std::nullopt), "ok");
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2U);
  // The version is passed on unchanged as the last argument. Without one, as in the second record,
  // the argument is left out and not sent empty.
  EXPECT_EQ(recorded[0]["argv"], nlohmann::json({"/usr/bin/pkexec", "/usr/local/sbin/vellmor-edge-update", "1.8.0-rc.2"}));
  // These are standard input, output and error, in that order.
  EXPECT_EQ(recorded[0]["fds"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(recorded[1]["argv"], nlohmann::json({"/usr/bin/pkexec", "/usr/local/sbin/vellmor-edge-update"}));

  // Refused before pkexec, and the flag is cleared each time.
  for (const std::string& bad : std::vector<std::string>{"", "1.8.0 rc", "1.8/0", std::string(63, '1') + ".0", "-1.8.0", "1.8", "1.8.0-",
                                "v1.8.0", "1.8.0+x"}) {
    // A refusal that left the running flag set would make the next call answer that an update is
    // already running, so the same sentence each time also proves the flag is cleared.
    EXPECT_EQ(update(bad), "Invalid version") << bad;
  }
  EXPECT_EQ(calls().size(), 2U);
  // 64 characters are still allowed.
  const std::string longest = "1.0.0-" + std::string(58, 'a');
  // "1.0.0-" has 6 characters and 58 more make 64, so the one letter added below reaches 65 and is
  // refused.
  ASSERT_EQ(longest.size(), 64U);
  EXPECT_EQ(update(longest), "ok");
  EXPECT_EQ(update(longest + "a"), "Invalid version");

  outcome("run");
  EXPECT_EQ(update("2.0.0"), "ok");
  recorded = calls();
  // Two runs from the start, one with the longest version, then pkexec and the program it started
  // make five. The last record therefore has no pkexec in front.
  ASSERT_EQ(recorded.size(), 5U);
  EXPECT_EQ(recorded[4]["argv"], nlohmann::json({"/usr/local/sbin/vellmor-edge-update", "2.0.0"}));
}

TEST_F(StandInNamespace, DISABLED_EachEndOfPkexecHasItsSentence) {
  const std::string not_updated = "The Edge Server was not updated. You did not give the administrator password.";
  const std::string unfinished =
      "The update did not finish. See update.log in the install folder, or run: sudo vellmor-edge-update";
  const std::string not_reset = "The password was not reset. You did not give the administrator password.";
  const std::string reset_failed = "The password was not reset. Run: sudo vellmor-edge-reset-admin";
  // Each row holds the outcome, the answer of the update and the answer of the reset. Only 126 and
  // 127 count as a password not given; any other failing code, and an end by signal, counts as a
  // failed run.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"exit 0", "ok", "ok"},
      {"exit 126", not_updated, not_reset},
      {"exit 127", not_updated, not_reset},
      {"exit 1", unfinished, reset_failed},
      {"exit 128", unfinished, reset_failed},
      {"signal", unfinished, reset_failed},
  };
  for (const auto& [what, updated, was_reset] : cases) {
    outcome(what);
    EXPECT_EQ(update("1.4.1"), updated) << what;
    EXPECT_EQ(reset(), was_reset) << what;
  }
  const auto recorded = calls();
  // Each case records an update and then a reset, so index 1 below is the reset of the first case.
  ASSERT_EQ(recorded.size(), 2 * cases.size());
  EXPECT_EQ(recorded[1]["argv"], nlohmann::json({"/usr/bin/pkexec", "/usr/local/sbin/vellmor-edge-reset-admin"}));
  EXPECT_EQ(recorded[1]["fds"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
}

TEST_F(StandInNamespace, DISABLED_MissingProgramsAreNamedAndNothingRuns) {
  const std::string update_missing = "vellmor-edge-update is not installed. Run the Edge Server installer again.";
  const std::string reset_missing = "vellmor-edge-reset-admin is not installed. Run the Edge Server installer again.";
  const fs::path update_program = "/usr/local/sbin/vellmor-edge-update";
  const fs::path reset_program = "/usr/local/sbin/vellmor-edge-reset-admin";
  const fs::path saved = "/usr/local/sbin/update.saved";
  // The programs are moved within their own folder, because a rename cannot cross from one mount
  // to another.
  fs::rename(update_program, saved);
  fs::rename(reset_program, "/usr/local/sbin/reset.saved");
  EXPECT_EQ(update("1.4.1"), update_missing);
  EXPECT_EQ(reset(), reset_missing);
  // A folder is no program; a link to one is.
  fs::create_directory(update_program);
  fs::create_directory(reset_program);
  // The path exists again at this point, so a check for mere existence would wrongly go on to
  // pkexec.
  EXPECT_EQ(update("1.4.1"), update_missing);
  EXPECT_EQ(reset(), reset_missing);
  // The folders must go first, since neither the link nor the renamed file can take a name that a
  // folder holds.
  fs::remove(update_program);
  fs::remove(reset_program);
  fs::create_symlink(saved, update_program);
  fs::rename("/usr/local/sbin/reset.saved", reset_program);
  EXPECT_EQ(update(std::nullopt), "ok");

  fs::rename("/usr/bin/pkexec", "/usr/bin/pkexec.saved");
  // Both programs are in place here, so only pkexec is missing, and the sentence names the sudo
  // command to use instead.
  EXPECT_EQ(update("1.4.1"), "pkexec is not installed. Run: sudo vellmor-edge-update");
  EXPECT_EQ(reset(), "pkexec is not installed. Run: sudo vellmor-edge-reset-admin");
  fs::rename("/usr/bin/pkexec.saved", "/usr/bin/pkexec");
  EXPECT_EQ(update(std::nullopt), "ok");
  // Only the run through the link and the last one were recorded. The six refused calls started
  // nothing.
  EXPECT_EQ(calls().size(), 2U);
  // This removes the link and not the program it points to, which then gets its own name back for
  // the tests that follow.
  fs::remove(update_program);
  fs::rename(saved, update_program);
}

TEST_F(StandInNamespace, DISABLED_OneUpdateRunsAtATimeAndTheFlagClearsWhenTheWaitIsAbandoned) {
  outcome("hold");
  // The future lets the test thread go on while this run is held, so that other calls can be made
  // during it.
  auto first = boost::asio::co_spawn(boost::asio::make_strand(io_.context()), run_edge_update("1.4.1"),
                                     boost::asio::use_future);
  // The outcome may be changed only after the held pkexec has started, which its record shows. The
  // time limit turns a start that never happens into a failure instead of a hang.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (calls().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls().size(), 1U);
  // The held pkexec has read its outcome; the next ones end at once.
  outcome("exit 0");
  EXPECT_EQ(update("1.4.2"), "An Edge Server update is already running.");
  // Resets do not wait for the update.
  EXPECT_EQ(reset(), "ok");
  write_file(folder_ / "release", "");
  // Waiting with a limit comes before get(), which would block for good if the held run did not
  // end.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(update("1.4.2"), "ok");

  // A run whose waiting task is given up on leaves the next one free to start.
  fs::remove(folder_ / "release");
  // The release file had to go first, or this run would end at once and win against the timer.
  outcome("hold");
  using namespace boost::asio::experimental::awaitable_operators;
  const bool gave_up = io_.run([]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    // The first of the two to finish cancels the other. Index 0 would be the update and 1 is the
    // timer.
    auto ended = co_await (run_edge_update("1.4.3") || timer.async_wait(boost::asio::use_awaitable));
    co_return ended.index() == 1;
  }());
  EXPECT_TRUE(gave_up);
  outcome("exit 0");
  // The release file is not written until the next line, so this success does not depend on the
  // held run being let go.
  EXPECT_EQ(update("1.4.4"), "ok");
  write_file(folder_ / "release", "");
}

// The offer needs both a VERSION file in the install folder and a program that is no folder at the
// fixed path. Each step takes one of them away or puts it back.
TEST_F(StandInNamespace, DISABLED_TheTrayOffersTheUpdateForAPackagedInstallWithItsProgram) {
  edge_peers::TempDir install;
  const ScopedVariable dir("VELLMOR_EDGE_DIR", install.path().string());
  EXPECT_FALSE(edge_update_offered());
  write_file(install.path() / "VERSION", "1.4.0");
  EXPECT_TRUE(edge_update_offered());
  fs::rename("/usr/local/sbin/vellmor-edge-update", "/usr/local/sbin/update.saved");
  EXPECT_FALSE(edge_update_offered());
  fs::create_directory("/usr/local/sbin/vellmor-edge-update");
  EXPECT_FALSE(edge_update_offered());
  fs::remove("/usr/local/sbin/vellmor-edge-update");
  fs::rename("/usr/local/sbin/update.saved", "/usr/local/sbin/vellmor-edge-update");
  EXPECT_TRUE(edge_update_offered());
  // This second object for the same name saves the temporary folder's path and is destroyed first,
  // so the outer one still restores the original state.
  const ScopedVariable no_dir("VELLMOR_EDGE_DIR", std::nullopt);
  EXPECT_FALSE(edge_update_offered());
}

}  // namespace local_maintenance_test
}  // namespace vellmor::edge_trust
