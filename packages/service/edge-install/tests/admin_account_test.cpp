/*
 * Tests how the Edge administrator's account is created, repaired and read back, how GoTrue's user
 * list is paged, and how the development user is set up. The AdminAccount fixture runs against a
 * gateway with a real database and a keyring session, both shared by the whole suite; each test
 * starts with emptied tables and newly written compose files. The other tests need neither: they
 * script HTTP answers or set environment variables. Coroutines are run to their result with
 * await_now, and stored state is checked directly through SQL and the keyring, not only through
 * the functions under test.
 */
#include "vellmor/edge_install/admin_account.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "edge_stack_scene.hpp"
#include "vellmor/fixtures/keyring_session.hpp"
#include "vellmor/fixtures/scripted_api.hpp"
#include "vellmor/fixtures/temp_dir.hpp"
#include "vellmor/keyring/keyring.hpp"
#include "vellmor/sitedb_gateway/local_gateway.hpp"

namespace vellmor::edge_install {
namespace {

using testing::await_now;
using testing::ScopedEnvironment;
using testing::write_text;

// The gateway is started with this key and SetUp writes it to .env, so a command that reads the
// file can sign in.
constexpr const char* kKey = "stack-service-key";
constexpr const char* kAdmin = "admin@vellmor-edge.local";

// Reads the keyring directly, under the service name and the compose folder's path, so the tests
// do not depend on the reader they check. An entry that cannot be opened and a missing secret both
// give nullopt.
std::optional<std::string> stored_password(const std::filesystem::path& dir) {
  auto entry = keyring::Entry::open(std::string(kAdminPasswordService), dir.string());
  if (!entry) return std::nullopt;
  auto secret = entry->read_secret();
  if (!secret) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(secret->bytes().data()), secret->size());
}

class AdminAccount : public ::testing::Test {
 protected:
  // An ASSERT here leaves only this function, so a keyring that fails to start leaves gateway_
  // null as well. SetUp tests both pointers for that reason, before it uses them.
  static void SetUpTestSuite() {
    auto keyring = fixtures::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error();
    // Ownership passes to raw static pointers; TearDownTestSuite deletes them in the reverse order
    // of their creation.
    keyring_ = keyring->release();
    auto gateway = sitedb_gateway::LocalGateway::start("edge_install_admin", kKey);
    ASSERT_TRUE(gateway) << gateway.error();
    gateway_ = gateway->release();
  }
  static void TearDownTestSuite() {
    delete gateway_;
    delete keyring_;
  }
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    ASSERT_NE(keyring_, nullptr);
    ASSERT_TRUE(gateway_->sql("TRUNCATE users, organizations, auth.users CASCADE"));
    // Were this set in the caller's shell, ensure() would deal with a development user as well,
    // and the tests that count accounts would see one too many.
    env_.unset("VELLMOR_ENABLE_DEV_TEST_USER");
    // An installed stack: the command reads its port and key from .env.
    const std::string port = gateway_->url().substr(gateway_->url().rfind(':') + 1);
    write_text(dir() / "docker-compose.yml", "services: {}\n");
    write_text(dir() / ".env", std::string("SERVICE_ROLE_KEY=") + kKey + "\nKONG_HTTP_PORT=" + port + "\n");
  }

  std::filesystem::path dir() const { return temp_.path() / "compose"; }
  // The gateway's own URL ends in its port, as SetUp relies on when it cuts at the last colon. The
  // slash added here checks that a base URL with a final slash works too.
  StackGateway gateway() const { return {gateway_->url() + "/", kKey}; }
  // A failed statement is recorded as a test failure and gives "", so a comparison with an
  // expected count fails as well.
  std::string sql(std::string_view statement) const {
    auto out = gateway_->sql(statement);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : "";
  }
  expected<void, std::string> ensure() {
    return await_now(ensure_edge_administrator(gateway(), dir(), pool_.get_executor()));
  }
  // Takes no gateway, unlike ensure(): the command must find the port and the key through the
  // files in dir().
  expected<nlohmann::ordered_json, std::string> credentials() {
    return await_now(default_admin_credentials(dir(), pool_.get_executor()));
  }

