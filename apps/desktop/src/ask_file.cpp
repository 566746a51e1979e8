#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ask_dialog.hpp"

namespace vellmor::desktop {

namespace asio = boost::asio;

namespace {

// Answers the waiting coroutine once: with the choice, or, when the shell drops the callback
// without calling it, with the error.
template <class Handler>
struct ChooserWait {
  explicit ChooserWait(Handler handler) : handler(std::move(handler)) {}
  ~ChooserWait() {
    if (!answered) answer(make_unexpected(std::string("closed without an answer")));
  }
  void answer(expected<FileChooserAnswer, std::string> result) {
    answered = true;
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }
  Handler handler;
  bool answered = false;
};

}  // namespace

asio::awaitable<expected<FileChooserAnswer, std::string>> ask_file(Shell& shell, FileChooserRequest request) {
  using Result = expected<FileChooserAnswer, std::string>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&shell](auto handler, FileChooserRequest request) {
        auto waiting = std::make_shared<ChooserWait<decltype(handler)>>(std::move(handler));
        shell.choose_file(std::move(request), [waiting](FileChooserAnswer chosen) { waiting->answer(std::move(chosen)); });
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace vellmor::desktop
