#include "blocking_pool.hpp"

namespace vellmor::ble::detail {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace vellmor::ble::detail
