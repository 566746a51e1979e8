/*
 * Turns GET, POST and PATCH on a table into one parameterized statement each. The query string is
 * first read into a TableQuery, whose names have been looked up in the Table, and the method then
 * picks the select, insert or update builder. A Statement numbers the bound values while the SQL
 * text grows, and its parameters are taken once the text is complete. Rows travel as JSON both
 * ways: Postgres unpacks the body and aggregates the reply, so no column value is converted here.
 */
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "replies.hpp"
#include "state.hpp"
#include "vellmor/json/strict_reader.hpp"
#include "vellmor/sitedb_gateway/query.hpp"

namespace vellmor::sitedb_gateway {

namespace {

using boost::asio::awaitable;

// What a table request asks for, with every name checked against the table.
struct TableQuery {
  // The column pointers here and below are borrowed from the Table, which must outlive the query.
  std::optional<std::vector<const Column*>> select;  // none: every column
  // Joined with AND. The value is still the request's text; Postgres casts it to the column's type
  // when it is bound.
  std::vector<std::pair<const Column*, std::string>> conditions;
  // One inner list for each "or" parameter: OR within a list, AND between the lists and with the
  // plain conditions.
  std::vector<std::vector<std::pair<const Column*, std::string>>> alternatives;
  std::optional<std::vector<const Column*>> on_conflict;
  std::optional<std::pair<const Column*, bool>> order;  // column, ascending
  std::optional<unsigned> limit;
};

// Names from a request pass through here before they reach SQL. The builders then write the name
// of the Column found, not the text that was sent.
expected<const Column*, std::string> known_column(const Table& table, std::string_view name) {
  if (const Column* column = table.column(name)) return column;
  return make_unexpected("column '" + std::string(name) + "' does not exist in '" + table.name + "'");
}

// Stops at the first name the table lacks, so a caller gets the whole list or an error.
expected<std::vector<const Column*>, std::string> known_columns(const Table& table, std::string_view list) {
  auto names = parse_column_list(list);
  if (!names) return make_unexpected(names.error());
  std::vector<const Column*> columns;
  for (const auto& name : *names) {
    auto column = known_column(table, name);
    if (!column) return make_unexpected(column.error());
    columns.push_back(*column);
  }
  return columns;
}

// The five reserved keys are tested first, and any other key must be a column with an eq filter. A
// reserved key other than "or" may come once. A column may repeat, and a=eq.1&a=eq.2 then asks for
// both at once and matches nothing.
expected<TableQuery, std::string> read_query(const Table& table, std::string_view text) {
  auto pairs = parse_query(text);
  if (!pairs) return make_unexpected(pairs.error());
  TableQuery query;
  for (const auto& pair : *pairs) {
    if (pair.key == "select") {
      if (query.select) return make_unexpected(std::string("select given twice"));
      if (pair.value == "*") {
        // The star is spelled out as a full list instead of leaving select unset, so that a second
        // select is still noticed and an insert or update still refuses it.
        query.select.emplace(std::vector<const Column*>());
        for (const auto& column : table.columns) query.select->push_back(&column);
        continue;
      }
      auto columns = known_columns(table, pair.value);
      if (!columns) return make_unexpected(columns.error());
      query.select = std::move(*columns);
    } else if (pair.key == "on_conflict") {
      if (query.on_conflict) return make_unexpected(std::string("on_conflict given twice"));
      auto columns = known_columns(table, pair.value);
      if (!columns) return make_unexpected(columns.error());
      query.on_conflict = std::move(*columns);
    } else if (pair.key == "order") {
      if (query.order) return make_unexpected(std::string("order given twice"));
      // Splits at the last dot: "created_at.desc" gives created_at and desc. Without a dot the
      // direction is asc, and substr with npos returns the whole value as the column.
      const auto dot = pair.value.rfind('.');
      const std::string direction = dot == std::string::npos ? "asc" : pair.value.substr(dot + 1);
      if (direction != "asc" && direction != "desc") return make_unexpected("unsupported order '" + pair.value + "'");
      auto column = known_column(table, pair.value.substr(0, dot));
      if (!column) return make_unexpected(column.error());
      query.order.emplace(*column, direction == "asc");
    } else if (pair.key == "limit") {
      if (query.limit) return make_unexpected(std::string("limit given twice"));
      unsigned limit = 0;
      // from_chars takes no sign or leading space for an unsigned, so "-1" fails, and a number too
      // large sets ec. Comparing end with the end of the text refuses "10x". Zero passes and
      // selects no rows.
      const auto [end, ec] = std::from_chars(pair.value.data(), pair.value.data() + pair.value.size(), limit);
      if (pair.value.empty() || ec != std::errc() || end != pair.value.data() + pair.value.size()) {
        return make_unexpected("limit must be a count, not '" + pair.value + "'");
      }
      query.limit = limit;
    } else if (pair.key == "or") {
      auto conditions = parse_or_filter(pair.value);
      if (!conditions) return make_unexpected(conditions.error());
      // The reference stays valid through the loop because alternatives does not grow until the
      // next parameter.
      auto& group = query.alternatives.emplace_back();
      for (auto& condition : *conditions) {
        auto column = known_column(table, condition.column);
        if (!column) return make_unexpected(column.error());
        group.emplace_back(*column, std::move(condition.value));
      }
    } else {
      auto column = known_column(table, pair.key);
      if (!column) return make_unexpected(column.error());
      auto condition = parse_eq_filter(pair.key, pair.value);
      if (!condition) return make_unexpected(condition.error());
      query.conditions.emplace_back(*column, std::move(condition->value));
    }
  }
  return query;
}

// Collects the parameters of one SQL text. Placeholders carry their number, so the pieces may be
// joined in another order than they were bound, but all of them must come from the same Statement.
class Statement {
 public:
  // The first call with type text returns "$1::text". The type goes into the SQL as it is, so it
  // must come from a Column or a literal and not from the request.
  std::string bind_text(std::string_view value, std::string_view type) {
    params_.text_format(value);
    return "$" + std::to_string(params_.size()) + "::" + std::string(type);
  }

