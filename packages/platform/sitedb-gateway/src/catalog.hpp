#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vellmor/expected.hpp"
#include "vellmor/pg/pool.hpp"

namespace vellmor::sitedb_gateway {

struct Column {
  std::string name;
  std::string type;  // as format_type writes it, e.g. "timestamp with time zone"
};

struct Table {
  std::string name;
  std::vector<Column> columns;

  const Column* column(std::string_view name) const;
};

enum class Returns : unsigned char { Set, Row, Scalar };

struct Function {
  std::string name;
  std::vector<Column> arguments;  // the input arguments, in order
  Returns returns = Returns::Scalar;

  const Column* argument(std::string_view name) const;
};

// The tables, views and functions of the public schema: the only names a request may use.
struct Catalog {
  std::map<std::string, Table, std::less<>> tables;
  std::map<std::string, Function, std::less<>> functions;
};

boost::asio::awaitable<expected<Catalog, std::string>> load_catalog(pg::Pool& pool);

// "name" with inner quotes doubled. Only for names taken from the catalog.
std::string quote_identifier(std::string_view name);

}  // namespace vellmor::sitedb_gateway
