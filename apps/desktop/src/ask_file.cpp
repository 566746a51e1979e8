/*
 * Turns the shell's callback-style file chooser and text box into awaitables. ask_once suspends
 * the coroutine and hands the shell a callback that holds the waiting handler; the answer arrives
 * on the GUI thread and is posted back to the coroutine's own executor. If the callback is dropped
 * uncalled, the coroutine resumes with an error.
 */
#include <functional>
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
template <class Answer, class Handler>
struct OneAnswerWait {
  explicit OneAnswerWait(Handler handler) : handler(std::move(handler)) {}
  ~OneAnswerWait() {
    if (!answered) answer(make_unexpected(std::string("closed without an answer")));
  }
  void answer(expected<Answer, std::string> result) {
    // Set before the handler is moved out, so the destructor does not answer again with an emptied
    // handler.
    answered = true;
    // Taken before the move below, while the handler still has its executor.
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }
  Handler handler;
  bool answered = false;
};

// Shows the request with the shell's `show` member and awaits its one answer.
template <class Answer, class Request>
asio::awaitable<expected<Answer, std::string>> ask_once(Shell& shell, Request request,
                                                        void (Shell::*show)(Request, std::function<void(Answer)>)) {
  using Result = expected<Answer, std::string>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&shell, show](auto handler, Request request) {
        // Shared because std::function needs a copyable callable and the awaitable's handler can
        // only be moved; when the last copy goes, the destructor runs.
        auto waiting = std::make_shared<OneAnswerWait<Answer, decltype(handler)>>(std::move(handler));
        (shell.*show)(std::move(request), [waiting](Answer answer) { waiting->answer(std::move(answer)); });
      },
      asio::use_awaitable, std::move(request));
}

}  // namespace

asio::awaitable<expected<FileChooserAnswer, std::string>> ask_file(Shell& shell, FileChooserRequest request) {
  co_return co_await ask_once(shell, std::move(request), &Shell::choose_file);
}

asio::awaitable<expected<TextPromptAnswer, std::string>> ask_text(Shell& shell, TextPromptRequest request) {
  co_return co_await ask_once(shell, std::move(request), &Shell::ask_text);
}

}  // namespace vellmor::desktop