  // " WHERE ..." for the query's filters on the table aliased x; empty without filters.
  std::string where(const TableQuery& query) {
    // One condition and one group of two give " WHERE a = $1 AND (b = $2 OR c = $3)", casts and
    // prefixes aside. The parentheses are needed because AND binds tighter than OR.
    std::vector<std::string> terms;
    for (const auto& [column, value] : query.conditions) terms.push_back(equality(*column, value));
    for (const auto& group : query.alternatives) {
      std::string term = "(";
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0) term += " OR ";
        term += equality(*group[i].first, group[i].second);
      }
      terms.push_back(term + ")");
    }
    std::string clause;
    for (std::size_t i = 0; i < terms.size(); ++i) clause += (i == 0 ? " WHERE " : " AND ") + terms[i];
    return clause;
  }

  // Moves the parameters out, so it must follow the last bind_text or where.
  pg::Params take_params() { return std::move(params_); }

 private:
  // A column that is NULL never equals a bound value, so such rows do not match.
  std::string equality(const Column& column, const std::string& value) {
    return "x." + quote_identifier(column.name) + " = " + bind_text(value, column.type);
  }
  pg::Params params_;
};

// The prefix is "x." in a select list and empty for an insert, where Postgres accepts no alias
// before a target column.
std::string column_list(const std::vector<const Column*>& columns, std::string_view prefix) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::string(prefix) + quote_identifier(columns[i]->name);
  }
  return out;
}

http::Response bad_request(std::string_view message) { return error_reply(400, "bad_request", message); }

// The body's objects, all with one set of keys, each a column of the table.
expected<std::vector<const Column*>, std::string> body_columns(const Table& table, const nlohmann::json& rows) {
  std::vector<const Column*> columns;
  std::set<std::string> first_keys;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_object()) return make_unexpected(std::string("every row must be a JSON object"));
    // Sets compare without regard to order, so {"a":1,"b":2} and {"b":3,"a":4} name the same
    // columns.
    std::set<std::string> keys;
    for (const auto& item : rows[i].items()) keys.insert(item.key());
    if (i == 0) {
      if (keys.empty()) return make_unexpected(std::string("a row must name at least one column"));
      for (const auto& key : keys) {
        auto column = known_column(table, key);
        if (!column) return make_unexpected(column.error());
        columns.push_back(*column);
      }
      first_keys = std::move(keys);
    } else if (keys != first_keys) {
      // The INSERT has one column list, taken from the first row. A key missing from a later row
      // would be stored as NULL instead of the column's default, and an extra key would be dropped
      // without notice.
      return make_unexpected(std::string("all rows must name the same columns"));
    }
  }
  return columns;
}

