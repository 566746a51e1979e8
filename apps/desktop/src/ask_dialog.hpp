#pragma once

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/shell.hpp"

namespace vellmor::desktop {

// The shell's dialog, awaited without holding a thread of the runtime.
boost::asio::awaitable<DialogAnswer> ask_dialog(Shell& shell, DialogRequest request);

// The shell's file chooser, awaited the same way; the error when it went away without an answer.
boost::asio::awaitable<expected<FileChooserAnswer, std::string>> ask_file(Shell& shell, FileChooserRequest request);

}  // namespace vellmor::desktop
