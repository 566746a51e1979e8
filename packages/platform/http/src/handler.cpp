#include "vellmor/http/handler.hpp"

#include <utility>

namespace vellmor::http {

Handler with_layers(std::vector<Layer> layers, Handler inner) {
  Handler chain = std::move(inner);
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    // `next` lives in this closure, which the returned handler owns; the layer's coroutine may
    // keep referring to it while it runs.
    chain = [layer = std::move(*it), next = std::move(chain)](Request request) -> boost::asio::awaitable<Response> {
      return layer(std::move(request), next);
    };
  }
  return chain;
}

}  // namespace vellmor::http