// The SQL must yield one row with one text that is not NULL. The callers ensure this with coalesce
// over json_agg, which turns an empty result into [].
awaitable<http::Response> run_rows(Gateway::State& state, std::string sql, pg::Params params, unsigned status) {
  auto result = co_await state.pool.query(std::move(sql), std::move(params));
  if (!result) co_return database_error_reply(result.error());
  auto body = result->get<std::string>(0, 0);
  if (!body) co_return error_reply(500, "internal", body.error().to_string());
  co_return json_reply(status, std::move(*body));
}

// The number of rows touched is not looked at, so an update that matches nothing gets the same
// status as one that does.
awaitable<http::Response> run_minimal(Gateway::State& state, std::string sql, pg::Params params, unsigned status) {
  auto result = co_await state.pool.execute(std::move(sql), std::move(params));
  if (!result) co_return database_error_reply(result.error());
  co_return http::Response(status);
}

awaitable<http::Response> select_rows(Gateway::State& state, const Table& table, const TableQuery& query) {
  if (query.on_conflict) co_return bad_request("on_conflict applies to inserts");
  Statement statement;
  // Without a select the star is left to Postgres, which expands it to the columns the table has
  // when the query runs.
  const std::string list = query.select ? column_list(*query.select, "x.") : "x.*";
  std::string sql = "SELECT coalesce(json_agg(t), '[]')::text FROM (SELECT " + list + " FROM public." +
                    quote_identifier(table.name) + " AS x";
  sql += statement.where(query);
  // Order and limit belong inside the sub-select, since outside it json_agg has already folded the
  // rows into one. There x is also in scope, so the order column need not be selected.
  if (query.order) sql += " ORDER BY x." + quote_identifier(query.order->first->name) + (query.order->second ? " ASC" : " DESC");
  if (query.limit) sql += " LIMIT " + std::to_string(*query.limit);
  sql += ") t";
  co_return co_await run_rows(state, std::move(sql), statement.take_params(), 200);
}

awaitable<http::Response> insert_rows(Gateway::State& state, const Table& table, const TableQuery& query,
                                      const Prefer& prefer, const http::Request& request) {
  if (query.select || query.order || query.limit || !query.conditions.empty() || !query.alternatives.empty()) {
    co_return bad_request("an insert takes no select or filters");
  }
  // ON CONFLICT needs its target columns, and DO UPDATE cannot do without them.
  if (prefer.resolution != Prefer::Resolution::None && !query.on_conflict) {
    co_return bad_request("a resolution needs on_conflict");
  }
  auto body = json::parse_strict(request.body);
  if (!body) co_return bad_request("body is not JSON: " + body.error().to_string());
  // A single object is wrapped, so from here on there is always an array.
  nlohmann::json rows = body->is_array() ? std::move(*body) : nlohmann::json::array({std::move(*body)});
  const bool representation = prefer.return_kind == Prefer::Return::Representation;
  // An empty array names no columns to build an INSERT from, so it is answered without asking the
  // database.
  if (rows.empty()) co_return representation ? json_reply(201, "[]") : http::Response(201);
  auto columns = body_columns(table, rows);
  if (!columns) co_return bad_request(columns.error());

  Statement statement;
  const std::string target = "public." + quote_identifier(table.name);
  const std::string names = column_list(*columns, "");
  // All rows travel in the single parameter $1, however many there are. The typed NULL tells
  // json_populate_recordset to convert keys by the table's own column types. Columns not in the
  // list are left out of the INSERT and take their defaults.
  std::string sql = "INSERT INTO " + target + " AS x (" + names + ") SELECT " + names +
                    " FROM json_populate_recordset(NULL::" + target + ", " +
                    statement.bind_text(rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "json") +
                    ")";
  // Without a resolution no clause is added, and a duplicate fails in the database and comes back
  // as its error.
  if (prefer.resolution != Prefer::Resolution::None) {
    sql += " ON CONFLICT (" + column_list(*query.on_conflict, "") + ")";
    if (prefer.resolution == Prefer::Resolution::IgnoreDuplicates) {
      // RETURNING lists rows that were written, so a skipped duplicate is absent from a
      // representation.
      sql += " DO NOTHING";
    } else {
      sql += " DO UPDATE SET ";
      // EXCLUDED is the row that was proposed. Just the columns the body named are set. Postgres
      // refuses a batch that would update the same row twice.
      for (std::size_t i = 0; i < columns->size(); ++i) {
        const std::string name = quote_identifier((*columns)[i]->name);
        sql += (i > 0 ? ", " : "") + name + " = EXCLUDED." + name;
      }
    }
  }
  if (!representation) co_return co_await run_minimal(state, std::move(sql), statement.take_params(), 201);
  sql = "WITH w AS (" + sql + " RETURNING x.*) SELECT coalesce(json_agg(w), '[]')::text FROM w";
  co_return co_await run_rows(state, std::move(sql), statement.take_params(), 201);
}

