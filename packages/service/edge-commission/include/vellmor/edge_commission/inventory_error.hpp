#pragma once

#include <cstdint>
#include <string>

namespace vellmor::edge {

// Why a controller inventory registration or a sensor account link failed; its variant decides
// the status of the commission reply.
struct InventoryError {
  enum class Kind : std::uint8_t {
    InvalidIdentity,    // 400 "invalid Controller inventory identity: {detail}"
    IdentityConflict,   // 409 "Controller inventory identity conflict: {detail}"
    RequestFailed,      // 502 "Supabase inventory request failed: {detail}"
    HttpStatus,         // 502 "Supabase inventory returned HTTP {status}: {detail}"
    WriteNotConfirmed,  // 502 "Supabase did not confirm the Controller inventory write: {detail}"
    SessionRejected,    // 401 "Edge session rejected: {detail}"
  };

  Kind kind = Kind::RequestFailed;
  std::string detail;  // for HttpStatus: at most 512 bytes of the answer's body
  unsigned answer_status = 0;  // HttpStatus only

  static InventoryError invalid_identity(std::string detail) { return {Kind::InvalidIdentity, std::move(detail)}; }
  static InventoryError conflict(std::string detail) { return {Kind::IdentityConflict, std::move(detail)}; }
  static InventoryError request_failed(std::string detail) { return {Kind::RequestFailed, std::move(detail)}; }
  static InventoryError http_status(unsigned status, std::string body) {
    return {Kind::HttpStatus, std::move(body), status};
  }
  static InventoryError not_confirmed(std::string detail) { return {Kind::WriteNotConfirmed, std::move(detail)}; }
  static InventoryError session_rejected(std::string detail) { return {Kind::SessionRejected, std::move(detail)}; }

  // The status the commission route answers with.
  unsigned http_status_code() const;
  std::string to_string() const;
};

}  // namespace vellmor::edge
