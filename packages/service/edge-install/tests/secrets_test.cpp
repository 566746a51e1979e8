// Compose secrets and the environment file: the .env reader, the secrets kept or made, the
// templates rendered, and the compose folder written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vellmor/crypto/base64.hpp"
#include "vellmor/edge_install/compose_dir.hpp"
#include "vellmor/edge_install/env_file.hpp"
#include "vellmor/edge_install/secrets.hpp"

namespace vellmor::edge_install {
namespace {

namespace fs = std::filesystem;

// Checks how the Edge installer reads, makes and keeps its compose secrets, and how it writes them
// into a compose folder. Text goes through parse_env_file, prepare_edge_secrets decides between
// keeping and drawing values, and write_compose_directory renders templates that a second
// prepare_edge_secrets reads back. The disk tests share the Folder fixture, which gives each its
// own temporary directory. Tokens and the password hash are recomputed by Python, so an error
// shared by writer and reader would still show.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 drops
// the file type bits and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}
// Returns the command's standard output, with "FAILED: " in front when the exit status is not
// zero. Standard error is not captured, and a pipe that cannot be opened gives an empty string.
// The command passes through the shell, so callers put single quotes around their arguments.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) out = "FAILED: " + out;
  }
  return out;
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and dir_ is taken from it after the call.
    std::string pattern = (fs::temp_directory_path() / "vellmor-edge-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(EnvFile, ReadsKeysAndValuesAsPlainTrimmedText) {
  // Each line holds one rule. The split is at the first "=", so "C==3" gives "=3"; spaces and the
  // carriage return are trimmed; quotes, a trailing "#" text and "export" stay as written; a line
  // without "=" is dropped; and of two B lines the later wins.
  const std::string text =
      "# comment\n A = 1 # not a comment \r\nQUOTED=\"x y\"\n=empty key\nexport E=1\nno equals\n\nB=1\nB=2\nC==3";
  const auto env = parse_env_file(text);
  const std::map<std::string_view, std::string_view> expected_env = {
      {"A", "1 # not a comment"}, {"QUOTED", "\"x y\""}, {"", "empty key"}, {"export E", "1"}, {"B", "2"}, {"C", "=3"}};
  EXPECT_EQ(env, expected_env);
}

TEST(EdgeSecretsTest, FreshSecretsHaveTheirSizesAndTokensThatPythonJwtVerifies) {
  const auto secrets = generate_edge_secrets();
  ASSERT_TRUE(secrets) << secrets.error();
  EXPECT_EQ(secrets->JWT_SECRET.size(), 64U);
  EXPECT_EQ(secrets->DB_PASSWORD.size(), 32U);
  EXPECT_EQ(secrets->REALTIME_DB_ENC_KEY.size(), 16U);
  EXPECT_EQ(secrets->EDGE_BIND, "127.0.0.1");
  EXPECT_EQ(secrets->BACNET_VENDOR_ID, "0");
  EXPECT_EQ(secrets->COMPOSE_PROFILES, "");
  std::set<std::string> distinct;
  for (const auto& [key, value] : secrets->fields()) {
    // These eight have another length or form, or are fixed values. The other seven of the fifteen
    // fields are 32 lowercase hex digits each, and a set of seven shows that no two were drawn
    // alike.
    if (key == "JWT_SECRET" || key == "ANON_KEY" || key == "SERVICE_ROLE_KEY" || key == "COMPOSE_PROFILES" ||
        key == "BACNET_VENDOR_ID" || key == "EDGE_BIND" || key == "REALTIME_DB_ENC_KEY" || key == "DB_PASSWORD") {
      continue;
    }
    EXPECT_EQ(value->size(), 32U) << key;
    EXPECT_EQ(value->find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    distinct.insert(*value);
  }
  EXPECT_EQ(distinct.size(), 7U);

  const auto out = run(fmt::format("/usr/bin/python3 '{}/check_jwt.py' '{}' '{}' '{}'", VELLMOR_EDGE_INSTALL_TESTS,
                                   secrets->JWT_SECRET, secrets->ANON_KEY, secrets->SERVICE_ROLE_KEY));
  ASSERT_FALSE(out.starts_with("FAILED")) << out;
  // The script prints one JSON document per token, in argument order: the anon token on the first
  // line and the service token after it.
  const auto newline = out.find('\n');
  const auto anon = nlohmann::json::parse(out.substr(0, newline));
  const auto service = nlohmann::json::parse(out.substr(newline + 1));
  EXPECT_EQ(anon["header"], (nlohmann::json{{"typ", "JWT"}, {"alg", "HS256"}}));
  EXPECT_EQ(anon["claims"]["role"], "anon");
  EXPECT_EQ(anon["claims"]["iss"], "supabase");
  // The lifetime is 315360000 seconds: 10 × 365 × 86400, ten years without leap days.
  EXPECT_EQ(anon["claims"]["exp"].get<std::int64_t>() - anon["claims"]["iat"].get<std::int64_t>(), 315360000);
  EXPECT_EQ(service["claims"]["role"], "service_role");
  // Both tokens carry the same issue time, which two separate clock readings would miss whenever a
  // second passed between them.
  EXPECT_EQ(service["claims"]["iat"], anon["claims"]["iat"]);
  // Keyed with the secret's text (above), not the bytes its hex spells: those do not verify.
  EXPECT_TRUE(run(fmt::format("/usr/bin/python3 '{}/check_jwt.py' --bytes '{}' '{}'", VELLMOR_EDGE_INSTALL_TESTS,
                              secrets->JWT_SECRET, secrets->ANON_KEY))
                  .starts_with("FAILED"));
}

// The base of each complete existing .env below; the tests append the optional keys whose
// treatment they check.
const std::string kRequired =
    "JWT_SECRET=jwt\nDB_PASSWORD=db\nANON_KEY=anon\nSERVICE_ROLE_KEY=service\nREPORTING_API_KEY=report\n";

TEST_F(Folder, AnExistingEnvKeepsItsSecretsAndFillsTheRest) {
  // An empty value and an absent key are both to be filled here: BACNET_VENDOR_ID is present but
  // empty, MQTT_BACNET_PASSWORD is absent.
  write_text(dir_ / ".env", kRequired + "EDGE_BIND=0.0.0.0\nBACNET_VENDOR_ID=\nCOMPOSE_PROFILES=\nMQTT_LORA_PASSWORD=lora\n"
                                        "UNKNOWN=x\n");
  const auto s = prepare_edge_secrets(dir_);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->JWT_SECRET, "jwt");
  EXPECT_EQ(s->DB_PASSWORD, "db");
  EXPECT_EQ(s->ANON_KEY, "anon");
  EXPECT_EQ(s->SERVICE_ROLE_KEY, "service");
  EXPECT_EQ(s->REPORTING_API_KEY, "report");
  EXPECT_EQ(s->COMPOSE_PROFILES, "");
  EXPECT_EQ(s->BACNET_VENDOR_ID, "0");
  EXPECT_EQ(s->EDGE_BIND, "127.0.0.1");
  // A missing key becomes the fixed default, not a new random one, so a stack whose .env lacks it
  // gets the same key at each run.
  EXPECT_EQ(s->REALTIME_DB_ENC_KEY, realtime_default_key);
  EXPECT_EQ(s->MQTT_LORA_PASSWORD, "lora");
  EXPECT_EQ(s->MQTT_BACNET_PASSWORD.size(), 32U);
  EXPECT_EQ(s->CHIRPSTACK_ADMIN_PASSWORD.size(), 32U);

  write_text(dir_ / ".env", kRequired + "COMPOSE_PROFILES=lora\nBACNET_VENDOR_ID=77\n");
  EXPECT_EQ(prepare_edge_secrets(dir_)->COMPOSE_PROFILES, "lora");
  EXPECT_EQ(prepare_edge_secrets(dir_)->BACNET_VENDOR_ID, "77");
}

TEST_F(Folder, SecretsAreNeverRotatedUnderAnExistingStack) {
  // An empty DB_PASSWORD counts as missing. SERVICE_ROLE_KEY is absent too, but the error names
  // just DB_PASSWORD, so the check stops at the first gap.
  write_text(dir_ / ".env", "JWT_SECRET=jwt\nDB_PASSWORD=\nANON_KEY=a\n");
  const auto missing = prepare_edge_secrets(dir_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("Existing {}/.env is missing DB_PASSWORD. Refusing to rotate database "
                                         "credentials.",
                                         dir_.string()));

  fs::remove(dir_ / ".env");
  ASSERT_TRUE(prepare_edge_secrets(dir_));  // empty folder: fresh secrets
  ASSERT_TRUE(prepare_edge_secrets(dir_ / "absent"));
  const std::string refusal = fmt::format(
      "Existing Edge configuration at {} has no .env file. Refusing to rotate database credentials; restore the "
      "original .env or reset the stack explicitly.",
      dir_.string());
  // One leftover file turns the empty folder into an existing installation, and fresh secrets
  // would no longer match its database.
  write_text(dir_ / "docker-compose.yml", "services: {}\n");
  EXPECT_EQ(prepare_edge_secrets(dir_).error(), refusal);
  fs::remove(dir_ / "docker-compose.yml");
  // A directory named .env does not count as the file, but it does make the folder non-empty, so
  // the refusal is the same.
  fs::create_directory(dir_ / ".env");
  EXPECT_EQ(prepare_edge_secrets(dir_).error(), refusal);
}

EdgeSecrets sample_secrets() {
  EdgeSecrets s;
  // fields() hands out pointers to const. Writing through the cast is allowed because s itself is
  // not const. JWT_SECRET, for example, becomes "v-JWT_SECRET".
  for (const auto& [key, value] : s.fields()) const_cast<std::string&>(*value) = "v-" + std::string(key);
  // The hash test below derives its expected value from this same password, b'admin'; the two have
  // to change together.
  s.CHIRPSTACK_ADMIN_PASSWORD = "admin";
  return s;
}

TEST(RenderEnvTemplate, FillsOurPlaceholdersOnceAndLeavesTheRest) {
  auto s = sample_secrets();
  // A kept value that looks like a placeholder is not filled in turn.
  s.MQTT_LORA_PASSWORD = "{{DB_PASSWORD}}";
  // In D the first two braces are plain text and the next two open the placeholder, giving
  // "{{v-EDGE_BIND". An unknown name (C) and a placeholder without its end (E) are copied
  // unchanged.
  const auto out = render_env_template(
      "A={{JWT_SECRET}}:{{JWT_SECRET}}\nB={{MQTT_LORA_PASSWORD}}\nC={{OTHER}}\nD={{{{EDGE_BIND}}\nE={{ANON_KEY", s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "A=v-JWT_SECRET:v-JWT_SECRET\nB={{DB_PASSWORD}}\nC={{OTHER}}\nD={{v-EDGE_BIND\nE={{ANON_KEY");
}

TEST(RenderEnvTemplate, TheAdministratorHashIsPbkdf2WithANewSaltEachTime) {
  const auto s = sample_secrets();
  const auto first = render_env_template("{{CHIRPSTACK_ADMIN_HASH_B64}}", s);
  const auto second = render_env_template("{{CHIRPSTACK_ADMIN_HASH_B64}}", s);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const auto decoded = crypto::decode_base64(*first);
  ASSERT_TRUE(decoded);
  const std::string stored(decoded->begin(), decoded->end());
  const std::string prefix = "$pbkdf2-sha512$i=10000,l=64$";
  ASSERT_TRUE(stored.starts_with(prefix)) << stored;
  // A 16-byte salt is 128 bits, which takes 22 base64 characters without padding. The hash starts
  // at offset 23, past the salt and its "$" separator, and its 64 bytes take 86 characters.
  const std::string salt = stored.substr(prefix.size(), 22);
  const std::string hash = stored.substr(prefix.size() + 23);
  EXPECT_EQ(stored[prefix.size() + 22], '$');
  EXPECT_EQ(hash.size(), 86U);
  // The same derivation by Python's hashlib.
  const auto check = run(fmt::format(
      "/usr/bin/python3 -c \"import base64,hashlib; s=base64.b64decode('{}'+'=='); "
      "print(base64.b64encode(hashlib.pbkdf2_hmac('sha512', b'admin', s, 10000, 64)).decode().rstrip('='))\"",
      salt));
  EXPECT_EQ(check, hash + "\n");
}

TEST_F(Folder, TheComposeFolderHoldsTheRenderedFilesAndAReinstallKeepsEverySecret) {
  const fs::path templates = dir_ / "templates";
  fs::create_directories(templates / "config");
  // Every secret in the file, as the stack's own template has them.
  std::string env_template;
  // Doubled braces print as single ones, so for JWT_SECRET the format gives
  // "JWT_SECRET={{JWT_SECRET}}". A field left out would be drawn anew or defaulted when the file
  // is read back, and the comparisons at the end would fail.
  for (const auto& [key, value] : EdgeSecrets{}.fields()) env_template += fmt::format("{0}={{{{{0}}}}}\n", key);
  write_text(templates / ".env.template", env_template + "HTTPS_PORT=8443\n");
  write_text(templates / "docker-compose.yml", "services: {}\n");
  // An unusual mode, so that the check below shows it is carried over from the template and not
  // set to a default.
  fs::permissions(templates / "docker-compose.yml", fs::perms(0750));
  // Both ".template" endings are removed: the file arrives as broker.conf, with its placeholder
  // filled.
  write_text(templates / "config" / "broker.conf.template.template", "password {{MQTT_LORA_PASSWORD}}\n");

  const fs::path data = dir_ / "data";
  const auto first = prepare_edge_secrets(data / "compose");
  ASSERT_TRUE(first);
  const auto compose = write_compose_directory(templates, data, *first);
  ASSERT_TRUE(compose) << compose.error();
  EXPECT_EQ(*compose, data / "compose");
  EXPECT_EQ(mode_of(*compose), 0700U);
  EXPECT_EQ(mode_of(*compose / ".env"), 0600U);
  EXPECT_EQ(mode_of(*compose / "docker-compose.yml"), 0750U);
  EXPECT_FALSE(fs::exists(*compose / ".env.template"));
  EXPECT_EQ(read_text(*compose / "config" / "broker.conf"), "password " + first->MQTT_LORA_PASSWORD + "\n");
  // The parsed map holds views into the text that was read. That temporary lives to the end of
  // this expression, so the map must not be stored.
  EXPECT_EQ(parse_env_file(read_text(*compose / ".env"))["JWT_SECRET"], first->JWT_SECRET);

  const auto again = prepare_edge_secrets(*compose);
  ASSERT_TRUE(again) << again.error();
  // Compares field by field first, so that a failure names the key; 15 is the number of fields and
  // has to follow EdgeSecrets.
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(*again->fields()[i].second, *first->fields()[i].second) << again->fields()[i].first;
  }
  // A second write goes over the existing folder, and reading it once more must still give the
  // first secrets.
  ASSERT_TRUE(write_compose_directory(templates, data, *again));
  EXPECT_EQ(*prepare_edge_secrets(*compose), *first);
}

