#pragma once

// The page's way to the self-updater: "updater:check", "updater:install" and "updater:restart".
// A restart is carried out after the event loop has ended: the installed program replaces this
// process (exec), so the single-instance guard of the old instance is gone before the new one
// starts.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vellmor/desktop/command_registry.hpp"
#include "vellmor/desktop/desktop_app.hpp"
#include "vellmor/expected.hpp"
#include "vellmor/updater/updater.hpp"

namespace vellmor::desktop {

// The updater's settings of this build: release host and key as built in, or, in test trees
// only, as VELLMOR_TEST_RELEASE_HOST and VELLMOR_TEST_UPDATER_PUBKEY say.
updater::UpdaterSettings desktop_updater_settings(std::string_view current_version, std::filesystem::path program);

// The updater of this process, for DesktopApp::updates; `program` is the running program's file,
// or why it is not known.
std::shared_ptr<UpdateState> make_update_state(std::string_view current_version,
                                               expected<std::filesystem::path, std::string> program);

// The updater's entries: the check and the install run as tasks, the restart in place.
std::span<const CommandEntry> update_commands();

// Once the event loop has ended: the program to start in this process's place, when the page
// asked for a restart after an install.
std::optional<std::filesystem::path> relaunch_program(const UpdateState& state);

}  // namespace vellmor::desktop
