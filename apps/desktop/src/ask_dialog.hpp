#pragma once

#include <boost/asio/awaitable.hpp>

#include "vellmor/desktop/shell.hpp"

namespace vellmor::desktop {

// The shell's dialog, awaited without holding a thread of the runtime.
boost::asio::awaitable<DialogAnswer> ask_dialog(Shell& shell, DialogRequest request);

// The shell's file chooser, awaited the same way; the error when it went away without an answer.
boost::asio::awaitable<expected<FileChooserAnswer, std::string>> ask_file(Shell& shell, FileChooserRequest request);

// The shell's text box, awaited the same way.
boost::asio::awaitable<expected<TextPromptAnswer, std::string>> ask_text(Shell& shell, TextPromptRequest request);

}  // namespace vellmor::desktop
