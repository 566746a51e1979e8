#include "blocking_pool.hpp"

namespace vellmor::ble::detail {

namespace {

class BlockingPoolService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit BlockingPoolService(boost::asio::execution_context& context) : service(context) {}
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  // Runs before any of the context's services is destroyed, so a finishing job can still post
  // its completion (a shut-down strand or scheduler destroys it instead of running it).
  void shutdown() override { pool_.join(); }

  boost::asio::thread_pool pool_{2};
};

}  // namespace

boost::asio::thread_pool& blocking_pool(boost::asio::execution_context& context) {
  return boost::asio::use_service<BlockingPoolService>(context).pool();
}

}  // namespace vellmor::ble::detail
