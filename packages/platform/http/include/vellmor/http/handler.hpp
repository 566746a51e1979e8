#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"

namespace vellmor::http {

// Turns a request into its reply. A handler answers its own failures; one that throws anyway
// is answered 500 by the server and logged.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// A layer whose work never waits, so it runs as plain calls on the way in and out rather than
// as a coroutine of its own. `enter` may change the request, or answer it itself: the inner
// layers and the handler then never see it and this layer's `leave` is not called. `leave`,
// when set, may change the reply coming back from the inner layers; `note` carries what `enter`
// left for it.
struct PlainLayer {
  std::function<std::optional<Response>(Request& request, std::uint32_t& note)> enter;
  std::function<void(Response& reply, std::uint32_t note)> leave;
};

// Gets the request and the rest of the chain; it may answer itself or call `next` (at most once).
// `next` stays valid while the returned awaitable runs. Made from a coroutine of that shape, or
// from a PlainLayer.
class Layer {
 public:
  using Coroutine = std::function<boost::asio::awaitable<Response>(Request, const Handler& next)>;

  template <class F>
    requires(std::is_constructible_v<Coroutine, F> && !std::same_as<std::remove_cvref_t<F>, Layer>)
  Layer(F coroutine) : coroutine_(std::move(coroutine)) {}  // NOLINT: a coroutine is a layer
  Layer(PlainLayer plain) : plain_(std::move(plain)) {}      // NOLINT: so is a plain one

  boost::asio::awaitable<Response> operator()(Request request, const Handler& next) const;

  const PlainLayer* plain() const { return coroutine_ ? nullptr : &plain_; }

 private:
  Coroutine coroutine_;
  PlainLayer plain_;
};

// `inner` wrapped in `layers`; the first layer is the outermost, the first a request passes.
// Neighbouring plain layers run together in one coroutine.
// The result must outlive every awaitable it returns (the server keeps it for its lifetime).
Handler with_layers(std::vector<Layer> layers, Handler inner);

}  // namespace vellmor::http
