#pragma once

// One operation at a time changes the local Edge stack (install, remote install, cloud
// revocation, start, stop): two installs at once would make two sets of secrets for one stack.

#include <string>
#include <string_view>
#include <utility>

#include "vellmor/expected.hpp"

namespace vellmor::edge_install {

inline constexpr std::string_view edge_operation_running = "An Edge Server operation is already running.";

// Held for the operation's length; it may end on another thread than the one that began it.
class EdgeStackOperation {
 public:
  // The process's one operation, or edge_operation_running at once while another holds it.
  static expected<EdgeStackOperation, std::string> begin();

  EdgeStackOperation(EdgeStackOperation&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  EdgeStackOperation& operator=(EdgeStackOperation&&) = delete;
  EdgeStackOperation(const EdgeStackOperation&) = delete;
  EdgeStackOperation& operator=(const EdgeStackOperation&) = delete;
  ~EdgeStackOperation();

 private:
  EdgeStackOperation() : held_(true) {}
  bool held_ = false;
};

}  // namespace vellmor::edge_install