  static fixtures::KeyringSession* keyring_;
  static sitedb_gateway::LocalGateway* gateway_;
  fixtures::TempDir temp_{"admin-account"};
  boost::asio::thread_pool pool_{1};
  ScopedEnvironment env_;
};
fixtures::KeyringSession* AdminAccount::keyring_ = nullptr;
sitedb_gateway::LocalGateway* AdminAccount::gateway_ = nullptr;

TEST_F(AdminAccount, TheFirstInstallCreatesTheAdministratorAndAReinstallRepairsWithoutANewPassword) {
  ASSERT_EQ(testing::error_of(ensure()), "");
  const auto password = stored_password(dir());
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 24U);
  // The account's password is the kept one.
  EXPECT_EQ(sql("SELECT count(*) FROM auth.users WHERE email = '" + std::string(kAdmin) +
                "' AND password_sha256 = sha256(convert_to('" + *password + "', 'UTF8')) "
                "AND user_metadata = '{\"display_name\": \"Administrator\", \"must_change_password\": true}'"),
            "1");
  // Gives 1 only if profile, organization and login all belong together: the profile shares its id
  // with the login, points to the organization, and that organization was created by the same
  // login.
  const std::string joined =
      "SELECT count(*) FROM users p JOIN organizations o ON o.id = p.organization_id JOIN auth.users u ON u.id = p.id "
      "WHERE p.role = 'admin' AND p.display_name = 'Administrator' AND o.name = 'Vellmor Edge' AND o.created_by = u.id";
  EXPECT_EQ(sql(joined), "1");

  auto answer = credentials();
  ASSERT_TRUE(answer) << answer.error();
  // Comparing the dumped texts of ordered objects checks the order of the keys as well as their
  // values.
  EXPECT_EQ(answer->dump(), nlohmann::ordered_json({{"username", "admin"}, {"email", kAdmin}, {"password", *password},
                                                    {"mustChange", true}}).dump());

  // A lost profile row and role are repaired; the account, its password and organization stay.
  sql("DELETE FROM users");
  ASSERT_EQ(testing::error_of(ensure()), "");
  // An equal password shows that the repair used the kept one; a new one in the keyring would no
  // longer match the account, whose row stays.
  EXPECT_EQ(stored_password(dir()), password);
  EXPECT_EQ(sql("SELECT count(*) FROM auth.users"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM organizations"), "1");
  EXPECT_EQ(sql(joined), "1");
}

TEST_F(AdminAccount, OnceTheAdministratorChangedThePasswordTheKeptOneIsForgotten) {
  ASSERT_EQ(testing::error_of(ensure()), "");
  // A file left by an earlier install is planted beside the keyring entry, to show that both
  // copies are removed.
  write_text(dir() / kAdminCredentialsFile, R"({"email":"admin@vellmor-edge.local","password":"old"})");
  // Clearing the flag in the database stands for the administrator having chosen a new password.
  sql("UPDATE auth.users SET user_metadata = '{\"must_change_password\": false}'");
  // The first call removes the kept password; the second finds neither entry nor file and must
  // give the same answer.
  for (int call = 0; call < 2; ++call) {
    auto answer = credentials();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["mustChange"], false);
    EXPECT_TRUE((*answer)["password"].is_null());
    EXPECT_FALSE(stored_password(dir()));
    EXPECT_FALSE(std::filesystem::exists(dir() / kAdminCredentialsFile));
  }
}

TEST_F(AdminAccount, TheCommandAnswersItsSentencesForAStackWithoutAdministratorOrKey) {
  // SetUp emptied the tables and ensure() was not called, so the stack is there but the account is
  // not.
  EXPECT_EQ(testing::error_of(credentials()),
            std::string("This Edge has no ") + kAdmin + " account. Install or upgrade the Edge Server to create it.");
  write_text(dir() / ".env", "KONG_HTTP_PORT=1\n");
  EXPECT_EQ(testing::error_of(credentials()), (dir() / ".env").string() + " has no SERVICE_ROLE_KEY");
  // .env still lacks the key at this point, so the sentence also shows that a missing compose file
  // is reported before a missing key.
  std::filesystem::remove(dir() / "docker-compose.yml");
  EXPECT_EQ(testing::error_of(credentials()), "The local Edge stack is not installed");
}

