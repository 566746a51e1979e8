#include "vellmor/updater/updater.hpp"

#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "release_host.hpp"
#include "vellmor/fixtures/io_threads.hpp"

namespace vellmor::updater {
namespace update_flow_test {

using namespace updater_testing;
using Kind = UpdateError::Kind;

// A port on which nothing listens any more: connections are refused.
std::string closed_origin() {
  auto silent = std::make_unique<SilentHost>();
  std::string origin = silent->origin();
  silent.reset();
  return origin;
}

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  ino_t inode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState state_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {read_bytes(path), status.st_mode & 07777, status.st_ino};
}

std::string binary_package(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return bytes;
}

class UpdateFlow : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path www = [this] {
    fs::create_directories(dir.path() / "www/download/desktop");
    return dir.path() / "www";
  }();
  MinisignKey key{dir.path(), "release"};
  ReleaseHost host{www};
  fs::path program = dir.path() / "app/vellmor-desktop";
  const std::string old_program = "#!/bin/sh\necho 5.5.2\n";

  void SetUp() override {
    write_bytes(program, old_program);
    fs::permissions(program, fs::perms(0750));
  }

  // Serves the package of `version` under /pkg/, signed by `signer` as that version (or with the
  // comment given), and a latest.json naming it. Returns the package's path in the served folder.
  fs::path publish(const std::string& version, const std::string& package, const MinisignKey& signer,
                   bool legacy = false, std::optional<std::string> signed_comment = std::nullopt) {
    const fs::path file = www / "pkg" / ("vellmor-desktop-" + version);
    write_bytes(file, package);
    const std::string signature = signer.sign(file, legacy, signed_comment.value_or("vellmor-desktop " + version));
    write_document(version, base64_of(signature), host.origin() + "/pkg/vellmor-desktop-" + version);
    return file;
  }

  void write_document(const std::string& version, const std::string& signature, const std::string& url) {
    const nlohmann::json document = {
        {"version", version},
        {"notes", "Release " + version},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{std::string(current_platform()), {{"signature", signature}, {"url", url}}}}}};
    write_bytes(www / "download/desktop/latest.json", document.dump());
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.release_host = host.origin();
    s.public_key = key.configured();
    s.current_version = "5.5.2";
    s.platform = std::string(current_platform());
    s.program = program;
    s.connect_timeout = 2s;
    s.document_timeout = 5s;
    s.package_timeout = 5s;
    return s;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    fixtures::IoThreads io(2);
    return io.run(std::move(task));
  }

  // What an install gave as its error (kind, text); fails the test when it succeeded.
  UpdateError install_failure(const UpdaterSettings& s) {
    Updater updater(s);
    auto installed = run(updater.install());
    EXPECT_FALSE(installed) << "installed " << installed.value_or("");
    return installed ? UpdateError{} : installed.error();
  }

  bool package_requested() const { return host.requests().find("GET /pkg/") != std::string::npos; }
};

TEST_F(UpdateFlow, ANewerSignedPackageReplacesTheProgramWithExactlyItsBytes) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    write_bytes(program, old_program);
    const std::string package = binary_package(300'000, legacy ? 1 : 2);
    publish("5.6.0", package, key, legacy);

    Updater updater(settings());
    auto check = run(updater.check());
    ASSERT_TRUE(check) << check.error().text;
    EXPECT_TRUE(check->available);
    EXPECT_EQ(check->version, "5.6.0");
    EXPECT_EQ(check->notes, "Release 5.6.0");
    EXPECT_EQ(check->pub_date, "2026-12-01T10:00:00Z");

    auto installed = run(updater.install());
    ASSERT_TRUE(installed) << installed.error().text;
    EXPECT_EQ(*installed, "5.6.0");
    const FileState after = state_of(program);
    EXPECT_TRUE(after.bytes == package) << "the program holds " << after.bytes.size() << " bytes";
    EXPECT_EQ(after.mode, 0750U);
    // Nothing left beside it: the temporary file was renamed over the program.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(program.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"vellmor-desktop"});
  }
}

