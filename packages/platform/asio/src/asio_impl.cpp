// Asio's implementation, compiled once for every program (BOOST_ASIO_SEPARATE_COMPILATION):
// the headers then only declare it.
#include <boost/asio/impl/src.hpp>
