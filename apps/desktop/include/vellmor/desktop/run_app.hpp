#pragma once

// vellmor-desktop's start-up: the logger, the runtime, the managed state and the window shell with
// the command bridge, the navigation guard and the set-up hook, until the application exits.

#include "vellmor/shell/app.hpp"
#include "vellmor/shell/assets.hpp"

namespace vellmor::desktop {

// The window shell's settings of the desktop, serving `frontend`.
shell::AppSettings app_settings(shell::AssetBundle frontend);

// Runs the application on this thread (the GUI thread); its exit status.
int run_app(int argc, char** argv, shell::AssetBundle frontend);

}  // namespace vellmor::desktop