awaitable<http::Response> update_rows(Gateway::State& state, const Table& table, const TableQuery& query,
                                      const Prefer& prefer, const http::Request& request) {
  if (query.select || query.on_conflict || query.order || query.limit) co_return bad_request("an update takes only filters");
  // An update without a filter would change every row of the table.
  if (query.conditions.empty() && query.alternatives.empty()) co_return bad_request("an update needs a filter");
  auto body = json::parse_strict(request.body);
  if (!body) co_return bad_request("body is not JSON: " + body.error().to_string());
  if (!body->is_object()) co_return bad_request("an update takes one JSON object");
  // The wrapping lets body_columns check the names, which also refuses an empty object. The body
  // is copied because it is still dumped below.
  const nlohmann::json rows = nlohmann::json::array({*body});
  auto columns = body_columns(table, rows);
  if (!columns) co_return bad_request(columns.error());

  Statement statement;
  const std::string target = "public." + quote_identifier(table.name);
  // With {"mode":"wired"} and device_id=eq.F1 this becomes UPDATE ... AS x SET mode = r.mode FROM
  // json_populate_record(...$1...) AS r WHERE x.device_id = $2. A null in the body sets NULL; a
  // column not named stays as it was.
  std::string sql = "UPDATE " + target + " AS x SET ";
  for (std::size_t i = 0; i < columns->size(); ++i) {
    const std::string name = quote_identifier((*columns)[i]->name);
    sql += (i > 0 ? ", " : "") + name + " = r." + name;
  }
  sql += " FROM json_populate_record(NULL::" + target + ", " +
         statement.bind_text(body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "json") + ") AS r";
  // The x prefix in the filters matters here, because r has columns of the same names.
  sql += statement.where(query);
  if (prefer.return_kind != Prefer::Return::Representation) {
    co_return co_await run_minimal(state, std::move(sql), statement.take_params(), 204);
  }
  // RETURNING x.* and not a bare star, which would add the columns of r to each row.
  sql = "WITH w AS (" + sql + " RETURNING x.*) SELECT coalesce(json_agg(w), '[]')::text FROM w";
  co_return co_await run_rows(state, std::move(sql), statement.take_params(), 200);
}

}  // namespace

// The query and the Prefer header are read before the method is looked at, so a malformed query
// answers 400 even where the method would get 405. The builders can rely on a parsed query and,
// for a body, on the JSON media type.
awaitable<http::Response> table_route(Gateway::State& state, const http::Request& request, const Table& table) {
  auto query = read_query(table, request.query());
  if (!query) co_return bad_request(query.error());
  auto prefer = parse_prefer(request.headers);
  if (!prefer) co_return bad_request(prefer.error());
  if (request.method == "GET") co_return co_await select_rows(state, table, *query);
  if (request.method == "POST" || request.method == "PATCH") {
    if (!has_json_body_type(request)) co_return error_reply(415, "unsupported_media_type", "the body must be application/json");
    if (request.method == "POST") co_return co_await insert_rows(state, table, *query, *prefer, request);
    co_return co_await update_rows(state, table, *query, *prefer, request);
  }
  co_return error_reply(405, "method_not_allowed", "tables answer GET, POST and PATCH");
}

}  // namespace vellmor::sitedb_gateway