TEST_F(UpdateFlow, TheRunningVersionOrAnOlderOneIsNotInstalled) {
  struct Case {
    std::string version;
    std::string refusal;
  };
  const Case cases[] = {
      {"5.5.2", "version 5.5.2 is already running"},
      {"5.5.2+rebuild.1", "version 5.5.2 is already running"},
      {"5.5.1", "version 5.5.1 is older than the running version 5.5.2 and is refused"},
      {"5.5.2-rc.3", "version 5.5.2-rc.3 is older than the running version 5.5.2 and is refused"},
      {"4.99.99", "version 4.99.99 is older than the running version 5.5.2 and is refused"},
  };
  const FileState before = state_of(program);
  for (const Case& c : cases) {
    // Properly signed: the version alone decides.
    publish(c.version, binary_package(1000, 3), key);
    Updater updater(settings());
    auto check = run(updater.check());
    ASSERT_TRUE(check) << check.error().text;
    EXPECT_FALSE(check->available) << c.version;
    EXPECT_EQ(check->version, c.version);

    const UpdateError error = install_failure(settings());
    EXPECT_EQ(error.kind, Kind::NotNewer) << c.version;
    EXPECT_EQ(error.text, c.refusal);
  }
  EXPECT_EQ(state_of(program), before);
  EXPECT_FALSE(package_requested()) << host.requests();
}

TEST_F(UpdateFlow, TheSignedVersionDecidesWhateverTheDocumentSays) {
  struct Case {
    std::string signed_comment;
    Kind kind;
    std::string refusal;
  };
  const Case cases[] = {
      // An old release, genuinely signed, relabelled newer in the unsigned document.
      {"vellmor-desktop 5.4.0", Kind::NotNewer,
       "the update package is signed as version 5.4.0, not newer than the running version 5.5.2, and is refused"},
      {"vellmor-desktop 5.5.2", Kind::NotNewer,
       "the update package is signed as version 5.5.2, not newer than the running version 5.5.2, and is refused"},
      {"vellmor-desktop 5.5.2+rebuild.7 linux-x86_64", Kind::NotNewer,
       "the update package is signed as version 5.5.2+rebuild.7, not newer than the running version 5.5.2, and is "
       "refused"},
      {"timestamp:1765000000\tfile:vellmor-desktop-9.9.9\thashed", Kind::InvalidSignature,
       "the update package is refused: its signed comment names no version of vellmor-desktop"},
      {"vellmor-edge 9.9.9", Kind::InvalidSignature,
       "the update package is refused: its signed comment names no version of vellmor-desktop"},
      {"vellmor-desktop 9.9", Kind::InvalidSignature,
       "the update package is refused: its signed comment names no version of vellmor-desktop"},
  };
  const FileState before = state_of(program);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signed_comment);
    publish("9.9.9", binary_package(1000, 6), key, false, c.signed_comment);
    auto check = run(Updater(settings()).check());
    ASSERT_TRUE(check) << check.error().text;
    EXPECT_TRUE(check->available) << "the check reads the document";

    const UpdateError error = install_failure(settings());
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.text, c.refusal);
  }
  EXPECT_EQ(state_of(program), before);
  EXPECT_FALSE(package_requested()) << "refused before the download: " << host.requests();

  // A newer release that the document misnames installs as what its signature says.
  const std::string package = binary_package(2000, 7);
  publish("9.9.9", package, key, false, "vellmor-desktop 5.7.0");
  auto installed = run(Updater(settings()).install());
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(*installed, "5.7.0");
  EXPECT_TRUE(state_of(program).bytes == package);
}

TEST_F(UpdateFlow, ATrustedCommentChangedAfterSigningIsRefused) {
  const fs::path file = publish("5.6.0", binary_package(1000, 8), key);
  const std::string signed_file = read_bytes(file.string() + ".minisig");
  const std::string marker = "trusted comment: vellmor-desktop 5.6.0";
  const auto at = signed_file.find(marker);
  ASSERT_NE(at, std::string::npos) << signed_file;
  std::string changed = signed_file;
  changed.replace(at, marker.size(), "trusted comment: vellmor-desktop 9.6.0");
  write_document("5.6.0", base64_of(changed), host.origin() + "/pkg/vellmor-desktop-5.6.0");
  const UpdateError error = install_failure(settings());
  EXPECT_EQ(error.kind, Kind::InvalidSignature);
  EXPECT_EQ(error.text, "the update package's signature is not valid: the trusted comment's signature is not valid");
  EXPECT_FALSE(package_requested());
}

