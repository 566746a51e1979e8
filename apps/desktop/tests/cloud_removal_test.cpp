// remove_cloud_edge_enrollment through the dispatcher: its confirmation, and the stack status it
// answers once the cloud function (a scripted loopback stand-in) has revoked the credential.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "edge_stack_scene.hpp"
#include "vellmor/fixtures/loopback_server.hpp"
#include "vellmor/fixtures/scripted_api.hpp"

namespace vellmor::desktop {
namespace cloud_removal_test {

namespace fs = std::filesystem;
using nlohmann::json;
using edge_install::testing::read_text;
using edge_install::testing::write_text;

// The tests look for parts of this again: the credential_id in the failure message and the token
// in the Authorization header of the revocation request.
constexpr const char* credential_text =
    R"({"version":1,"credential_id":"cred-9","installation_id":"inst-1","token":"tok-desk-1","org_id":"org-1",)"
    R"("device_ids":["ctl-1"],"expires_at":"2099-01-01T00:00:00Z"})";

// Each test gets its own scene folder and a health endpoint that answers 503, so the status reads
// never reach a real stack on the machine.
class CloudRemoval : public testing::DesktopTest {
 protected:
  // The base class and the members are built before this body runs, so the health server already
  // has its address here.
  CloudRemoval() { app.settings.edge_stack.health_url = health.url("/health"); }

  fs::path config() const { return scene.data_dir() / "config.toml"; }
  fs::path credential() const { return scene.data_dir() / "edge-credentials.json"; }
  // The "# mine" line marks the text as the user's own file: finding it later shows that the file
  // was kept or restored, and its absence that it was replaced.
  std::string enrolled(const std::string& ingest) const {
    return "# mine\n[cloud]\nenabled = true\nproject_id = \"farm-7\"\n\n[kyz_backend]\ningest_url = \"" + ingest + "\"\n";
  }
  // Writes the configuration and the credential together, as an enrolled computer has them; the
  // credential holds a token, so its mode leaves access to the owner alone.
  void enroll(const std::string& ingest) const {
    write_text(config(), enrolled(ingest));
    write_text(credential(), credential_text);
    ::chmod(credential().c_str(), 0600);
  }
  // An unexpected success comes back as "answered …", so a comparison with an error text fails and
  // shows what was answered.
  std::string error_of_removal() {
    auto answer = call("remove_cloud_edge_enrollment");
    return answer ? "answered " + *answer : answer.error();
  }

  edge_install::testing::StackScene scene{fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py"};
  fixtures::LoopbackServer health{[](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response(503);
  }};
};

TEST_F(CloudRemoval, OnlyTheRevokeButtonGoesOnAndEveryOtherEndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void(desktop_testing::RecordingShell&)> set_up;
    std::string error;
  };
  // The order matters because the shell keeps its settings between rows. The second row replaces
  // the first's answer_dialog, while drop_dialogs stays set once the last row turns it on, and no
  // later dialog would be answered.
  const Case cases[] = {
      {"declined", [](auto& s) { s.answer_dialog = [](const DialogRequest&) { return DialogAnswer(false); }; },
       "Cloud enrollment removal was cancelled"},
      {"not shown",
       [](auto& s) {
         s.answer_dialog = [](const DialogRequest&) { return DialogAnswer(make_unexpected(std::string("no display"))); };
       },
       "Cannot schedule Cloud removal confirmation: no display"},
      {"gone without a choice", [](auto& s) { s.drop_dialogs = true; }, "Cloud removal confirmation was cancelled"},
  };
  const fixtures::ScriptedApi cloud;
  // Enrolled once, before the loop: no row may change the files, so the next one starts from the
  // same state.
  enroll(cloud.url("/revoke"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.set_up(shell);
    EXPECT_EQ(error_of_removal(), c.error);
    EXPECT_EQ(read_text(config()), enrolled(cloud.url("/revoke")));
    EXPECT_TRUE(fs::exists(credential()));
  }
  // The cloud function must not be contacted unless the removal was confirmed.
  EXPECT_TRUE(cloud.requests().empty());
  const auto dialogs = shell.dialogs();
  // Three, since the shell records the dropped dialog too; an ASSERT because the entries are
  // indexed below.
  ASSERT_EQ(dialogs.size(), 3U);
  EXPECT_EQ(dialogs[0].kind, DialogRequest::Kind::Question);
  EXPECT_EQ(dialogs[0].title, "Revoke Cloud Enrollment");
  EXPECT_EQ(dialogs[0].text,
            "Revoke this computer's Cloud installation credential? Cloud forwarding will stop, and the credential "
            "cannot be restored. Local configuration and Edge data are preserved.");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Revoke Enrollment", "Cancel"}));
}

// No answer_dialog is set, so the shell answers true and each removal here counts as confirmed.
// The three calls go from nothing enrolled, through a refused revocation, to an accepted one.
TEST_F(CloudRemoval, AConfirmedRemovalAnswersTheStackStatusWithTheOutcome) {
  // No configuration yet: the template is made and Cloud mode turned off, with nothing to revoke.
  auto answer = call("remove_cloud_edge_enrollment");
  ASSERT_TRUE(answer) << answer.error();
  auto status = json::parse(*answer);
  EXPECT_EQ(status["detail"], "Cloud installation credential was revoked");
  EXPECT_EQ(status["installed"], false);
  EXPECT_NE(read_text(config()).find("[cloud]\nenabled = false\n"), std::string::npos) << read_text(config());

  fixtures::ScriptedApi cloud;
  fixtures::StubAnswer refused;
  refused.status = 500;
  fixtures::StubAnswer accepted;
  accepted.status = 204;
  // The answers are used in order: the first removal gets the 500, the second the 204.
  cloud.script("/revoke", {refused, accepted});
  enroll(cloud.url("/revoke"));
  EXPECT_EQ(error_of_removal(),
            "Could not revoke Cloud credential cred-9: Cloud credential revocation failed with HTTP 500 Internal Server "
            "Error; local enrollment was kept. The previous Cloud configuration was restored.");
  // After the refusal the file must equal the enrolled text exactly, comment line included, and
  // the credential must still be there for another try.
  EXPECT_EQ(read_text(config()), enrolled(cloud.url("/revoke")));
  EXPECT_TRUE(fs::exists(credential()));

  answer = call("remove_cloud_edge_enrollment");
  ASSERT_TRUE(answer) << answer.error();
  status = json::parse(*answer);
  EXPECT_EQ(status["detail"], "Cloud installation credential was revoked");
  // The credential file goes only now that the revocation was accepted.
  EXPECT_FALSE(fs::exists(credential()));
  EXPECT_EQ(read_text(config()).find("# mine"), std::string::npos);
  const auto seen = cloud.requests();
  // One request for each of the two enrolled removals, so the 500 was not retried within the
  // first; index 1 is the accepted one.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].headers.get("Authorization").value_or(""), "Bearer tok-desk-1");
  EXPECT_EQ(seen[1].body, R"({"op":"revoke_credential"})");
}

}  // namespace cloud_removal_test
}  // namespace vellmor::desktop
