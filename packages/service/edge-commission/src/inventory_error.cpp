/*
 * Gives each kind of inventory failure the status the daemon answers with and the text that goes
 * with it.
 */
#include "vellmor/edge_commission/inventory_error.hpp"

#include <fmt/format.h>

namespace vellmor::edge {

unsigned InventoryError::http_status_code() const {
  switch (kind) {
    case Kind::InvalidIdentity: return 400;
    case Kind::IdentityConflict: return 409;
    case Kind::SessionRejected: return 401;
    // These three are failures on the gateway's side, so the caller gets 502. The gateway's own
    // status, say 503, appears only in the text.
    case Kind::RequestFailed:
    case Kind::HttpStatus:
    case Kind::WriteNotConfirmed: return 502;
  }
  // Reached only when kind holds a value outside the enumerators.
  return 502;
}

std::string InventoryError::to_string() const {
  switch (kind) {
    case Kind::InvalidIdentity: return "invalid Controller inventory identity: " + detail;
    case Kind::IdentityConflict: return "Controller inventory identity conflict: " + detail;
    case Kind::RequestFailed: return "Supabase inventory request failed: " + detail;
    case Kind::HttpStatus: return fmt::format("Supabase inventory returned HTTP {}: {}", answer_status, detail);
    case Kind::WriteNotConfirmed: return "Supabase did not confirm the Controller inventory write: " + detail;
    case Kind::SessionRejected: return "Edge session rejected: " + detail;
  }
  return detail;
}

}  // namespace vellmor::edge
