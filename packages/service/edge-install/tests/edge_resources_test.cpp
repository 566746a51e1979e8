// What the Edge installers find on this computer: docker and the children's PATH, the resources
// and compose templates, the data folder, a packaged Edge Server, and the stack's images.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "edge_stack_scene.hpp"
#include "vellmor/edge_install/docker.hpp"
#include "vellmor/edge_install/edge_images.hpp"
#include "vellmor/edge_install/edge_resources.hpp"

namespace vellmor::edge_install {
namespace resources_test {

namespace fs = std::filesystem;
using testing::await_now;
using testing::error_of;
using testing::write_text;

// Checks lookups that depend on environment variables, the working directory and the files around
// the program, then runs image loading and building against a script that poses as docker.
// EdgeLookups lays out folders in a temporary directory and changes variables through
// ScopedEnvironment, which puts the old values back. EdgeImages copies the script named here into
// a StackScene: a test writes the script's answers before a call and reads the recorded argument
// vectors and environments after it.
const fs::path standin = fs::path(VELLMOR_EDGE_INSTALL_TESTS) / "docker_standin.py";

class EdgeLookups : public ::testing::Test {
 protected:
  // Creates every missing level, so "app/bin" makes both folders, and the returned path is ready
  // to hold files or go on PATH.
  fs::path dir(const std::string& name) const {
    fs::create_directories(tmp.path() / name);
    return tmp.path() / name;
  }
  fixtures::TempDir tmp{"vellmor-edge-lookups"};
  testing::ScopedEnvironment env;
};

TEST_F(EdgeLookups, AnExecutableIsTakenFromPathFirstThenFromTheCandidates) {
  const fs::path first = dir("first"), second = dir("second"), fallback = dir("fallback");
  // These files are empty and get no execute bit, so the matches below rest on name and file kind.
  write_text(second / "docker", "");
  write_text(fallback / "docker", "");
  fs::create_directories(first / "tool");                   // a folder of that name is skipped
  fs::create_symlink(tmp.path() / "missing", first / "docker");  // and so is a broken link
  const std::string candidate = (fallback / "docker").string();
  // The vector holds views, so candidate must be a named string that outlives it; a temporary
  // would leave a dangling view. The first candidate does not exist and has to be passed over.
  const std::vector<std::string_view> candidates = {"/nonexistent/docker", candidate};

  env.set("PATH", first.string() + ":" + second.string());
  EXPECT_EQ(find_executable("docker", candidates), second / "docker");
  // With only the broken link on PATH, the search moves on to the candidates and does not stop at
  // the unusable match.
  env.set("PATH", first.string());
  EXPECT_EQ(find_executable("docker", candidates), fallback / "docker");
  EXPECT_EQ(find_executable("tool", {}), std::nullopt);  // a folder named tool on PATH is no program
  env.unset("PATH");
  EXPECT_EQ(find_executable("docker", candidates), fallback / "docker");
  EXPECT_EQ(find_executable("docker", {}), std::nullopt);
}

TEST_F(EdgeLookups, TheChildPathPutsTheSystemFoldersFirstAndEachEntryOnce) {
  // In the first case the three fixed folders lead, then PATH is walked: /usr/bin is already
  // there, /home/u/bin is appended, and the second /usr/bin is dropped. In the last, /snap/bin
  // keeps its fixed place and the repeated /opt/x appears once.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/usr/bin:/home/u/bin:/usr/bin", "/usr/local/bin:/usr/bin:/snap/bin:/home/u/bin"},
      {std::nullopt, "/usr/local/bin:/usr/bin:/snap/bin"},
      {"/opt/x:/snap/bin:/opt/x", "/usr/local/bin:/usr/bin:/snap/bin:/opt/x"},
  };
  for (const auto& [path, expected] : cases) {
    if (path) env.set("PATH", *path); else env.unset("PATH");
    EXPECT_EQ(child_process_path(), expected) << path.value_or("(unset)");
  }
}

TEST_F(EdgeLookups, ResourcesNeedTheirComposeFileAndTemplatesFallBackToAWorkspace) {
  const fs::path named = dir("named");
  // Only the folder is created. The program file itself never exists in this test, so the lookups
  // work from its path.
  const fs::path program = dir("app/bin") / "vellmor-desktop";
  const fs::path beside = tmp.path() / "app/share/vellmor-edge/resources";
  env.set("VELLMOR_EDGE_RESOURCES", named.string());
  // Named but without compose/docker-compose.yml: the next candidates are tried.
  EXPECT_EQ(find_edge_resources_dir(program), std::nullopt);
  write_text(beside / "compose" / "docker-compose.yml", "");
  // Both sides are normalised so that a path reached through ".." from the program's folder
  // compares equal to the direct spelling.
  EXPECT_EQ(find_edge_resources_dir(program)->lexically_normal(), beside.lexically_normal());
  EXPECT_EQ(find_compose_templates_dir(program)->lexically_normal(), (beside / "compose").lexically_normal());
  // Once the named folder has its compose file it wins over the one beside the program, which is
  // still complete.
  write_text(named / "compose" / "docker-compose.yml", "");
  EXPECT_EQ(find_edge_resources_dir(program), named);

  env.unset("VELLMOR_EDGE_RESOURCES");
  // Clearing the variable and the folder beside the program leaves the workspace as the only
  // source.
  fs::remove_all(beside);
  const fs::path workspace = dir("ws");
  const fs::path deep_program = dir("ws/build/bin") / "vellmor-desktop";
  const fs::path templates = workspace / "packages/vellmor-service/vellmor-edge/compose";
  write_text(templates / "docker-compose.yml", "");
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for later tests.
  const fs::path cwd = fs::current_path();
  // Moved outside the workspace, so a match below can only come from climbing up from
  // deep_program, which lies two folders under the workspace root.
  fs::current_path(dir("elsewhere"));
  EXPECT_EQ(error_of(find_compose_templates_dir(deep_program)),
            "Compose templates were not found in the Edge Server installation.");  // no .env.template yet
  write_text(templates / ".env.template", "");
  EXPECT_EQ(find_compose_templates_dir(deep_program), templates);
  // From the working directory when the program lies outside any workspace.
  fs::current_path(workspace / "packages");
  // This program is under app/bin, outside the workspace, so the match comes from climbing one
  // level from ws/packages.
  EXPECT_EQ(find_compose_templates_dir(program), templates);
  fs::current_path(cwd);
}

TEST_F(EdgeLookups, TheDataFolderFollowsTheUserDataDirectory) {
  env.set("XDG_DATA_HOME", "/data/home");
  env.set("HOME", "/home/u");
  EXPECT_EQ(edge_data_dir(), fs::path("/data/home/vellmor-edge"));
  // A relative XDG_DATA_HOME is ignored, as the base directory rules ask. It stays set for the
  // remaining steps, so they go on in order to HOME, TMPDIR and finally /tmp.
  env.set("XDG_DATA_HOME", "relative/share");
  EXPECT_EQ(edge_data_dir(), fs::path("/home/u/.local/share/vellmor-edge"));
  env.unset("HOME");
  env.set("TMPDIR", "/scratch");
  EXPECT_EQ(edge_data_dir(), fs::path("/scratch/vellmor-edge"));
  env.unset("TMPDIR");
  EXPECT_EQ(edge_data_dir(), fs::path("/tmp/vellmor-edge"));
}

TEST_F(EdgeLookups, APackagedInstallIsAnyOfItsThreeMarkers) {
  const fs::path packaged = dir("opt-edge");
  // An empty variable counts as unset and adds no empty path to the list.
  env.set("VELLMOR_EDGE_DIR", "");
  EXPECT_EQ(local_edge_install_candidates(), std::vector<fs::path>{"/opt/vellmor-edge"});
  env.set("VELLMOR_EDGE_DIR", packaged.string());
  // The named folder goes ahead of the standard one and does not replace it.
  EXPECT_EQ(local_edge_install_candidates(), (std::vector<fs::path>{packaged, "/opt/vellmor-edge"}));
  // The standard folder is searched too, so this needs a test machine without markers in
  // /opt/vellmor-edge.
  EXPECT_FALSE(local_edge_install_present());
  EXPECT_TRUE(refuse_bundle_install());
  write_text(packaged / "docker-compose.template", "");  // not a marker
  EXPECT_FALSE(install_dir_has_markers(packaged));
  // Each marker is removed before the next is written, so each one is shown to be enough alone.
  for (const char* marker : {"VERSION", ".env", "docker-compose.yml"}) {
    SCOPED_TRACE(marker);
    write_text(packaged / marker, "");
    EXPECT_TRUE(install_dir_has_markers(packaged));
    EXPECT_TRUE(local_edge_install_present());
    EXPECT_EQ(error_of(refuse_bundle_install()), "This computer already runs Edge Server. Use Update instead.");
    fs::remove(packaged / marker);
  }
  // A check that followed the link would find nothing. Accepting it means the entry itself is
  // looked at, so a damaged install still blocks a second one.
  fs::create_symlink(tmp.path() / "nowhere", packaged / "VERSION");  // a dangling link counts
  EXPECT_TRUE(install_dir_has_markers(packaged));
}

class EdgeImages : public ::testing::Test {
 protected:
  // Declared first because the two paths below are computed from scene.root() during construction.
  testing::StackScene scene{standin};
  fs::path program = scene.root() / "app/bin/vellmor-desktop";
  fs::path images = scene.root() / "app/share/vellmor-edge/resources/images";
  // The compose file is what makes the resources folder acceptable; without it the images folder
  // beside it would not be considered.
  void resources() const {
    write_text(program, "");
    write_text(images.parent_path() / "compose" / "docker-compose.yml", "");
  }
  // One inspect call per required image, in the order of required_edge_images, which is also the
  // order the tests expect.
  std::vector<std::vector<std::string>> inspects() const {
    std::vector<std::vector<std::string>> out;
    for (auto image : required_edge_images) out.push_back({"image", "inspect", std::string(image)});
    return out;
  }
};

TEST_F(EdgeImages, TheArchiveIsLoadedThenEveryRequiredImageInspected) {
  resources();
  const fs::path archive = images / fmt::format("edge-images-{}.tar.gz", image_architecture());
  write_text(archive, "x");
  EXPECT_EQ(std::get<ImageArchive>(*find_edge_images(program)).path.lexically_normal(), archive.lexically_normal());
  // Both archives now exist, and the name without an architecture is preferred.
  write_text(images / "edge-images.tar.gz", "x");
  ASSERT_TRUE(std::holds_alternative<ImageArchive>(*find_edge_images(program)));
  const fs::path plain = std::get<ImageArchive>(*find_edge_images(program)).path;
  EXPECT_EQ(plain.filename(), "edge-images.tar.gz");

  auto loaded = await_now(load_edge_images(scene.docker(), program));
  ASSERT_TRUE(loaded) << loaded.error();
  auto expected = inspects();
  // The load goes in front, as inspecting first would look for images not yet loaded.
  expected.insert(expected.begin(), {"load", "-i", plain.string()});
  EXPECT_EQ(scene.argvs(), expected);
  for (const auto& call : scene.calls()) EXPECT_EQ(call["env"]["PATH"], child_process_path());
}

TEST_F(EdgeImages, EachFailureNamesItsStepAndTheChildsError) {
  resources();
  write_text(images / "edge-images.tar.gz", "x");
  // The last byte, ff, is not valid UTF-8. The message carries the replacement character, EF BF
  // BD, in its place, so the error is always printable text.
  scene.answer({{"load", {{"exit", 1}, {"stderr_hex", "61726368697665ff"}}}});
  EXPECT_EQ(error_of(await_now(load_edge_images(scene.docker(), program))), "docker load failed: archive\xEF\xBF\xBD");
  // This replaces the whole scenario, so the load no longer fails and the error comes from the
  // inspect step.
  scene.answer({{"image inspect vellmor-edge/vellmor-modbus:local", {{"exit", 1}, {"stderr", "No such image"}}}});
  EXPECT_EQ(error_of(await_now(load_edge_images(scene.docker(), program))),
            "Required Edge image vellmor-edge/vellmor-modbus:local is unavailable: No such image");
  // A docker that cannot be started is worded differently from one that ran and failed, and names
  // the archive.
  EXPECT_EQ(error_of(await_now(load_edge_images(scene.root() / "no-docker", program))),
            "Failed to load image from " + (images / "edge-images.tar.gz").string() + ": No such file or directory");
}

TEST_F(EdgeImages, WithoutAnArchiveAWorkspaceBuildsInOrderAndStopsAtTheFirstFailure) {
  resources();  // resources without images: the workspace is next
  const fs::path workspace = scene.root() / "ws";
  const fs::path ws_program = workspace / "build/bin/vellmor-desktop";
  EXPECT_EQ(error_of(find_edge_images(ws_program)),
            "Edge Server images not found. Reinstall Edge Server with the matching platform package or run from a "
            "complete development workspace.");
  write_text(workspace / "packages/vellmor-service/vellmor-timescale-api/Dockerfile", "");
  // A folder stands in for the Dockerfile here, so recognising a workspace takes only the presence
  // of the entry.
  fs::create_directories(workspace / "packages/vellmor-service/Dockerfile.bacnet");  // any kind of entry
  EXPECT_EQ(std::get<ImageWorkspace>(*find_edge_images(ws_program)).root, workspace);

  // The key leaves out the -t option that the recorded arguments contain.
  scene.answer({{"build vellmor-edge/vellmor-bacnet:local", {{"exit", 2}, {"stderr", "step 3 failed"}}}});
  EXPECT_EQ(error_of(await_now(load_edge_images(scene.docker(), ws_program))),
            "docker build vellmor-edge/vellmor-bacnet:local failed: step 3 failed");
  const auto ws = [&](const char* relative) { return (workspace / relative).string(); };
  // Two builds succeed, the third fails, and nothing is recorded after it. The init Dockerfile was
  // never created in this workspace, so its build is issued without a check that the file exists.
  EXPECT_EQ(scene.argvs(),
            (std::vector<std::vector<std::string>>{
                {"build", "-t", "vellmor-edge/timescale-api:local", "-f",
                 ws("packages/vellmor-service/vellmor-timescale-api/Dockerfile"), "."},
                {"build", "-t", "vellmor-edge/vellmor-edge-init:local", "-f",
                 ws("infrastructure/compose/images/init/Dockerfile"), "."},
                {"build", "-t", "vellmor-edge/vellmor-bacnet:local", "-f",
                 ws("packages/vellmor-service/Dockerfile.bacnet"), "."}}));
  // The build context is ".", so each build must run from the workspace root to find its sources.
  for (const auto& call : scene.calls()) EXPECT_EQ(call["cwd"], workspace.string());
  EXPECT_EQ(error_of(await_now(build_edge_image(scene.root() / "no-docker", workspace, "t:local", "Dockerfile"))),
            "Failed to build t:local: No such file or directory");
}

}  // namespace resources_test
}  // namespace vellmor::edge_install
