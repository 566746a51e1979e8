#pragma once

#include "vellmor/http/handler.hpp"
#include "vellmor/timescale_api/spine/app_state.hpp"

namespace vellmor::timescale_api {

// The route table behind the layers: compression, access checks, the request body layer,
// then exact (method, path) routing with the 404 page as fallback.
http::Handler build_router(SharedState state);

}  // namespace vellmor::timescale_api