TEST_F(Folder, ACopyThatFailsPartWayLeavesAnEnvTheRetryKeeps) {
  const fs::path templates = dir_ / "templates";
  fs::create_directories(templates);
  write_text(templates / ".env.template", "JWT_SECRET={{JWT_SECRET}}\nDB_PASSWORD={{DB_PASSWORD}}\nANON_KEY={{ANON_KEY}}\n"
                                          "SERVICE_ROLE_KEY={{SERVICE_ROLE_KEY}}\nREPORTING_API_KEY={{REPORTING_API_KEY}}\n");
  // The link's target does not exist, so copying it fails after .env has been written.
  fs::create_symlink(dir_ / "gone", templates / "broken-link");
  const fs::path data = dir_ / "data";
  const auto secrets = prepare_edge_secrets(data / "compose");
  ASSERT_TRUE(secrets);
  const auto failed = write_compose_directory(templates, data, *secrets);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to copy broken-link: ")) << failed.error();
  // Without .env in the half-filled folder this call would refuse, or draw new secrets if the
  // folder were empty. Equal JWT secrets show that the first ones survived.
  const auto retry = prepare_edge_secrets(data / "compose");
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(retry->JWT_SECRET, secrets->JWT_SECRET);
  // A temporary file left by the failed run would still be lying beside .env.
  for (const auto& entry : fs::directory_iterator(data / "compose")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(Folder, MissingTemplatesFailWithTheirSentences) {
  const auto secrets = sample_secrets();
  const auto no_env = write_compose_directory(dir_ / "empty", dir_ / "data", secrets);
  ASSERT_FALSE(no_env);
  EXPECT_EQ(no_env.error(), "Failed to read .env.template: No such file or directory");
  // A plain file stands where the data folder should be. The templates are missing here as well,
  // so this error shows that the compose folder is created before .env.template is read.
  write_text(dir_ / "plain", "x");
  const auto blocked = write_compose_directory(dir_ / "empty", dir_ / "plain", secrets);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create compose dir: Not a directory");
}

TEST(AdminPassword, KeptWhenStoredNoneWhenTheAccountExistsElseDrawn) {
  // An existing account wins over a stored password: the call succeeds but holds no password.
  EXPECT_EQ(admin_password_or_generate(true, std::string("kept")).value(), std::nullopt);
  const auto stored = admin_password_or_generate(false, std::string("kept")).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->password, "kept");
  EXPECT_FALSE(stored->newly_generated);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto drawn = admin_password_or_generate(false, std::nullopt).value();
    ASSERT_TRUE(drawn);
    EXPECT_TRUE(drawn->newly_generated);
    EXPECT_EQ(drawn->password.size(), 24U);
    // The alphabet leaves out I, O, l, 0 and 1, which are easily mistaken for one another when a
    // password is typed by hand.
    EXPECT_EQ(drawn->password.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"),
              std::string::npos);
    seen.insert(drawn->password);
  }
  EXPECT_EQ(seen.size(), 20U);
}

TEST_F(Folder, TheLocalComposeFolderIsTheConfiguredOneWhenAbsolute) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copies the value before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  const fs::path app = dir_ / "app.vellmor.desktop";
  EXPECT_EQ(local_compose_dir().value(), app / "compose");
  fs::create_directories(app);
  // A relative compose_dir is ignored and the default folder under the data directory is used; a
  // file that does not parse, further down, has the same result.
  write_text(app / "config.toml", "[storage]\ntimescale_api_url = \"http://localhost:3001\"\n[edge]\ncompose_dir = \"relative\"\n");
  EXPECT_EQ(local_compose_dir().value(), app / "compose");
  write_text(app / "config.toml", "[edge]\ncompose_dir = \"/srv/edge/compose\"\n");
  EXPECT_EQ(local_compose_dir().value(), fs::path("/srv/edge/compose"));
  write_text(app / "config.toml", "[edge\n");
  EXPECT_EQ(local_compose_dir().value(), app / "compose");
  // Puts the variable back for later tests in this process; one that was set but empty ends up
  // unset.
  if (saved.empty()) {
    ::unsetenv("XDG_DATA_HOME");
  } else {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace vellmor::edge_install
