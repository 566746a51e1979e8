#include "vellmor/http/handler.hpp"

#include <array>
#include <memory>
#include <span>
#include <utility>

namespace vellmor::http {

namespace {

// Plain layers run together; a longer run is split so that their notes fit in the frame.
constexpr std::size_t max_run = 8;

struct PlainRun {
  std::vector<PlainLayer> layers;
  Handler inner;
};

// The layers and `inner` are the caller's and outlive the coroutine.
boost::asio::awaitable<Response> run_plain(std::span<const PlainLayer> layers, const Handler& inner, Request request) {
  std::array<std::uint32_t, max_run> notes{};
  std::size_t entered = 0;
  std::optional<Response> answer;
  while (entered < layers.size() && !answer) {
    answer = layers[entered].enter(request, notes[entered]);
    if (!answer) ++entered;
  }
  // Not a conditional expression around the co_await: g++ 12 destroys its result twice.
  Response reply;
  if (answer) {
    reply = std::move(*answer);
  } else {
    reply = co_await inner(std::move(request));
  }
  while (entered > 0) {
    --entered;
    if (layers[entered].leave) layers[entered].leave(reply, notes[entered]);
  }
  co_return reply;
}

// `layers`, outermost first, around `inner`.
Handler plain_chain(std::vector<PlainLayer> layers, Handler inner) {
  // `run` lives in this closure, which the returned handler owns; the coroutine refers to it.
  auto run = std::make_shared<const PlainRun>(PlainRun{std::move(layers), std::move(inner)});
  return [run](Request request) { return run_plain(run->layers, run->inner, std::move(request)); };
}

}  // namespace

boost::asio::awaitable<Response> Layer::operator()(Request request, const Handler& next) const {
  if (coroutine_) return coroutine_(std::move(request), next);
  return run_plain(std::span<const PlainLayer>(&plain_, 1), next, std::move(request));
}

Handler with_layers(std::vector<Layer> layers, Handler inner) {
  Handler chain = std::move(inner);
  std::vector<PlainLayer> run;  // innermost first while gathering
  const auto close_run = [&] {
    if (run.empty()) return;
    chain = plain_chain(std::vector<PlainLayer>(run.rbegin(), run.rend()), std::move(chain));
    run.clear();
  };
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (const PlainLayer* plain = it->plain()) {
      if (run.size() == max_run) close_run();
      run.push_back(*plain);
      continue;
    }
    close_run();
    // `next` lives in this closure, which the returned handler owns; the layer's coroutine may
    // keep referring to it while it runs.
    chain = [layer = std::move(*it), next = std::move(chain)](Request request) -> boost::asio::awaitable<Response> {
      return layer(std::move(request), next);
    };
  }
  close_run();
  return chain;
}

}  // namespace vellmor::http
