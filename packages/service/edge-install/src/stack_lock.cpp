#include "vellmor/edge_install/stack_lock.hpp"

#include <atomic>

namespace vellmor::edge_install {
namespace {

// A flag rather than a mutex: the operation's task may resume on another thread.
std::atomic<bool> operation_running{false};

}  // namespace

expected<EdgeStackOperation, std::string> EdgeStackOperation::begin() {
  if (operation_running.exchange(true)) return make_unexpected(std::string(edge_operation_running));
  return EdgeStackOperation();
}

EdgeStackOperation::~EdgeStackOperation() {
  if (held_) operation_running.store(false);
}

}  // namespace vellmor::edge_install
