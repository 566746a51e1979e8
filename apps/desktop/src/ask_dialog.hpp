#pragma once

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/shell.hpp"

namespace vellmor::desktop {

// The shell's dialog, awaited without holding a thread of the runtime.
boost::asio::awaitable<DialogAnswer> ask_dialog(Shell& shell, DialogRequest request);

}  // namespace vellmor::desktop