TEST_F(AdminAccount, AnEarlierInstallsFileIsMovedIntoTheKeyringOnlyForTheAdministrator) {
  struct Case {
    const char* file;
    bool kept;  // its password becomes the administrator's
  };
  const Case cases[] = {
      {R"({"email":"admin@vellmor-edge.local","password":"from-the-file-123","other":1})", true},
      {R"({"email":"someone@else","password":"from-the-file-123"})", false},
      {R"({"email":"admin@vellmor-edge.local","password":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // All cases use one compose folder, so the accounts and the keyring entry of the case before
    // must go. Otherwise the password taken over in the first case would still be in the keyring,
    // and the later files would not be read.
    sql("TRUNCATE users, organizations, auth.users CASCADE");
    if (auto entry = keyring::Entry::open(std::string(kAdminPasswordService), dir().string())) (void)entry->delete_secret();
    write_text(dir() / kAdminCredentialsFile, c.file);
    ASSERT_EQ(testing::error_of(ensure()), "");
    const auto password = stored_password(dir());
    ASSERT_TRUE(password);
    // For another address or an empty password a different one must be stored, and the file stays
    // where it is. In all three cases the account must have the password that the keyring holds.
    EXPECT_EQ(*password == "from-the-file-123", c.kept);
    EXPECT_EQ(std::filesystem::exists(dir() / kAdminCredentialsFile), !c.kept);
    EXPECT_EQ(sql("SELECT count(*) FROM auth.users WHERE password_sha256 = sha256(convert_to('" + *password + "', 'UTF8'))"), "1");
  }
  // The file is read only while the keyring holds nothing.
  if (auto entry = keyring::Entry::open(std::string(kAdminPasswordService), dir().string())) (void)entry->delete_secret();
  // The repeated "email" key makes this a parse error instead of letting one of the two values
  // win.
  write_text(dir() / kAdminCredentialsFile, R"({"email":"a","email":"b","password":"x"})");
  EXPECT_TRUE(testing::error_of(await_now(read_admin_credentials(dir(), pool_.get_executor())))
                  .starts_with("Failed to parse " + (dir() / kAdminCredentialsFile).string() + ": "));
}

TEST_F(AdminAccount, WithoutAKeyringNoAccountIsCreatedAndTheFileStays) {
  // No socket exists at this path, so the session bus, and with it the keyring, cannot be reached.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_.path() / "no-bus").string());
  auto failed = ensure();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot keep the administrator's password in the keyring: ")) << failed.error();
  // The password must be stored before the account is created; in the other order a failing
  // keyring would leave an account whose password nobody knows.
  EXPECT_EQ(sql("SELECT count(*) FROM auth.users"), "0");

  write_text(dir() / kAdminCredentialsFile, R"({"email":"admin@vellmor-edge.local","password":"from-the-file-123"})");
  // Reading still works without a keyring: the password comes from the file, which must stay
  // because it is then the only copy.
  auto read = await_now(read_admin_credentials(dir(), pool_.get_executor()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->value_or(""), "from-the-file-123");
  EXPECT_TRUE(std::filesystem::exists(dir() / kAdminCredentialsFile));
}

fixtures::StubAnswer reply(unsigned status, std::string body) {
  fixtures::StubAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// The wanted user is put last, so a search has to go through the whole page. The others have the
// id "x", which is no UUID.
std::string user_page(std::size_t others, std::string_view admin = "") {
  nlohmann::json users = nlohmann::json::array();
  for (std::size_t i = 0; i < others; ++i) users.push_back({{"id", "x"}, {"email", "user" + std::to_string(i) + "@edge"}});
  if (!admin.empty()) users.push_back({{"id", "00000000-0000-4000-8000-00000000000a"}, {"email", admin}});
  return nlohmann::json{{"users", users}}.dump();
}

TEST(AdminUserList, FullPagesAreFollowedUntilTheAddressIgnoringCaseAndNoFurtherThanTheLimit) {
  fixtures::ScriptedApi api;
  // Two pages of exactly 200 users must each lead to another request; the third holds 50 others
  // and the administrator, whose address is written in different case.
  api.script("/auth/v1/admin/users", {reply(200, user_page(200)), reply(200, user_page(200)), reply(200, user_page(50, "ADMIN@Vellmor-Edge.LOCAL"))});
  auto found = await_now(list_gotrue_users({api.url(), kKey}, kAdmin));
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((**found)["id"], "00000000-0000-4000-8000-00000000000a");
  const auto requests = api.requests("/auth/v1/admin/users");
  ASSERT_EQ(requests.size(), 3U);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].query(), "page=" + std::to_string(i + 1) + "&per_page=200");
    EXPECT_EQ(requests[i].headers.get("apikey").value_or(""), kKey);
    EXPECT_EQ(requests[i].headers.get("authorization").value_or(""), std::string("Bearer ") + kKey);
  }

  fixtures::ScriptedApi endless;
  // A single scripted answer serves all the requests here, so each page looks full and only
  // max_pages ends the listing, after four of them.
  endless.script("/auth/v1/admin/users", {reply(200, user_page(200))});
  AdminAccountSettings settings;
  settings.max_pages = 4;
  EXPECT_EQ(testing::error_of(await_now(list_gotrue_users({endless.url(), kKey}, kAdmin, settings))),
            "Too many users on the Edge Server to list.");
  EXPECT_EQ(endless.requests().size(), 4U);

  fixtures::ScriptedApi short_page;
  // One user fewer than per_page marks the last page: the search ends after one request with an
  // empty result, not an error.
  short_page.script("/auth/v1/admin/users", {reply(200, user_page(199))});
  auto none = await_now(list_gotrue_users({short_page.url(), kKey}, kAdmin));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(short_page.requests().size(), 1U);

  fixtures::ScriptedApi refusing;
  refusing.script("/auth/v1/admin/users", {reply(500, "down")});
  EXPECT_EQ(testing::error_of(await_now(list_gotrue_users({refusing.url(), kKey}, kAdmin))), "Failed to list users (500): down");
}

