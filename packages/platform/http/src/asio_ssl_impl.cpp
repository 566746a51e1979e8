// Asio's TLS implementation, compiled once here beside the server that uses it (the rest of
// Asio is compiled in vellmor_asio).
#include <boost/asio/ssl/impl/src.hpp>
