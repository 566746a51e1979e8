// Statements, parameters, errors and transactions against the real server, directly and through
// pgbouncer in transaction mode.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "pg_test_support.hpp"

namespace vellmor::pg {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Every TEST_P below runs once per Route, and GetParam() selects the URL, so the same expectations
// have to hold on both paths. Tests build their pool inside the coroutine that run_on drives on
// io_, hand the results back as plain values, and assert only after the coroutine has ended.
class PoolQueryTest : public ::testing::TestWithParam<Route> {
 protected:
  Pool make_pool(PoolOptions options = {}) {
    // Fills the name only when the caller left it empty, so a test can still set its own. The
    // options come in by value, so the caller's copy is not touched.
    if (options.application_name.empty()) options.application_name = application_;
    return Pool(io_.get_executor(), options_for(url_for(GetParam())), options);
  }
  // Runs SQL on the server itself, beside the pool.
  std::string server_sql(const std::string& statement) {
    auto out = shared_server().sql(statement);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller gets an empty string and the test carries on.
    EXPECT_TRUE(out) << out.error().to_string();
    return out.value_or("");
  }

  asio::io_context io_;
  // GoogleTest builds a new fixture for each test and each parameter, so every run asks for a name
  // of its own.
  const std::string application_ = unique_name("pool_query");
};

// Counts from the Unix epoch: at_micros(0) is 1970-01-01 00:00:00 UTC, and negative values lie
// before it.
Timestamp at_micros(std::int64_t micros) { return Timestamp(std::chrono::microseconds(micros)); }

// Stands for "no error" where a test expects one.
Error succeeded() { return Error::make(ErrorKind::Protocol, "the call succeeded"); }

// Sending values back would not reveal an encoder and a decoder that share the same mistake. The
// fifth column therefore has the server describe what it received, as text.
TEST_P(PoolQueryTest, BinaryParametersRoundTripAndTheServerReadsThemRight) {
  struct Row {
    std::int64_t i8;
    double f8;
    std::string text;
    Timestamp ts;
    std::string server_text;  // what the server made of the values, as text
  };
  // The values sit at edges: both int64 limits, an empty string, multi-byte text, and times on
  // either side of 1970. The third part of server_text counts characters, not bytes: the greeting
  // has 27 characters but takes 33 bytes in UTF-8. 2000-01-01 is the zero point of PostgreSQL's
  // binary timestamps, and -1'000'001 microseconds must come out as 23:59:58.999999 on the day
  // before the epoch.
  const struct Case {
    std::int64_t i8;
    double f8;
    std::string text;
    Timestamp ts;
    const char* server_text;
  } cases[] = {
      {0, 0.0, "", at_micros(0), "0|0|0|1970-01-01 00:00:00"},
      {std::numeric_limits<std::int64_t>::min(), -1.5, "Grüße aus dem Gewächshaus 🌱",
       at_micros(946'684'800'000'000), "-9223372036854775808|-1.5|27|2000-01-01 00:00:00"},
      {std::numeric_limits<std::int64_t>::max(), 1e300, "line\nbreak\ttab \"quoted\" 'single'",
       at_micros(1'714'564'800'123'456), "9223372036854775807|1e+300|32|2024-05-01 12:00:00.123456"},
      {-1, -0.25, "x", at_micros(-1'000'001), "-1|-0.25|1|1969-12-31 23:59:58.999999"},
  };
  auto rows = run_on(io_, [&]() -> asio::awaitable<std::vector<expected<Row, Error>>> {
    Pool pool = make_pool();
    std::vector<expected<Row, Error>> out;
    for (const auto& c : cases) {
      // extract(microseconds) includes the whole seconds, hence the modulo: 58.999999 s gives
      // 58999999, and % 1000000 leaves 999999. lpad keeps leading zeros of the fraction, and a
      // whole second prints no fraction at all.
      auto result = co_await pool.query(
          "SELECT $1::int8, $2::float8, $3::text, $4::timestamptz, "
          "concat_ws('|', $1::int8, $2::float8, char_length($3), to_char($4 AT TIME ZONE 'UTC', "
          "'YYYY-MM-DD HH24:MI:SS') || CASE WHEN extract(microseconds FROM $4)::int % 1000000 = 0 THEN '' "
          "ELSE '.' || lpad((extract(microseconds FROM $4)::int % 1000000)::text, 6, '0') END)",
          Params().int8(c.i8).float8(c.f8).text(c.text).timestamptz(c.ts));
      if (!result) {
        // A failed case still takes its slot, so rows[i] keeps matching cases[i] and the remaining
        // cases still run.
        out.push_back(make_unexpected(result.error()));
        continue;
      }
      // The fallbacks -7, at_micros(7) and "?" occur in none of the cases, so a value that fails
      // to decode shows up as a mismatch. A fallback of 0 or "" would pass unnoticed in the first
      // case.
      Row row{result->get<std::int64_t>(0, 0).value_or(-7), result->get<double>(0, 1).value_or(-7),
              result->get<std::string>(0, 2).value_or("?"), result->get<Timestamp>(0, 3).value_or(at_micros(7)),
              result->get<std::string>(0, 4).value_or("?")};
      out.push_back(std::move(row));
    }
    co_return out;
  });
  // Must stop the test on a mismatch, because the loop indexes both sequences with the same i.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].server_text);
    ASSERT_TRUE(rows[i]) << rows[i].error().to_string();
    EXPECT_EQ(rows[i]->i8, cases[i].i8);
    // Compared exactly, with no tolerance: a round trip may not change a double at all, not even
    // 1e300.
    EXPECT_EQ(rows[i]->f8, cases[i].f8);
    EXPECT_EQ(rows[i]->text, cases[i].text);
    EXPECT_EQ(rows[i]->ts, cases[i].ts);
    EXPECT_EQ(rows[i]->server_text, cases[i].server_text);
  }
}

TEST_P(PoolQueryTest, NullsSmallTypesByteaAndTextFormat) {
  struct Seen {
    std::optional<std::int64_t> null_int;
    std::optional<std::string> null_text;
    std::optional<Timestamp> null_ts;
    bool null_is_error = false;
    std::int16_t i2 = 0;
    std::int32_t i4 = 0;
    bool flag = false;
    std::vector<std::uint8_t> blob;
    std::string jsonb;
    std::int64_t from_text_param = 0;
    std::string text_result;
    std::int64_t text_result_int = 0;
  };
  // Zero bytes at both ends catch code that treats the value as a C string, and 0xFF and 0x80
  // catch code that treats it as text.
  const std::vector<std::uint8_t> blob = {0x00, 0xFF, 0x10, 0x80, 0x00};
  auto seen = run_on(io_, [&]() -> asio::awaitable<expected<Seen, Error>> {
    Pool pool = make_pool();
    Seen s;
    // $8 is the one parameter without a cast, so its type has to come from the parameter itself.
    // The keys go in as b, a and are expected back as a, b, which happens only if the server took
    // the value as jsonb and not as text.
    auto r = co_await pool.query("SELECT $1::int8, $2::text, $3::timestamptz, $4::int2, $5::int4, $6::bool, $7::bytea, $8",
                                 Params()
                                     .int8(std::optional<std::int64_t>{})
                                     .text(std::optional<std::string_view>{})
                                     .timestamptz(std::optional<Timestamp>{})
                                     .int2(std::int16_t{-12345})
                                     .int4(std::int32_t{2'000'000'000})
                                     .boolean(true)
                                     .bytea(blob)
                                     .jsonb(R"({"b": [1, 2], "a": "é"})"));
    if (!r) co_return make_unexpected(r.error());
    s.null_int = r->get_optional<std::int64_t>(0, 0).value();
    s.null_text = r->get_optional<std::string>(0, 1).value();
    s.null_ts = r->get_optional<Timestamp>(0, 2).value();
    // Reading a NULL through plain get must be a Decode error, while get_optional on the same cell
    // gives an empty optional.
    s.null_is_error = !r->get<std::int64_t>(0, 0) && r->get<std::int64_t>(0, 0).error().kind == ErrorKind::Decode;
    // -12345 checks the sign in 16 bits. The int4 value 2'000'000'000 fits just below the limit of
    // 2'147'483'647.
    s.i2 = r->get<std::int16_t>(0, 3).value();
    s.i4 = r->get<std::int32_t>(0, 4).value();
    s.flag = r->get<bool>(0, 5).value();
    s.blob = r->get<std::vector<std::uint8_t>>(0, 6).value();
    s.jsonb = r->get<std::string>(0, 7).value();

    // A text-format parameter is parsed by the server; text results are parsed by us. The
    // parameter after it must not run into it.
    auto t = co_await pool.query("SELECT $1::int8 * 2, $2::text", Params().text_format("21").text("plain"),
                                 QueryOptions{Format::Text, std::nullopt});
    if (!t) co_return make_unexpected(t.error());
    // The server parses "21" as int8 and doubles it, and the 42 comes back as text to be parsed
    // here.
    s.from_text_param = t->get<std::int64_t>(0, 0).value();
    s.text_result = t->get<std::string>(0, 1).value();
    // Recorded as 1 or 0. It shows that the 42 and "plain" really arrived in text format, so the
    // text decoder was the one exercised.
    s.text_result_int = t->column_format(0) == Format::Text ? 1 : 0;
    co_return s;
  });
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_FALSE(seen->null_int);
  EXPECT_FALSE(seen->null_text);
  EXPECT_FALSE(seen->null_ts);
  EXPECT_TRUE(seen->null_is_error);
  EXPECT_EQ(seen->i2, -12345);
  EXPECT_EQ(seen->i4, 2'000'000'000);
  EXPECT_TRUE(seen->flag);
  EXPECT_EQ(seen->blob, blob);
  EXPECT_EQ(seen->jsonb, R"({"a": "é", "b": [1, 2]})");  // jsonb's own key order
  EXPECT_EQ(seen->from_text_param, 42);
  EXPECT_EQ(seen->text_result, "plain");
  EXPECT_EQ(seen->text_result_int, 1);
}

// Column arrays unnest into the rows they were built from, NULLs and all; the server reads each
// element's type and length from the array, so a wrong length or order would show here.
TEST_P(PoolQueryTest, ArrayParametersUnnestIntoRows) {
  ArrayParam ids(oid::Int8);
  ArrayParam values(oid::Float8);
  ArrayParam names(oid::Text);
  ArrayParam times(oid::Timestamptz);
  ids.int8(std::numeric_limits<std::int64_t>::min()).int8(7).int8(-1);
  // The NULL stands in the middle on purpose: if it took up the wrong length, the 1e300 after it
  // would be misread.
  values.float8(-0.25).float8(std::optional<double>{}).float8(1e300);
  // An empty string and a NULL must stay different: the second row prints nothing between its
  // bars, the third prints null.
  names.text("Grüße 🌱").text("").null();
  times.timestamptz(at_micros(0)).timestamptz(at_micros(1'714'564'800'123'456)).null();
  ArrayParam empty(oid::Float8);
  // With no real value in the array, the element type can come only from the oid given to the
  // constructor.
  const ArrayParam all_null = ArrayParam(oid::Int8).null().null();
  auto seen = run_on(io_, [&]() -> asio::awaitable<expected<std::pair<std::string, std::string>, Error>> {
    Pool pool = make_pool();
    // unnest walks the four arrays in step, and WITH ORDINALITY supplies o, so that ORDER BY o
    // fixes the order of the joined rows. concat_ws silently skips NULL arguments, so without
    // coalesce a NULL would vanish and shift the fields after it.
    auto rows = co_await pool.query(
        "SELECT string_agg(concat_ws('|', i, coalesce(v::text, 'null'), coalesce(n, 'null'), "
        "coalesce(to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), 'null')), ';' ORDER BY o) "
        "FROM unnest($1::bigint[], $2::float8[], $3::text[], $4::timestamptz[]) WITH ORDINALITY AS r(i, v, n, t, o)",
        Params().array(ids).array(values).array(names).array(times), QueryOptions{Format::Text, std::nullopt});
    if (!rows) co_return make_unexpected(rows.error());
    // cardinality is used for the empty array because array_length returns NULL there, which
    // concat_ws would drop. The expected "0|2|t|2" reads: no elements, two elements, the array
    // itself is not NULL, two NULLs inside it.
    auto shapes = co_await pool.query(
        "SELECT concat_ws('|', cardinality($1::float8[]), array_length($2::bigint[], 1), $2::bigint[] IS NOT NULL, "
        "(SELECT count(*) FROM unnest($2::bigint[]) x WHERE x IS NULL))",
        Params().array(empty).array(all_null), QueryOptions{Format::Text, std::nullopt});
    if (!shapes) co_return make_unexpected(shapes.error());
    co_return std::pair{rows->get<std::string>(0, 0).value_or("?"), shapes->get<std::string>(0, 0).value_or("?")};
  });
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(seen->first,
            "-9223372036854775808|-0.25|Grüße 🌱|1970-01-01 00:00:00.000000;"
            "7|null||2024-05-01 12:00:00.123456;"
            "-1|1e+300|null|null");
  EXPECT_EQ(seen->second, "0|2|t|2");
}

TEST_P(PoolQueryTest, ServerErrorsCarrySqlstateAndLeaveThePoolUsable) {
  const std::string table = unique_name("errors");
  // The constraint gets an explicit name so that the test can compare the constraint field of the
  // error with it.
  server_sql("CREATE TABLE " + table + " (id int8 CONSTRAINT " + table + "_pk PRIMARY KEY, v int4 NOT NULL)");
  struct Case {
    std::string sql;
    Params params;
    const char* sqlstate;
    const char* message_part;
  };
  // The cases fail at different stages: the misspelt SELECT while parsing, the bad int8 text while
  // the parameters are read, the division and the two inserts while running.
  std::vector<Case> cases;
  cases.push_back({"SELECT 1 / $1::int4", Params().int4(0), "22012", "division by zero"});
  cases.push_back({"INSERT INTO " + table + " VALUES (1, 1)", Params(), "23505", "duplicate key"});
  cases.push_back({"INSERT INTO " + table + " VALUES ($1, NULL)", Params().int8(2), "23502", "null value"});
  cases.push_back({"SELEC 1", Params(), "42601", "syntax error"});
  cases.push_back({"SELECT $1::int8", Params().text_format("not a number"), "22P02", "invalid input syntax"});
  // This row has to exist before the pool runs: it makes the insert of id 1 a duplicate, and it is
  // the single row counted at the end.
  server_sql("INSERT INTO " + table + " VALUES (1, 1)");

  auto outcome = run_on(io_, [&]() -> asio::awaitable<std::pair<std::vector<Error>, expected<std::int64_t, Error>>> {
    // With one connection allowed, an error that left it occupied or out of step would show in the
    // next statement.
    Pool pool = make_pool(PoolOptions{.max_connections = 1});
    std::vector<Error> errors;
    for (auto& c : cases) {
      // The params are moved out here, so after the loop only the sql, sqlstate and message_part
      // of a case may be used.
      auto r = co_await pool.query(c.sql, std::move(c.params));
      // If a statement wrongly succeeds, the placeholder keeps the indexes aligned, and its kind,
      // Protocol, fails the check for Server below.
      errors.push_back(r ? succeeded() : r.error());
    }
    auto after = co_await pool.query("SELECT count(*) FROM " + table);
    if (!after) co_return std::pair{errors, expected<std::int64_t, Error>(make_unexpected(after.error()))};
    co_return std::pair{errors, after->get<std::int64_t>(0, 0)};
  });
  ASSERT_EQ(outcome.first.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    const Error& e = outcome.first[i];
    EXPECT_EQ(e.kind, ErrorKind::Server);
    EXPECT_EQ(e.sqlstate, cases[i].sqlstate);
    EXPECT_NE(e.message.find(cases[i].message_part), std::string::npos) << e.message;
    EXPECT_EQ(e.to_string(), e.message);
  }
  // Index 1 is the duplicate key case, so this check depends on the order in which the cases were
  // added.
  EXPECT_EQ(outcome.first[1].constraint, table + "_pk");
  EXPECT_FALSE(outcome.first[1].detail.empty());
  ASSERT_TRUE(outcome.second) << outcome.second.error().to_string();
  // Only the seeded row remains; neither failing insert left anything behind.
  EXPECT_EQ(*outcome.second, 1);
}

TEST_P(PoolQueryTest, TransactionsCommitAndRollBack) {
  const std::string table = unique_name("tx");
  server_sql("CREATE TABLE " + table + " (v int8)");
  struct Seen {
    expected<void, Error> committed;
    expected<void, Error> rolled_back;
    expected<void, Error> failed_commit;
    Error after_finish;
    std::int64_t seen_inside = -1;
  };
  auto seen = run_on(io_, [&]() -> asio::awaitable<expected<Seen, Error>> {
    // All three transaction objects stay in scope until the coroutine ends, yet only two
    // connections are allowed. The third begin() can therefore succeed only if commit or rollback
    // has already given a connection back.
    Pool pool = make_pool(PoolOptions{.max_connections = 2});
    Seen s;
    auto tx = co_await pool.begin();
    if (!tx) co_return make_unexpected(tx.error());
    for (std::int64_t v : {1, 2, 3}) {
      auto inserted = co_await tx->execute("INSERT INTO " + table + " VALUES ($1)", Params().int8(v));
      if (!inserted) co_return make_unexpected(inserted.error());
    }
    auto inside = co_await tx->query("SELECT count(*) FROM " + table);
    // The transaction sees its own uncommitted rows, so 3 is expected. If the query or the
    // decoding fails, the value stays at -1.
    if (inside) s.seen_inside = inside->get<std::int64_t>(0, 0).value_or(-1);
    s.committed = co_await tx->commit();
    // Using a transaction after commit must be refused with a Usage error rather than run as a
    // statement outside it.
    auto again = co_await tx->query("SELECT 1");
    s.after_finish = again ? succeeded() : again.error();

    auto tx2 = co_await pool.begin();
    if (!tx2) co_return make_unexpected(tx2.error());
    (void)co_await tx2->execute("INSERT INTO " + table + " VALUES (100)");
    s.rolled_back = co_await tx2->rollback();

    // A statement fails: the transaction is aborted and COMMIT becomes a rollback.
    auto tx3 = co_await pool.begin();
    if (!tx3) co_return make_unexpected(tx3.error());
    (void)co_await tx3->execute("INSERT INTO " + table + " VALUES (200)");
    auto failed = co_await tx3->query("SELECT 1 / 0");
    // Without this failure the transaction would not be aborted, and the commit below would test
    // nothing.
    if (failed) co_return make_unexpected(Error::make(ErrorKind::Usage, "1 / 0 succeeded"));
    s.failed_commit = co_await tx3->commit();
    co_return s;
  });
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(seen->seen_inside, 3);
  EXPECT_TRUE(seen->committed);
  EXPECT_TRUE(seen->rolled_back);
  ASSERT_FALSE(seen->failed_commit);
  // PostgreSQL raises no error for COMMIT in an aborted transaction; it answers with a ROLLBACK
  // tag. commit() must still report failure, or the caller would believe that the row 200 was
  // stored.
  EXPECT_EQ(seen->failed_commit.error().sqlstate, "25P02");
  EXPECT_EQ(seen->after_finish.kind, ErrorKind::Usage);
  // Read outside the pool, so only committed rows are visible: 100 was rolled back and 200 was
  // lost with the aborted transaction.
  EXPECT_EQ(server_sql("SELECT string_agg(v::text, ',' ORDER BY v) FROM " + table), "1,2,3");
}

TEST_P(PoolQueryTest, ConnectionDroppedMidTransactionIsNotReusedWithItsState) {
  const std::string table = unique_name("dropped");
  server_sql("CREATE TABLE " + table + " (v int8)");
  struct Seen {
    std::int64_t visible_after = -1;
    Error savepoint;  // 25P01 outside a transaction block
    // Starts at a value the pool cannot reach with one connection, so it cannot pass for a real
    // reading.
    std::size_t open_after_drop = 99;
  };
  auto seen = run_on(io_, [&]() -> asio::awaitable<expected<Seen, Error>> {
    Pool pool = make_pool(PoolOptions{.max_connections = 1});
    Seen s;
    {
      auto tx = co_await pool.begin();
      if (!tx) co_return make_unexpected(tx.error());
      (void)co_await tx->execute("INSERT INTO " + table + " VALUES (1)");
    }  // dropped without commit or rollback
    {
      auto tx = co_await pool.begin();
      if (!tx) co_return make_unexpected(tx.error());
      (void)co_await tx->query("SELECT 1 / 0");
    }  // dropped while aborted
    // Read before the next query, which needs a connection again. Zero means that both abandoned
    // connections were closed and not kept for reuse.
    s.open_after_drop = pool.stats().open;
    // With one connection allowed, a reused aborted session would answer 25P02 here.
    auto count = co_await pool.query("SELECT count(*) FROM " + table);
    if (!count) co_return make_unexpected(count.error());
    // A session still inside the first transaction would see its own insert and count 1.
    s.visible_after = count->get<std::int64_t>(0, 0).value_or(-1);
    // SAVEPOINT is allowed only inside a transaction block, so its failure with 25P01 proves that
    // the pool handed out a session with no block left open.
    auto savepoint = co_await pool.query("SAVEPOINT probe");
    s.savepoint = savepoint ? succeeded() : savepoint.error();
    co_return s;
  });
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(seen->open_after_drop, 0u);
  EXPECT_EQ(seen->visible_after, 0);
  EXPECT_EQ(seen->savepoint.sqlstate, "25P01") << seen->savepoint.message;
  // The server rolled the abandoned transactions back: nobody sits idle in transaction.
  std::string idle_in_tx = "?";
  // The server notices a closed connection with some delay, so the check polls, pausing up to 100
  // times for 20 ms, about two seconds in all.
  for (int i = 0; i < 100 && idle_in_tx != "0"; ++i) {
    // This test's database only: other test processes may share the server.
    idle_in_tx = server_sql(
        "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%' AND datname = current_database()");
    if (idle_in_tx != "0") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(idle_in_tx, "0");
}

// The statement must end on the server too, not only stop being waited for.
std::string wait_until_no_sleeper(const std::string& marker) {
  std::string running = "?";
  for (int i = 0; i < 150 && running != "0"; ++i) {
    // The query text contains the marker itself, so it must leave out its own backend. The state
    // filter matters as well, because an idle session keeps showing its last statement.
    auto out = shared_server().sql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" +
                                   marker + "%' AND pid <> pg_backend_pid()");
    // A failed lookup counts as "not yet" and is tried again. After 150 rounds, at least three
    // seconds of pauses, the last answer is returned and the caller's comparison with "0" fails.
    running = out.value_or("?");
    if (running != "0") std::this_thread::sleep_for(20ms);
  }
  return running;
}

TEST_P(PoolQueryTest, ClientTimeoutCancelsTheStatement) {
  const std::string marker = unique_name("sleeper");
  struct Seen {
    Error timed_out;
    std::chrono::milliseconds took{};
    expected<std::int32_t, Error> next;
  };
  auto seen = run_on(io_, [&]() -> asio::awaitable<Seen> {
    Pool pool = make_pool(PoolOptions{.max_connections = 1});
    Seen s;
    const auto started = std::chrono::steady_clock::now();
    // The marker is selected as a literal only so that it appears in the statement text, where
    // wait_until_no_sleeper looks for it.
    auto slow = co_await pool.query("SELECT pg_sleep(30), '" + marker + "'", Params(),
                                    QueryOptions{Format::Binary, 300ms});
    s.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    s.timed_out = slow ? succeeded() : slow.error();
    // A PostgreSQL cancel request names a session, not a statement, so one that arrives late could
    // hit the next statement on the same connection. With a single connection allowed, this query
    // would reveal that.
    auto next = co_await pool.query("SELECT 7::int4");
    s.next = next ? next->get<std::int32_t>(0, 0) : expected<std::int32_t, Error>(make_unexpected(next.error()));
    co_return s;
  });
  EXPECT_EQ(seen.timed_out.kind, ErrorKind::Timeout);
  EXPECT_EQ(seen.timed_out.message, "statement timed out after 300 ms");
  EXPECT_EQ(seen.timed_out.sqlstate, "57014");  // the server confirmed the cancel
  EXPECT_GE(seen.took, 300ms);
  // Far below the 30 seconds of pg_sleep, so the call cannot have waited for the statement to
  // finish by itself.
  EXPECT_LT(seen.took, 5s);
  ASSERT_TRUE(seen.next) << seen.next.error().to_string();
  EXPECT_EQ(*seen.next, 7);
  EXPECT_EQ(wait_until_no_sleeper(marker), "0");
}

TEST_P(PoolQueryTest, CallerThatGivesUpCancelsTheStatement) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string marker = unique_name("abandoned");
  struct Seen {
    bool timer_won = false;
    expected<std::int32_t, Error> next;
  };
  auto seen = run_on(
      io_,
      [&]() -> asio::awaitable<Seen> {
        Pool pool = make_pool(PoolOptions{.max_connections = 1});
        Seen s;
        // The operators cancel the losing branch from the winner's completion: both must run on
        // one strand, while the pool's own work still runs on both threads.
        auto race = [&]() -> asio::awaitable<bool> {
          // The result is a variant: index 0 is the query, index 1 the timer. A query that
          // returned early with an error would also win the race, so timer_won would be false.
          auto first = co_await (pool.query("SELECT pg_sleep(30), '" + marker + "'") || sleep_for(300ms));
          co_return first.index() == 1;
        };
        s.timer_won = co_await asio::co_spawn(asio::make_strand(io_), race(), asio::use_awaitable);
        // The abandoned query held the only connection allowed, so this one succeeds only if the
        // pool recovers from the cancelled call.
        auto next = co_await pool.query("SELECT 8::int4");
        s.next = next ? next->get<std::int32_t>(0, 0) : expected<std::int32_t, Error>(make_unexpected(next.error()));
        co_return s;
      },
      2);
  EXPECT_TRUE(seen.timer_won);
  ASSERT_TRUE(seen.next) << seen.next.error().to_string();
  EXPECT_EQ(*seen.next, 8);
  EXPECT_EQ(wait_until_no_sleeper(marker), "0");
}

TEST_P(PoolQueryTest, LargeResultsArriveWhole) {
  auto seen = run_on(io_, [&]() -> asio::awaitable<expected<std::pair<int, std::int64_t>, Error>> {
    Pool pool = make_pool();
    // Over 10 MB of data in 100,000 rows, far more than a single socket read delivers.
    auto r = co_await pool.query("SELECT g, repeat('x', 100) FROM generate_series(1, $1::int4) AS g",
                                 Params().int4(100'000));
    if (!r) co_return make_unexpected(r.error());
    std::int64_t sum = 0;
    // The sum catches what the row count cannot, such as a row that arrives twice in place of
    // another. A cell that fails to decode adds 0 and so makes the sum too small.
    for (int row = 0; row < r->row_count(); ++row) sum += r->get<std::int32_t>(row, 0).value_or(0);
    co_return std::pair{r->row_count(), sum};
  });
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(seen->first, 100'000);
  // 1 + 2 + ... + 100,000 is 5,000,050,000, which does not fit in 32 bits, hence the LL and the
  // 64-bit sum.
  EXPECT_EQ(seen->second, 100'000LL * 100'001 / 2);
}

// A new Route has to be added here to be covered; route_name supplies the suffix of each test's
// name.
INSTANTIATE_TEST_SUITE_P(Routes, PoolQueryTest, ::testing::Values(Route::Direct, Route::Bouncer), route_name);

}  // namespace
}  // namespace vellmor::pg
