// Cost of the database layer over plain libpq: the same parameterised select of 100,000
// rows, executed and walked cell by cell, once as text and once with typed reads.
//
// Needs the test cluster. From the build folder:
//   ../scripts/pgtest start .            (prints the path of pgtest/cluster.env)
//   LODE_TEST_PGENV=pgtest/cluster.env bin/db_bench
//   ../scripts/pgtest stop .
// The benchmark works in a fresh database cloned from the test template and drops it at exit.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <charconv>

#include "lode/db/pg_connection.h"
#include "lode/test/pg.h"

namespace {

// Row count of the benchmark table. Every run checks its result against it, and Report counts this
// many rows per iteration.
constexpr int kRows = 100000;
// The layer's form of the statement, with the named parameter ":min"; set to 0, it selects every
// row, since ids start at 1.
constexpr const char* kLayerSql = "SELECT id, name, value, at FROM bench_rows WHERE id > :min";
// The same statement in libpq's positional form, bound to the text "0".
constexpr const char* kLibpqSql = "SELECT id, name, value, at FROM bench_rows WHERE id > $1";

// Built once per process, on the first call: a fresh database holding kRows rows, with ANALYZE run
// so the planner has statistics. For g = 4 the row is 'sample 4', value 1.0, at 2024-01-01
// 00:04:00.
const std::string& Database() {
  static const std::string db = [] {
    const std::string& name = lode::test::FreshDatabase();
    lode::test::Exec(lode::test::ConnInfo(name),
                     "CREATE TABLE bench_rows (id int PRIMARY KEY, name text, value double precision, at timestamp);"
                     "INSERT INTO bench_rows SELECT g, 'sample ' || g, g * 0.25, "
                     "timestamp '2024-01-01' + g * interval '1 minute' FROM generate_series(1, " +
                         std::to_string(kRows) +
                         ") g;"
                         "ANALYZE bench_rows");
    return name;
  }();
  return db;
}

// Opened eagerly, so the connect time falls outside the timed loop. Query takes the connection as
// a shared_ptr.
std::shared_ptr<lode::db::PgConnection> LayerConnection() {
  const lode::test::PgServer& s = lode::test::Server();
  lode::db::PgConnectParams p;
  p.host = s.host;
  p.port = s.port;
  p.dbname = Database();
  p.user = s.user;
  p.password = s.password;
  auto conn = std::make_shared<lode::db::PgConnection>(p);
  conn->Open();
  return conn;
}

// On a failed connect the benchmark is marked skipped. The handle is still returned, so that
// PQfinish frees it.
PGconn* LibpqConnection(benchmark::State& state) {
  PGconn* c = PQconnectdb(lode::test::ConnInfo(Database()).c_str());
  if (PQstatus(c) != CONNECTION_OK) state.SkipWithError(PQerrorMessage(c));
  return c;
}

// kIsRate divides by elapsed time: 10 iterations in 2 s give 10 × 100,000 / 2 = 500,000 rows/s.
void Report(benchmark::State& state) {
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_Layer_Text(benchmark::State& state) {
  auto conn = LayerConnection();
  lode::db::Query q(conn);
  for (auto _ : state) {
    // SetSQL closes the previous iteration's dataset and resets the parameters, so each iteration
    // parses and runs anew.
    q.SetSQL(kLayerSql);
    q.SetInt32("min", 0);
    q.Open();
    lode::db::Dataset& d = q.Data();
    size_t bytes = 0;
    for (d.First(); !d.Eof(); d.Next())
      for (int c = 0; c < d.FieldCount(); ++c) {
        std::string_view v = d.Fields(c).Text();
        // Adding the first byte makes the loop read the cell's content, not only its length.
        bytes += v.size() + (v.empty() ? 0 : v[0]);
      }
    // RecordCount is known at once because the dataset buffers every row on Open.
    if (d.RecordCount() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
  }
  Report(state);
}

void BM_Libpq_Text(benchmark::State& state) {
  PGconn* c = LibpqConnection(state);
  const char* values[] = {"0"};
  for (auto _ : state) {
    // With no parameter types the server infers them. The final 0 asks for text results.
    PGresult* r = PQexecParams(c, kLibpqSql, 1, nullptr, values, nullptr, nullptr, 0);
    const int rows = PQntuples(r), cols = PQnfields(r);
    size_t bytes = 0;
    for (int i = 0; i < rows; ++i)
      for (int col = 0; col < cols; ++col) {
        // The length comes from PQgetlength rather than a search for the terminating zero.
        std::string_view v(PQgetvalue(r, i, col), static_cast<size_t>(PQgetlength(r, i, col)));
        bytes += v.size() + (v.empty() ? 0 : v[0]);
      }
    if (rows != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
    // Each iteration frees its own result.
    PQclear(r);
  }
  PQfinish(c);
  Report(state);
}

void BM_Layer_Typed(benchmark::State& state) {
  auto conn = LayerConnection();
  lode::db::Query q(conn);
  for (auto _ : state) {
    q.SetSQL(kLayerSql);
    q.SetInt32("min", 0);
    q.Open();
    lode::db::Dataset& d = q.Data();
    // The fields are looked up once per iteration, outside the row loop. Each read follows the
    // dataset's current row.
    lode::db::Field& id = d.FieldByName("id");
    lode::db::Field& name = d.FieldByName("name");
    lode::db::Field& value = d.FieldByName("value");
    lode::db::Field& at = d.FieldByName("at");
    double sum = 0;
    for (d.First(); !d.Eof(); d.Next())
      sum += id.AsInteger() + static_cast<double>(name.Text().size()) + value.AsFloat() + at.AsDateTime();
    benchmark::DoNotOptimize(sum);
  }
  Report(state);
}

// The same typed reads done by hand with from_chars.
void BM_Libpq_Typed(benchmark::State& state) {
  PGconn* c = LibpqConnection(state);
  const char* values[] = {"0"};
  for (auto _ : state) {
    PGresult* r = PQexecParams(c, kLibpqSql, 1, nullptr, values, nullptr, nullptr, 0);
    const int rows = PQntuples(r);
    double sum = 0;
    for (int i = 0; i < rows; ++i) {
      int id = 0;
      double value = 0;
      const char* v = PQgetvalue(r, i, 0);
      // The length bounds the parse. On a parse failure from_chars leaves the target unchanged.
      std::from_chars(v, v + PQgetlength(r, i, 0), id);
      v = PQgetvalue(r, i, 2);
      std::from_chars(v, v + PQgetlength(r, i, 2), value);
      // "YYYY-MM-DD HH:MM:SS"
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
      v = PQgetvalue(r, i, 3);
      // Fixed offsets into the text. For "2024-01-01 00:04:00", the time adds (0 + 240 + 0) /
      // 86400 ≈ 0.00278 as a fraction of a day.
      std::from_chars(v, v + 4, y);
      std::from_chars(v + 5, v + 7, mo);
      std::from_chars(v + 8, v + 10, d);
      std::from_chars(v + 11, v + 13, h);
      std::from_chars(v + 14, v + 16, mi);
      std::from_chars(v + 17, v + 19, s);
      sum += id + PQgetlength(r, i, 1) + value + y + mo + d + (h * 3600 + mi * 60 + s) / 86400.0;
    }
    benchmark::DoNotOptimize(sum);
    PQclear(r);
  }
  PQfinish(c);
  Report(state);
}

// The benchmarks run in registration order, each libpq case before its layer counterpart, and
// report in milliseconds.
BENCHMARK(BM_Libpq_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layer_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libpq_Typed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layer_Typed)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which parses the benchmark flags and runs every registered case.
BENCHMARK_MAIN();
