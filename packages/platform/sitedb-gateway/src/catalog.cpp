/*
 * Reads the public schema of a PostgreSQL database with one query and turns the result into lookup
 * maps of tables and functions. load_catalog runs the query through the pool, parses the returned
 * JSON text and fills a Catalog, leaving out functions that cannot be called unambiguously by
 * argument name. The column and argument lookups then search those entries by exact name.
 * quote_identifier turns a catalog name into a form that can stand in SQL text.
 */
#include "catalog.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace vellmor::sitedb_gateway {

namespace {

// One JSON document, so that arrays of names and types need no binary decoding.
constexpr const char* kCatalogSql = R"sql(
SELECT json_build_object(
  'tables', (SELECT coalesce(json_agg(json_build_object('name', c.relname, 'columns', (
               SELECT json_agg(json_build_object('name', a.attname, 'type', format_type(a.atttypid, a.atttypmod))
                               ORDER BY a.attnum)
                 FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped))), '[]')
               FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
              WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v', 'p', 'm')),
  'functions', (SELECT coalesce(json_agg(json_build_object(
                  'name', p.proname, 'set', p.proretset, 'row', t.typtype = 'c' OR t.oid = 'record'::regtype,
                  'arguments', (SELECT coalesce(json_agg(json_build_object('name', p.proargnames[i],
                                                                           'type', format_type(p.proargtypes[i - 1], NULL))
                                                         ORDER BY i), '[]')
                                  FROM generate_series(1, p.pronargs) i))), '[]')
                  FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_type t ON t.oid = p.prorettype
                 WHERE n.nspname = 'public' AND p.prokind = 'f'
                   AND (p.proargmodes IS NULL OR NOT (p.proargmodes[1:p.pronargs] && ARRAY['o', 't', 'b', 'v']::"char"[])))
)::text
)sql";

}  // namespace

// Scans the columns in order with a case-sensitive match. The pointer refers to an element of this
// table's vector, so it lasts only while the table lives and its columns are unchanged; null means
// there is no such column.
const Column* Table::column(std::string_view wanted) const {
  for (const auto& c : columns) {
    if (c.name == wanted) return &c;
  }
  return nullptr;
}

const Column* Function::argument(std::string_view wanted) const {
  for (const auto& c : arguments) {
    if (c.name == wanted) return &c;
  }
  return nullptr;
}

boost::asio::awaitable<expected<Catalog, std::string>> load_catalog(pg::Pool& pool) {
  auto result = co_await pool.query(kCatalogSql);
  if (!result) co_return make_unexpected("cannot read the schema catalog: " + result.error().to_string());
  auto text = result->get<std::string>(0, 0);
  if (!text) co_return make_unexpected("cannot read the schema catalog: " + text.error().to_string());
  Catalog catalog;
  std::set<std::string> overloaded;
  // at() and get() throw when a key is missing or has another type, so parsing and reading share
  // this block and one malformed entry fails the whole load instead of leaving a partial catalog.
  try {
    const auto document = nlohmann::json::parse(*text);
    for (const auto& t : document.at("tables")) {
      Table table{t.at("name").get<std::string>(), {}};
      // For a table without columns the query yields null here, since this json_agg has no
      // coalesce; iterating a JSON null does nothing, so the column list stays empty.
      for (const auto& c : t.at("columns")) table.columns.push_back({c.at("name").get<std::string>(), c.at("type").get<std::string>()});
      catalog.tables.emplace(table.name, std::move(table));
    }
    for (const auto& f : document.at("functions")) {
      Function function{f.at("name").get<std::string>(), {}, Returns::Scalar};
      // A function returning a set of rows has both flags true, so the set test must come first or
      // it would be recorded as returning a single row.
      if (f.at("set").get<bool>()) function.returns = Returns::Set;
      else if (f.at("row").get<bool>()) function.returns = Returns::Row;
      bool named = true;
      for (const auto& a : f.at("arguments")) {
        // The name is null when the function has no argument names and empty when only this one
        // lacks a name. The is_string test comes first because get would throw on null. A function
        // without arguments stays callable.
        if (!a.at("name").is_string() || a.at("name").get<std::string>().empty()) named = false;
        else function.arguments.push_back({a.at("name").get<std::string>(), a.at("type").get<std::string>()});
      }
      // Only named arguments can be called with an object of arguments; overloads are ambiguous.
      if (!named) continue;
      // Remembering dropped names matters from the third overload on: the first f is stored, the
      // second erases it, and without the set the third would be stored again as if it were
      // unique.
      if (overloaded.contains(function.name) || catalog.functions.contains(function.name)) {
        overloaded.insert(function.name);
        catalog.functions.erase(function.name);
        continue;
      }
      catalog.functions.emplace(function.name, std::move(function));
    }
  } catch (const nlohmann::json::exception& e) {
    co_return make_unexpected(std::string("cannot read the schema catalog: ") + e.what());
  }
  co_return catalog;
}

// Doubling an inner quote keeps it part of the name: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace vellmor::sitedb_gateway
