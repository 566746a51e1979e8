#pragma once

// The wired controller links as the daemon runs them: readings that a controller relays are
// stored through the daemon's storage writer, the same path as readings synced over BLE.

#include "vellmor/controller_session/supabase_backend.hpp"
#include "vellmor/edge_config/storage_writer.hpp"
#include "vellmor/edge_daemon/daemon.hpp"

namespace vellmor::edge {

// The link back end's readings upload on `writer` (insert_readings under its 30 s bound); the
// error is the writer's display text.
controller_session::ReadingsUpload controller_readings_upload(StorageWriter writer);

// Runs the links on the configured back end; a Supabase back end's relayed readings go through
// its storage writer.
LinkSupervisor daemon_link_supervisor();

}  // namespace vellmor::edge