TEST_F(UpdateFlow, APackageThatDoesNotVerifyLeavesTheProgramUntouched) {
  MinisignKey stranger{dir.path(), "stranger"};
  const std::string package = binary_package(50'000, 4);
  const std::string url = host.origin() + "/pkg/vellmor-desktop-5.6.0";
  const fs::path decoy = dir.path() / "decoy";
  write_bytes(decoy, binary_package(50'000, 5));

  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;
  };
  const Case cases[] = {
      {"signed by another key", [&] { publish("5.6.0", package, stranger); },
       "the update package's signature is not valid: the signature was made with key "},
      {"the signature of other bytes",
       [&] {
         publish("5.6.0", package, key);
         write_document("5.6.0", base64_of(key.sign(decoy, false, "vellmor-desktop 5.6.0")), url);
       },
       "the update package's signature is not valid: the signature does not match the signed data"},
      {"the package changed after signing",
       [&] {
         const fs::path file = publish("5.6.0", package, key);
         std::string changed = package;
         changed[12'345] ^= 0x20;
         write_bytes(file, changed);
       },
       "the update package's signature is not valid: the signature does not match the signed data"},
      {"no signature file",
       [&] {
         publish("5.6.0", package, key);
         write_document("5.6.0", base64_of("untrusted comment: none\n"), url);
       },
       "the update package's signature is not valid: the signature file has 1 lines, not 4"},
  };
  const FileState before = state_of(program);
  for (const Case& c : cases) {
    c.publish();
    const UpdateError error = install_failure(settings());
    EXPECT_EQ(error.kind, Kind::InvalidSignature) << c.name;
    EXPECT_EQ(error.text.substr(0, c.error.size()), c.error) << c.name << ": " << error.text;
    EXPECT_EQ(state_of(program), before) << c.name;
  }
  EXPECT_EQ(fs::directory_iterator(program.parent_path())->path(), program);
}

TEST_F(UpdateFlow, FailedDownloadsAndUnusableDocumentsLeaveTheProgramUntouched) {
  SilentHost silent;
  const std::string package = binary_package(20'000, 6);
  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> prepare;
    Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {"no update document", [&](UpdaterSettings&) { fs::remove(www / "download/desktop/latest.json"); },
       Kind::Unreachable, "the update document could not be fetched: the server answered 404"},
      {"a release host that refuses connections", [&](UpdaterSettings& s) { s.release_host = closed_origin(); },
       Kind::Unreachable, "the update document could not be fetched: "},
      {"a release host that never answers",
       [&](UpdaterSettings& s) {
         s.release_host = silent.origin();
         s.document_timeout = 500ms;
       },
       Kind::Unreachable, "the update document did not arrive within 0.5 s"},
      {"a document that is not one",
       [&](UpdaterSettings&) { write_bytes(www / "download/desktop/latest.json", "<html>"); }, Kind::InvalidDocument,
       "the update document is not valid: not JSON: "},
      {"a document too large",
       [&](UpdaterSettings& s) {
         publish("5.6.0", package, key);
         s.max_document_bytes = 100;
       },
       Kind::InvalidDocument, "the update document is larger than 100 bytes"},
      {"no package for this platform",
       [&](UpdaterSettings& s) {
         publish("5.6.0", package, key);
         s.platform = "linux-riscv64";
       },
       Kind::NoPackage, "release 5.6.0 has no package for linux-riscv64"},
      {"the package missing",
       [&](UpdaterSettings&) {
         const fs::path file = publish("5.6.0", package, key);
         fs::remove(file);
       },
       Kind::Download, "the update package could not be fetched: the server answered 404"},
      {"the package on a host that never answers",
       [&](UpdaterSettings& s) {
         publish("5.6.0", package, key);
         auto document = nlohmann::json::parse(read_bytes(www / "download/desktop/latest.json"));
         write_document("5.6.0", document["platforms"][std::string(current_platform())]["signature"],
                        silent.origin() + "/pkg/vellmor-desktop-5.6.0");
         s.package_timeout = 500ms;
       },
       Kind::Download, "the update package did not arrive within 0.5 s"},
      {"the package larger than allowed",
       [&](UpdaterSettings& s) {
         publish("5.6.0", package, key);
         s.max_package_bytes = 10'000;
       },
       Kind::Download, "the update package is larger than 10000 bytes"},
      {"the package over plain http to another host",
       [&](UpdaterSettings&) {
         publish("5.6.0", package, key);
         auto document = nlohmann::json::parse(read_bytes(www / "download/desktop/latest.json"));
         write_document("5.6.0", document["platforms"][std::string(current_platform())]["signature"],
                        "http://releases.example/vellmor-desktop-5.6.0");
       },
       Kind::Download, "the update package's address is not usable: "},
  };
  const FileState before = state_of(program);
  for (const Case& c : cases) {
    UpdaterSettings s = settings();
    c.prepare(s);
    const auto started = std::chrono::steady_clock::now();
    const UpdateError error = install_failure(s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.name;
    EXPECT_EQ(error.kind, c.kind) << c.name << ": " << error.text;
    EXPECT_EQ(error.text.substr(0, c.error.size()), c.error) << c.name << ": " << error.text;
    EXPECT_EQ(state_of(program), before) << c.name;
  }
}

TEST_F(UpdateFlow, WithoutAKeyOrHostNothingIsInstalled) {
  publish("5.6.0", binary_package(1000, 7), key);
  const FileState before = state_of(program);

  UpdaterSettings no_key = settings();
  no_key.public_key.clear();
  // Reading is harmless; installing is refused before anything is fetched.
  auto check = run(Updater(no_key).check());
  ASSERT_TRUE(check) << check.error().text;
  EXPECT_TRUE(check->available);
  const std::string requests_before = host.requests();
  EXPECT_EQ(install_failure(no_key).text, "updates are not configured");
  EXPECT_EQ(host.requests(), requests_before);

  UpdaterSettings no_host = settings();
  no_host.release_host.clear();
  auto unconfigured = run(Updater(no_host).check());
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().kind, Kind::NotConfigured);
  EXPECT_EQ(unconfigured.error().text, "updates are not configured");
  EXPECT_EQ(install_failure(no_host).text, "updates are not configured");

  UpdaterSettings bad_key = settings();
  bad_key.public_key = base64_of("untrusted comment: minisign public key 0\nRWQ=\n");
  const UpdateError bad = install_failure(bad_key);
  EXPECT_EQ(bad.kind, Kind::NotConfigured);
  EXPECT_EQ(bad.text, "the configured update key is not valid: the public key is 2 bytes, not 42");

  UpdaterSettings plain = settings();
  plain.release_host = "http://releases.example";
  const UpdateError insecure = install_failure(plain);
  EXPECT_EQ(insecure.kind, Kind::NotConfigured);
  EXPECT_EQ(insecure.text.substr(0, 32), "the release host is not usable: ");
  EXPECT_EQ(state_of(program), before);
  EXPECT_FALSE(package_requested()) << host.requests();
}

TEST(UpdateEndpoint, IsTheDocumentPathOnTheReleaseHostsOrigin) {
  struct Case {
    const char* host;
    const char* endpoint;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://releases.vellmor.example", "https://releases.vellmor.example/download/desktop/latest.json"},
      {"https://releases.vellmor.example/", "https://releases.vellmor.example/download/desktop/latest.json"},
      {"https://releases.vellmor.example:8443", "https://releases.vellmor.example:8443/download/desktop/latest.json"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/download/desktop/latest.json"},
      {"http://localhost:8080", "http://localhost:8080/download/desktop/latest.json"},
      {"http://releases.vellmor.example", nullptr},
      {"https://user:secret@releases.vellmor.example", nullptr},
      {"https://releases.vellmor.example/desktop", nullptr},
      {"https://releases.vellmor.example?x=1", nullptr},
      {"ftp://releases.vellmor.example", nullptr},
      {"releases.vellmor.example", nullptr},
  };
  for (const Case& c : cases) {
    auto endpoint = update_endpoint(c.host);
    if (c.endpoint == nullptr) {
      EXPECT_FALSE(endpoint) << c.host << " gave " << endpoint.value_or("");
      // The refusal never repeats the address: it may carry a password.
      if (!endpoint) {
        EXPECT_EQ(endpoint.error().find("secret"), std::string::npos);
      }
    } else {
      EXPECT_EQ(endpoint.value_or(endpoint.error()), c.endpoint) << c.host;
    }
  }
}

}  // namespace update_flow_test
}  // namespace vellmor::updater