TEST(AdminUserList, ARefusedCreationOrAForeignIdEndsTheSetUp) {
  boost::asio::thread_pool pool(1);
  fixtures::TempDir temp("admin-refused");
  ScopedEnvironment env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string());
  // A stored password is needed: the keyring is absent here, so it comes from the file.
  write_text(temp.path() / kAdminCredentialsFile, R"({"email":"admin@vellmor-edge.local","password":"kept-password-123"})");
  struct Case {
    std::vector<fixtures::StubAnswer> list;
    fixtures::StubAnswer create;
    std::string error;
  };
  // The 422 case needs a second look at the list: after "exists" the user is searched for again,
  // and only when still absent is the refusal reported. A 500 is reported at once with its body.
  const std::vector<Case> cases = {
      {{reply(200, user_page(0))}, reply(422, "exists"), "GoTrue refused the administrator but has no such user"},
      {{reply(200, user_page(0))}, reply(500, "broken"), "GoTrue did not create the administrator (500): broken"},
      {{reply(200, user_page(0))}, reply(200, R"({"email":"x"})"), "GoTrue user record has no id"},
      // An id that is not a UUID would become part of a filter.
      {{reply(200, R"({"users":[{"id":"1&role=eq.admin","email":"admin@vellmor-edge.local"}]})")}, reply(500, ""), "GoTrue user id 1&role=eq.admin is not a UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fixtures::ScriptedApi api;
    api.script("/auth/v1/admin/users", c.list);
    // The stub keys scripts by path only, so creation answers follow the list answers.
    std::vector<fixtures::StubAnswer> answers = c.list;
    answers.push_back(c.create);
    // This is the answer to that second listing. For the 422 case the sequence is an empty list,
    // the refusal, and the empty list again.
    answers.push_back(c.list.back());
    api.script("/auth/v1/admin/users", answers);
    EXPECT_EQ(testing::error_of(await_now(ensure_edge_administrator({api.url(), kKey}, temp.path(), pool.get_executor()))), c.error);
    // No profile request may be sent in any case, so an unchecked id never reaches a query.
    EXPECT_TRUE(api.requests("/rest/v1/users").empty());
  }
}

