#pragma once

// From the back end the start-up chose (its settings, in edge-config) to the one the link
// sessions call, and the supervisor in the form the daemon starts it.

#include <memory>
#include <vector>

#include "vellmor/controller_session/link_supervisor.hpp"
#include "vellmor/controller_session/supabase_backend.hpp"
#include "vellmor/edge_config/backend.hpp"

namespace vellmor::controller_session {

// The Supabase back end stores relayed readings through `readings` (the daemon's storage writer
// upload); without one, publishing them fails with a Backend error. Error: Config for a back end
// of another kind.
expected<std::shared_ptr<const controller_link::ControllerLinkBackend>, LinkError> make_link_backend(
    const std::shared_ptr<edge::ControllerLinkBackend>& configured, ReadingsUpload readings = {});

// controller_link_supervisor on the configured back end; a back end it cannot use is logged at
// ERROR and the links are not started.
boost::asio::awaitable<void> run_controller_links(std::shared_ptr<edge::ControllerLinkBackend> configured,
                                                  std::vector<KyzLinkConfig> links, ShutdownFlag shutdown,
                                                  ReadingsUpload readings = {});

}  // namespace vellmor::controller_session
