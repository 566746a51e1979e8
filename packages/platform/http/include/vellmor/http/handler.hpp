#pragma once

#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/http/request.hpp"
#include "vellmor/http/response.hpp"

namespace vellmor::http {

// Turns a request into its reply. A handler answers its own failures; one that throws anyway
// is answered 500 by the server and logged.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Gets the request and the rest of the chain; it may answer itself or call `next` (at most once).
// `next` stays valid while the returned awaitable runs.
using Layer = std::function<boost::asio::awaitable<Response>(Request, const Handler& next)>;

// `inner` wrapped in `layers`; the first layer is the outermost, the first a request passes.
// The result must outlive every awaitable it returns (the server keeps it for its lifetime).
Handler with_layers(std::vector<Layer> layers, Handler inner);

}  // namespace vellmor::http