TEST(DevTestUser, TheSettingsComeFromTheEnvironment) {
  struct Case {
    const char* enabled;
    const char* email;
    const char* password;
    std::string outcome;  // "off", "on" or the error
  };
  // A null stands for an unset variable. "True" leaves the user off although "true", "TRUE",
  // "yes", "YES" and "1" do not, so case is not simply ignored. While off, the other two variables
  // do not matter. An address of blanks counts as empty, and 15 characters are one too few for the
  // password.
  const Case cases[] = {
      {nullptr, "a@b", "0123456789abcdef", "off"},
      {"True", "a@b", "0123456789abcdef", "off"},
      {"yes", "a@b", "0123456789abcdef", "on"},
      {"1", "a@b", "0123456789abcdef", "on"},
      {"TRUE", nullptr, "0123456789abcdef", "VELLMOR_DEV_TEST_USER_EMAIL is required when the dev test user is enabled"},
      {"YES", "a@b", nullptr, "VELLMOR_DEV_TEST_USER_PASSWORD is required when the dev test user is enabled"},
      {"true", "  ", "0123456789abcdef", "VELLMOR_DEV_TEST_USER_EMAIL cannot be empty"},
      {"true", "a@b", "0123456789abcde", "VELLMOR_DEV_TEST_USER_PASSWORD must contain at least 16 characters"},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env;
    auto set = [&](const char* name, const char* value) { value ? env.set(name, value) : env.unset(name); };
    set("VELLMOR_ENABLE_DEV_TEST_USER", c.enabled);
    set("VELLMOR_DEV_TEST_USER_EMAIL", c.email);
    set("VELLMOR_DEV_TEST_USER_PASSWORD", c.password);
    auto settings = dev_test_user_settings();
    // Folds the three possible results into one text: an error gives its sentence, a value gives
    // "on", and success without a value gives "off".
    const std::string outcome = !settings ? settings.error() : settings->has_value() ? "on" : "off";
    EXPECT_EQ(outcome, c.outcome) << (c.enabled ? c.enabled : "(unset)");
    if (outcome == "on") EXPECT_EQ((*settings)->email, "a@b");
  }
}

TEST_F(AdminAccount, TheDevelopmentUserIsCreatedOnceAndStaysAnAssociate) {
  env_.set("VELLMOR_ENABLE_DEV_TEST_USER", "yes");
  env_.set("VELLMOR_DEV_TEST_USER_EMAIL", "dev@edge.test");
  env_.set("VELLMOR_DEV_TEST_USER_PASSWORD", "0123456789abcdef");
  ASSERT_EQ(testing::error_of(ensure()), "");
  // The role is raised by hand so that the next ensure() has something to put back; the user must
  // be an associate again afterwards.
  sql("UPDATE users SET role = 'admin' WHERE email = 'dev@edge.test'");
  ASSERT_EQ(testing::error_of(ensure()), "");
  EXPECT_EQ(sql("SELECT role || ' ' || display_name FROM users WHERE email = 'dev@edge.test'"), "associate Development User");
  // Exactly one row with the configured password shows that the second run neither added an
  // account nor changed the password.
  EXPECT_EQ(sql("SELECT count(*) FROM auth.users WHERE email = 'dev@edge.test' "
                "AND password_sha256 = sha256('0123456789abcdef'::bytea)"),
            "1");
}

}  // namespace
}  // namespace vellmor::edge_install
