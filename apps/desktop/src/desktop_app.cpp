/*
 * Runs a coroutine in the background on its own strand and logs whatever exception ends it, since
 * no caller waits for the result.
 */
#include "vellmor/desktop/desktop_app.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "vellmor/log/logger.hpp"

namespace vellmor::desktop {

// Only the pointer to name is kept, so it must outlive the task; a string literal does.
void spawn_task(const DesktopApp& app, boost::asio::awaitable<void> task, const char* name) {
  boost::asio::co_spawn(boost::asio::make_strand(app.executor), std::move(task), [name](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::warn("vellmor_desktop_lib", "background task failed", {{"task", name}, {"error", e.what()}});
    } catch (...) {
      log::warn("vellmor_desktop_lib", "background task failed", {{"task", name}});
    }
  });
}

}  // namespace vellmor::desktop
