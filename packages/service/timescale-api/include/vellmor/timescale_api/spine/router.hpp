#pragma once

#include "vellmor/http/handler.hpp"
#include "vellmor/http/server.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"

namespace vellmor::timescale_api {

// The route table behind the layers: compression, access checks, the request body layer,
// then exact (method, path) routing with the 404 page as fallback.
http::Handler build_router(SharedState state);

// The server's head check for that router: every reply the access checks give themselves, given
// on the head before the body is read and compressed as the outer layer would compress it.
http::HeadCheck build_head_check(const SharedState& state);

}  // namespace vellmor::timescale_api
