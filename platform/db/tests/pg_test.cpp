// PostgreSQL through the layer, against the test cluster: typed reads, parameters,
// hostile values, connecting and reconnecting, the transaction rules, runs and concurrent use
// of one connection.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "lode/db/pg_connection.h"
#include "lode/test/pg.h"
#include "lode/test/pg_refusals.h"
#include "lodegate/test/black_hole.h"
#include "lodegate/test/forwarder.h"

// Host names of these tests, answered from a table wherever the program looks them up
// (getaddrinfo), so that no test depends on the machine's resolver; other names go to the
// system's. The layer is linked into the program, so its lookups come here. A name held is not
// answered until it is let go, as by a resolver that stopped answering.
namespace names {
std::mutex mutex;
std::condition_variable letGo;
std::map<std::string, std::vector<std::string>> table;
std::map<std::string, int> lookedUp;
std::set<std::string> held;

std::optional<std::vector<std::string>> Listed(const char* name) {
  std::unique_lock lock(mutex);
  const bool wasHeld = name && held.contains(name);
  letGo.wait(lock, [&] { return !wasHeld || !held.contains(name); });
  const auto found = name ? table.find(name) : table.end();
  if (found == table.end()) return wasHeld ? std::optional(std::vector<std::string>{}) : std::nullopt;
  ++lookedUp[found->first];
  return found->second;
}
}  // namespace names

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
  using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const bool numericOnly = hints && (hints->ai_flags & AI_NUMERICHOST);
  const auto listed = numericOnly ? std::nullopt : names::Listed(node);
  if (!listed) return system(node, service, hints, found);
  addrinfo numeric = hints ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* first = nullptr;
  addrinfo** tail = &first;
  for (const std::string& address : *listed) {
    if (system(address.c_str(), service, &numeric, tail) != 0) continue;
    while (*tail) tail = &(*tail)->ai_next;
  }
  *found = first;
  return first ? 0 : EAI_NONAME;
}

namespace lode::db {
namespace {

// The names of a test and their addresses; the table may change while it lives, as a
// resolver's answers do.
class NameTable {
 public:
  explicit NameTable(const std::map<std::string, std::vector<std::string>>& table) {
    std::lock_guard lock(names::mutex);
    names::table = table;
    names::lookedUp.clear();
  }
  ~NameTable() {
    {
      std::lock_guard lock(names::mutex);
      names::table.clear();
      names::held.clear();
    }
    names::letGo.notify_all();
  }
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  void Set(const std::string& name, std::vector<std::string> addresses) {
    std::lock_guard lock(names::mutex);
    names::table[name] = std::move(addresses);
  }
  void Hold(const std::string& name) {
    std::lock_guard lock(names::mutex);
    names::held.insert(name);
  }
  void LetGo(const std::string& name) {
    {
      std::lock_guard lock(names::mutex);
      names::held.erase(name);
    }
    names::letGo.notify_all();
  }
  void LetAllGo() {
    {
      std::lock_guard lock(names::mutex);
      names::held.clear();
    }
    names::letGo.notify_all();
  }
  int LookedUp(const std::string& name) const {
    std::lock_guard lock(names::mutex);
    const auto found = names::lookedUp.find(name);
    return found == names::lookedUp.end() ? 0 : found->second;
  }
};

PgConnectParams TestParams() {
  const test::PgServer& s = test::Server();
  PgConnectParams p;
  p.host = s.host;
  p.port = s.port;
  p.dbname = test::FreshDatabase();
  p.user = s.user;
  p.password = s.password;
  p.applicationName = "lode_db_tests";
  return p;
}

std::shared_ptr<PgConnection> Connect() { return std::make_shared<PgConnection>(TestParams()); }

// One row of a query on a separate connection of the test support.
std::vector<std::optional<std::string>> OneRow(const std::string& sql) {
  auto rows = test::Query(test::ConnInfo(test::FreshDatabase()), sql);
  return rows.size() == 1 ? rows[0] : std::vector<std::optional<std::string>>{};
}

int BackendPid(const std::shared_ptr<Connection>& conn) {
  Query q(conn);
  q.SetSQL("SELECT pg_backend_pid() AS pid");
  q.Open();
  return q.Data().FieldByName("pid").AsInteger();
}

std::string SessionState(int pid) {
  auto row = OneRow("SELECT state FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
  return row.empty() || !row[0] ? std::string("(none)") : *row[0];
}

void Exec(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  Query q(conn);
  q.SetSQL(sql);
  q.Execute();
}

TEST(PgDataset, TypedReadsAndKinds) {
  auto conn = Connect();
  Query q(conn);
  q.SetSQL(
      "SELECT 42::int4 AS i4, 9000000000::int8 AS i8, 7::int2 AS i2, 1.5::float8 AS f8, 2.25::float4 AS f4, "
      "12.345::numeric AS num, true AS b, false AS bf, 'txt'::text AS t, 'v'::varchar AS vc, 'c'::char(3) AS bp, "
      "'nm'::name AS nm, 'a1b2c3d4-0000-4000-8000-00000000000f'::uuid AS u, '{\"a\": 1}'::json AS j, "
      "'2024-02-29 13:45:30.123'::timestamp AS ts, '2024-02-29 13:45:30+05'::timestamptz AS tz, "
      "'2024-02-29'::date AS d, NULL::int AS n, '\\x00ff'::bytea AS by, 'Ω'::text AS \"MixedCase\"");
  q.Open();
  Dataset& d = q.Data();
  ASSERT_EQ(d.RecordCount(), 1);
  struct {
    const char* name;
    FieldKind kind;
  } kinds[] = {
      {"i4", FieldKind::Integer}, {"i8", FieldKind::Integer}, {"i2", FieldKind::Integer},  {"f8", FieldKind::Float},
      {"f4", FieldKind::Float},   {"num", FieldKind::Float},  {"b", FieldKind::Boolean},   {"bf", FieldKind::Boolean},
      {"t", FieldKind::String},   {"vc", FieldKind::String},  {"bp", FieldKind::String},   {"nm", FieldKind::String},
      {"u", FieldKind::String},   {"j", FieldKind::String},   {"ts", FieldKind::DateTime}, {"tz", FieldKind::DateTime},
      {"d", FieldKind::DateTime}, {"n", FieldKind::Integer},  {"by", FieldKind::Other}};
  for (const auto& k : kinds) EXPECT_EQ(d.FieldByName(k.name).Kind(), k.kind) << k.name;

  EXPECT_EQ(d.FieldByName("I4").AsInteger(), 42);  // names match in any case
  EXPECT_THROW(d.FieldByName("i8").AsInteger(), Error);
  EXPECT_EQ(d.FieldByName("i8").AsFloat(), 9000000000.0);
  EXPECT_EQ(d.FieldByName("f8").AsFloat(), 1.5);
  EXPECT_EQ(d.FieldByName("f8").AsInteger(), 2);  // rounded
  EXPECT_EQ(d.FieldByName("num").AsFloat(), 12.345);
  EXPECT_TRUE(d.FieldByName("b").AsBoolean());
  EXPECT_FALSE(d.FieldByName("bf").AsBoolean());
  EXPECT_EQ(d.FieldByName("b").AsInteger(), 1);
  EXPECT_EQ(d.FieldByName("bp").AsString(), "c  ");
  EXPECT_EQ(d.FieldByName("u").AsGuidText(), "A1B2C3D4-0000-4000-8000-00000000000F");
  EXPECT_EQ(d.FieldByName("u").AsGuid(), MakeGuid("A1B2C3D4-0000-4000-8000-00000000000F"));
  EXPECT_EQ(d.FieldByName("t").AsGuid(), kNullGuid);
  EXPECT_EQ(d.FieldByName("j").AsString(), "{\"a\": 1}");  // json keeps its text
  const double ts = 45351 + (13 * 3600 + 45 * 60 + 30.123) / 86400;
  EXPECT_NEAR(d.FieldByName("ts").AsDateTime(), ts, 1e-9);
  EXPECT_NEAR(d.FieldByName("d").AsDateTime(), 45351, 1e-9);
  EXPECT_GT(d.FieldByName("tz").AsDateTime(), 45351.0);
  EXPECT_THROW(d.FieldByName("t").AsInteger(), Error);
  EXPECT_THROW(d.FieldByName("t").AsDateTime(), Error);
  EXPECT_EQ(d.FieldByName("mixedcase").AsWString(), u"Ω");

  Field& n = d.FieldByName("n");
  EXPECT_TRUE(n.IsNull());
  EXPECT_EQ(n.AsInteger(), 0);
  EXPECT_EQ(n.AsFloat(), 0);
  EXPECT_FALSE(n.AsBoolean());
  EXPECT_EQ(n.AsString(), "");
  EXPECT_EQ(n.AsDateTime(), 0);
  EXPECT_EQ(n.AsGuidText(), "");

  EXPECT_EQ(d.FieldIndex("NUM"), 5);
  EXPECT_EQ(d.FieldIndex(u"Num"), 5);
  EXPECT_EQ(d.FieldIndex("nope"), -1);
  EXPECT_EQ(d.FindField("nope"), nullptr);
  EXPECT_THROW(d.FieldByName("nope"), Error);
  EXPECT_THROW(d.Fields(d.FieldCount()), Error);
}

TEST(PgDataset, BufferedCursor) {
  auto conn = Connect();
  Query q(conn);
  q.SetSQL("SELECT g FROM generate_series(1, 250) g ORDER BY g");
  EXPECT_THROW(q.Data(), Error);
  q.Open();
  Dataset& d = q.Data();
  EXPECT_EQ(d.RecordCount(), 250);  // known before moving
  int sum = 0, rows = 0;
  for (d.First(); !d.Eof(); d.Next()) {
    sum += d.Fields(0).AsInteger();
    ++rows;
  }
  EXPECT_EQ(rows, 250);
  EXPECT_EQ(sum, 250 * 251 / 2);
  EXPECT_TRUE(d.Fields(0).IsNull());  // past the end nothing is current
  d.First();
  d.Next();
  q.Open();  // already open: nothing changes
  EXPECT_EQ(&q.Data(), &d);
  EXPECT_EQ(d.Fields(0).AsInteger(), 2);
  q.SetSQL("SELECT 1 WHERE false");
  EXPECT_FALSE(q.Active());
  q.Open();
  EXPECT_EQ(q.Data().RecordCount(), 0);
  EXPECT_TRUE(q.Data().Eof());
  EXPECT_TRUE(q.Data().Fields(0).IsNull());
}

TEST(PgParams, ValuesRoundTripWithTheirTypes) {
  auto conn = Connect();
  Query q(conn);
  q.SetSQL(
      "SELECT :i::int AS i, :d::float8 AS d, :tiny::float8 AS tiny, :b::bool AS b, :s::text AS s, :w AS w, "
      ":dt::timestamp AS dt, pg_typeof(:g)::text AS gtype, :g AS g, :gt::text AS gt, :unset::int AS unset, "
      ":i + 1 AS again");
  EXPECT_EQ(q.ParamCount(), 10);
  q.SetInt32("I", -2147483647 - 1);
  q.SetDouble("d", 0.1 + 0.2);
  q.SetDouble("tiny", 4.9e-324);
  q.SetBool("b", false);
  q.SetString("s", "plain ütf-8");
  q.SetWString("w", u"Привет 😀");
  const double dt = 45351 + (13 * 3600 + 45 * 60 + 30.123) / 86400;
  q.SetDateTime("dt", dt);
  const GUID g = MakeGuid("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
  q.SetGuid("g", g, true);
  q.SetGuid(8, g);  // :gt by position, untyped: text
  q.Open();
  Dataset& d = q.Data();
  EXPECT_EQ(d.FieldByName("i").AsInteger(), -2147483647 - 1);
  EXPECT_EQ(d.FieldByName("again").AsInteger(), -2147483647);
  EXPECT_EQ(d.FieldByName("d").AsFloat(), 0.1 + 0.2);
  EXPECT_EQ(d.FieldByName("tiny").AsFloat(), 4.9e-324);
  EXPECT_FALSE(d.FieldByName("b").AsBoolean());
  EXPECT_EQ(d.FieldByName("s").AsString(), "plain ütf-8");
  EXPECT_EQ(d.FieldByName("w").AsWString(), u"Привет 😀");
  EXPECT_EQ(d.FieldByName("dt").AsString(), "2024-02-29 13:45:30.123");
  EXPECT_NEAR(d.FieldByName("dt").AsDateTime(), dt, 1e-9);
  EXPECT_EQ(d.FieldByName("gtype").AsString(), "uuid");
  EXPECT_EQ(d.FieldByName("g").AsGuid(), g);
  EXPECT_EQ(d.FieldByName("gt").AsString(), "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
  EXPECT_TRUE(d.FieldByName("unset").IsNull());
}

TEST(PgParams, UnknownNamesAndPositionsThrow) {
  auto conn = Connect();
  Query q(conn);
  q.SetSQL("SELECT :a AS a");
  EXPECT_THROW(q.SetString("b", "x"), Error);
  EXPECT_THROW(q.SetNull(1), Error);
  EXPECT_THROW(q.SetInt32(-1, 1), Error);
  q.SetString("A", "kept");
  q.SetSQL("SELECT :a AS a");  // a new text starts with every parameter NULL
  q.Open();
  EXPECT_TRUE(q.Data().FieldByName("a").IsNull());
}

// The schema's routines are called with untyped text parameters that the server types.
TEST(PgParams, SchemaRoutinesTakeUntypedParameters) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE GEO_9_1 (ID integer NOT NULL GENERATED ALWAYS AS IDENTITY PRIMARY KEY, v text)");
  Exec(conn, "INSERT INTO GEO_9_1 (v) VALUES ('a'), ('b')");
  conn->Commit();
  Query q(conn);
  q.SetSQL("CALL public.truncate_table_with_restart_ident(:schema, :tbl);");
  q.SetString("schema", "public");
  q.SetWString("tbl", u"GEO_9_1");
  q.Execute();
  conn->Commit();
  Exec(conn, "INSERT INTO GEO_9_1 (v) VALUES ('c')");
  conn->Commit();
  EXPECT_EQ(OneRow("SELECT string_agg(id::text, ',') FROM geo_9_1")[0], "1");  // identity restarted

  q.SetSQL("SELECT IS_NOT_NULLABLE  FROM public.vk_f_checkfieldnotnullable(:schemaname, :tblname, :fieldname);");
  for (auto [column, notNull] : {std::pair{"ID", 1}, std::pair{"V", 0}}) {
    q.SetSQL(q.SQL());
    q.SetString(0, "public");
    q.SetString(1, "GEO_9_1");
    q.SetString(2, column);
    q.Open();
    ASSERT_EQ(q.Data().RecordCount(), 1) << column;
    EXPECT_EQ(q.Data().Fields(0).AsInteger(), notNull) << column;
  }
  EXPECT_FALSE(conn->InTransaction());
}

TEST(PgParams, UnboundParametersGoAsNull) {
  auto conn = Connect();
  Exec(conn,
       "CREATE TABLE proj (gp_id uuid PRIMARY KEY, gp_name text NOT NULL, gp_position integer, gp_update timestamp)");
  Query q(conn);
  q.SetSQL(
      "INSERT INTO proj (GP_ID, GP_NAME, GP_POSITION, GP_UPDATE) VALUES (:GP_ID, :GP_NAME, :GP_POSITION, :GP_UPDATE)");
  q.SetGuid("GP_ID", NewGuid(), true);
  q.SetWString("GP_NAME", u"Проект");
  EXPECT_EQ(q.Execute(), 1);
  conn->Commit();
  auto row = OneRow("SELECT gp_name, gp_position IS NULL, gp_update IS NULL FROM proj");
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0], "Проект");
  EXPECT_EQ(row[1], "t");
  EXPECT_EQ(row[2], "t");
}

TEST(PgParams, HostileValuesAreStoredLiterally) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE hostile (id serial PRIMARY KEY, v text)");
  conn->Commit();
  const std::string values[] = {"O'Brien",
                                "'; DROP TABLE hostile; --",
                                "a\\b'",
                                "$$x$$",
                                ":name",
                                "\"q\"",
                                "/* c */ --",
                                "line1\nline2",
                                "Ω😀'\"",
                                "x'::uuid",
                                "1); DELETE FROM hostile; --"};
  Query ins(conn);
  ins.SetSQL("INSERT INTO hostile (v) VALUES (:v)");
  for (const std::string& v : values) {
    ins.SetString("v", v);
    EXPECT_EQ(ins.Execute(), 1) << v;
  }
  conn->Commit();
  Query q(conn);
  q.SetSQL("SELECT count(*) AS c FROM hostile WHERE v = :v");
  for (const std::string& v : values) {
    q.SetSQL(q.SQL());
    q.SetString("v", v);
    q.Open();
    EXPECT_EQ(q.Data().FieldByName("c").AsInteger(), 1) << v;
  }
  q.SetSQL("SELECT v FROM hostile ORDER BY id");
  q.Open();
  ASSERT_EQ(q.Data().RecordCount(), static_cast<int>(std::size(values)));
  for (const std::string& v : values) {
    EXPECT_EQ(q.Data().FieldByName("v").AsString(), v);
    q.Data().Next();
  }
}

TEST(PgStatements, ExecuteAnswersRowsAffectedAndRunsScripts) {
  auto conn = Connect();
  Query q(conn);
  // Without parameters a text may hold several statements; dollar bodies and casts pass untouched.
  q.SetSQL(
      "CREATE TABLE rows_t (id int, note text, at timestamp);"
      "CREATE FUNCTION rows_t_stamp() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.at IS NULL THEN "
      "NEW.at = NOW()::timestamp WITHOUT TIME ZONE; NEW.note = ':kept'; END IF; RETURN NEW; END;$$;"
      "CREATE TRIGGER rows_t_bi BEFORE INSERT ON rows_t FOR EACH ROW EXECUTE FUNCTION rows_t_stamp();");
  q.Execute();
  q.SetSQL("INSERT INTO rows_t (id) SELECT g FROM generate_series(1, 5) g");
  EXPECT_EQ(q.Execute(), 5);
  q.SetSQL("UPDATE rows_t SET id = id + 10 WHERE id > :n");
  q.SetInt32("n", 2);
  EXPECT_EQ(q.Execute(), 3);
  q.SetSQL("DELETE FROM rows_t WHERE id = -1");
  EXPECT_EQ(q.Execute(), 0);
  conn->Commit();
  q.SetSQL("SELECT count(*) AS c, min(note) AS note, bool_and(at IS NOT NULL) AS stamped FROM rows_t");
  q.Open();
  EXPECT_EQ(q.Data().FieldByName("c").AsInteger(), 5);
  EXPECT_EQ(q.Data().FieldByName("note").AsString(), ":kept");
  EXPECT_TRUE(q.Data().FieldByName("stamped").AsBoolean());
  q.SetSQL("  ");
  EXPECT_THROW(q.Execute(), Error);
}

TEST(PgConnectionTest, ReconnectsAfterClose) {
  auto conn = Connect();
  conn->Open();
  const int first = BackendPid(conn);
  conn->Close();
  EXPECT_FALSE(conn->Connected());
  const int second = BackendPid(conn);  // the statement reopens the connection
  EXPECT_TRUE(conn->Connected());
  EXPECT_NE(first, second);
  EXPECT_EQ(OneRow("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(first))[0], "0");
  auto row = OneRow("SELECT application_name FROM pg_stat_activity WHERE pid = " + std::to_string(second));
  EXPECT_EQ(row[0], "lode_db_tests");
}

TEST(PgConnectionTest, FailsQuicklyWithTheServersText) {
  PgConnectParams p = TestParams();
  p.password = "wrong-secret-password";
  auto conn = std::make_shared<PgConnection>(p);
  try {
    conn->Open();
    FAIL() << "connected with a wrong password";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("wrong-secret-password"), std::string::npos);
  }
  p = TestParams();
  p.host = "10.255.255.1";  // unroutable: only the connect timeout ends the attempt
  p.connectTimeoutSeconds = 2;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(std::make_shared<PgConnection>(p)->Open(), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A refused connect carries the server's SQLSTATE, and its text stays in libpq's usual form:
// a login refused (28P01) or a database missing (3D000) is the login's, while a server that
// has no connection free for the role (53300) says only that it cannot take the connection
// now; where no server answered, the state is 08001. A connection made keeps the usual form
// for its statements' errors too.
TEST(PgConnectionTest, ARefusedConnectCarriesTheServersStateInTheUsualText) {
  const std::string login = test::NewLoginName("_limited");
  test::Exec(test::SuperConnInfo("postgres"),
             "CREATE ROLE \"" + login + "\" LOGIN PASSWORD 'limited pw' CONNECTION LIMIT 0");
  PgConnectParams limited = TestParams();
  limited.user = login;
  limited.password = "limited pw";
  PgConnectParams wrong = TestParams(), missing = TestParams(), closed = TestParams();
  wrong.password = "wrong-secret-password";
  missing.dbname = "lode_missing_db";
  closed.hostaddrs = {"127.0.0.2"};  // nobody listens there
  PgConnectParams disguised = TestParams();
  disguised.user = "a\nFATAL:  53300: b";
  const struct {
    const char* what;
    PgConnectParams params;
    std::string state, text;
    bool cannotTakeItNow;
  } cases[] = {
      {"a wrong password", wrong, "28P01", "failed: FATAL:  password authentication failed for user", false},
      {"no such database", missing, "3D000", "failed: FATAL:  database \"lode_missing_db\" does not exist", false},
      {"no connection free for the role", limited, "53300",
       "failed: FATAL:  too many connections for role \"" + login + "\"", true},
      {"nobody listens", closed, "08001", "Connection refused", false},
      // The user's name, quoted after the server's state, cannot pass for another one.
      {"a name that reads like a full server's answer", disguised, "28P01",
       "password authentication failed for user \"a\nFATAL:  53300: b\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      std::make_shared<PgConnection>(c.params)->Open();
      ADD_FAILURE() << "connected";
    } catch (const Error& e) {
      const std::string text = e.what();
      EXPECT_EQ(e.sqlState, c.state) << text;
      EXPECT_EQ(ServerCannotTakeConnectionNow(e.sqlState), c.cannotTakeItNow);
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
      EXPECT_EQ(text.find(c.state + ":"), std::string::npos) << text;
      EXPECT_EQ(text.find("LOCATION"), std::string::npos) << text;
      EXPECT_EQ(text.find("wrong-secret-password"), std::string::npos) << text;
    }
  }
  test::Exec(test::SuperConnInfo("postgres"), "DROP ROLE \"" + login + "\"");

  auto conn = Connect();
  try {
    Exec(conn, "SELECT * FROM lode_no_such_table");
    ADD_FAILURE() << "read a table that is not there";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlState, "42P01");
    EXPECT_EQ(std::string(e.what()).find("LOCATION"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("42P01"), std::string::npos) << e.what();
  }
}

// Class 53 (no connection or resources free) and a server shutting down, starting up or in
// recovery are the server's own, for now; a database dropped or a refused login are not.
TEST(PgConnectionTest, WhichStatesSayTheServerCannotTakeTheConnectionNow) {
  for (const char* state : {"53000", "53100", "53200", "53300", "53400", "57P01", "57P02", "57P03"})
    EXPECT_TRUE(ServerCannotTakeConnectionNow(state)) << state;
  for (const char* state : {"", "5", "53", "5330", "57P04", "57014", "28P01", "28000", "3D000", "08001", "08006"})
    EXPECT_FALSE(ServerCannotTakeConnectionNow(state)) << state;
}

sockaddr_in At(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Loopback addresses listening at one port whose connections the kernel accepts and nobody
// answers, as servers that stopped answering: at a free port, or at the port given (that of the
// test cluster, which listens at 127.0.0.1 alone).
class SilentAddresses {
 public:
  explicit SilentAddresses(const std::vector<std::string>& addresses, uint16_t port = 0) : wanted_(port) {
    for (int attempt = 0; attempt < 20 && fds_.size() < addresses.size(); ++attempt) {
      Close();
      for (const std::string& address : addresses) {
        sockaddr_in a = At(address, port_);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t size = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
          if (fd >= 0) ::close(fd);
          break;  // the port is taken at that address: another one for all
        }
        port_ = ntohs(a.sin_port);  // the first one's, free at the others too as a rule
        fds_.push_back(fd);
      }
      if (wanted_ != 0) break;
    }
    if (fds_.size() < addresses.size()) throw std::runtime_error("no loopback port free at every address");
  }
  ~SilentAddresses() { Close(); }
  int port() const { return port_; }

 private:
  void Close() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
    port_ = wanted_;
  }
  uint16_t wanted_;
  std::vector<int> fds_;
  uint16_t port_ = wanted_;
};

using test::BusyServer;

// libpq's setting from the environment while it lives (the layer leaves sslmode to it), as a
// deployment may set it.
class Environment {
 public:
  Environment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) before_ = old;
    ::setenv(name, value, 1);
  }
  ~Environment() {
    if (before_)
      ::setenv(name_, before_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// A server that refuses the connection before the login because it cannot take it now fails
// its address alone, and the connect fails with its state unless another address logged the
// login in or refused it; the text is libpq's usual one, line for line. A refusal there that
// carries no state is one too, as a postmaster's that cannot start a process for the
// connection: 53000, with the server's text, whether it answers the SSL request (libpq's
// default, which reads no text there) or, with SSL off, the start-up packet. A refusal with a
// state of another kind stays a failed connect (an address pg_hba.conf refuses).
TEST(PgConnectionTest, AServerBusyBeforeTheLoginFailsItsAddressAloneWithItsState) {
  const PgConnectParams cluster = TestParams();
  BusyServer alone("127.0.0.1", 0, "57P03", "the database system is starting up");
  BusyServer beside("127.0.0.3", static_cast<uint16_t>(cluster.port), "53300", "sorry, too many clients already");
  BusyServer noProcess("127.0.0.4", static_cast<uint16_t>(cluster.port), "", test::kCannotForkText);
  BusyServer refusing("127.0.0.5", static_cast<uint16_t>(cluster.port), "28000",
                      "no pg_hba.conf entry for host \"127.0.0.1\", user \"lode_test\", database \"x\"");

  PgConnectParams p = cluster;
  p.port = alone.port();
  p.hostaddrs = {"127.0.0.1"};
  // What libpq says by itself, in its usual form.
  const std::string port = std::to_string(p.port);
  const char* keys[] = {"host", "hostaddr", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {p.host.c_str(), "127.0.0.1",        port.c_str(), p.dbname.c_str(),
                          p.user.c_str(), p.password.c_str(), nullptr};
  PGconn* plain = PQconnectdbParams(keys, values, 0);
  std::string usual = PQerrorMessage(plain);
  PQfinish(plain);
  while (!usual.empty() && usual.back() == '\n') usual.pop_back();
  try {
    std::make_shared<PgConnection>(p)->Open();
    ADD_FAILURE() << "connected to a server starting up";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlState, "57P03");
    EXPECT_EQ(e.what(), usual);
  }

  const std::string at = "\", port " + std::to_string(cluster.port) + " failed: ";
  const std::string full = "\"127.0.0.3" + at + "FATAL:  sorry, too many clients already";
  const std::string cannotFork = "\"127.0.0.4" + at + "server sent an error response during SSL exchange" +
                                 " (refused before the login: " + test::kCannotForkText + ")";
  PgConnectParams wrong = cluster;
  wrong.password = "wrong-secret-password";
  const struct {
    const char* what;
    PgConnectParams params;
    std::vector<std::string> addresses;
    std::string state;  // "": connects
    std::string line;  // of the failure
    bool sslOff = false;
  } cases[] = {
      {"full, then nobody listens", cluster, {"127.0.0.3", "127.0.0.2"}, "53300", full},
      {"full, then the server refuses the password", wrong, {"127.0.0.3", "127.0.0.1"}, "28P01", full},
      {"full, then the server", cluster, {"127.0.0.3", "127.0.0.1"}, "", ""},
      {"no process for it, then nobody listens", cluster, {"127.0.0.4", "127.0.0.2"}, "53000", cannotFork},
      {"no process for it, then the server", cluster, {"127.0.0.4", "127.0.0.1"}, "", ""},
      {"no process for it, SSL off", cluster, {"127.0.0.4"}, "53000", "\"127.0.0.4" + at + test::kCannotForkText, true},
      {"refused by pg_hba.conf, then the server", cluster, {"127.0.0.5", "127.0.0.1"}, "", ""},
      {"refused by pg_hba.conf", cluster, {"127.0.0.5"}, "08001", "\"127.0.0.5" + at + "FATAL:  no pg_hba.conf entry"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.params.hostaddrs = c.addresses;
    std::optional<Environment> sslOff;
    if (c.sslOff) sslOff.emplace("PGSSLMODE", "disable");
    try {
      std::make_shared<PgConnection>(c.params)->Open();
      EXPECT_EQ(c.state, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlState, c.state) << e.what();
      EXPECT_EQ(ServerCannotTakeConnectionNow(e.sqlState), c.state.starts_with("5"));
      EXPECT_FALSE(e.ownResources);
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
}

// A connect this process cannot make for want of its own resources (no descriptor for the
// connect's wake or for the socket, no memory for the socket, no thread to look the host's name
// up, no local port to connect from) is no refusal of the login nor a server that cannot be
// reached: class 53, marked as this process's own, with the system's reason. The calls are
// refused on the connecting thread alone; on another, the connect goes through.
TEST(PgConnectionTest, AConnectThisProcessLacksTheResourcesForCannotBeMadeNow) {
  const NameTable names({{"resources.test", std::vector<std::string>{"127.0.0.1"}}});
  const PgConnectParams numeric = TestParams();
  PgConnectParams named = numeric;
  named.host = "resources.test";
  const struct {
    const char* what;
    std::vector<long> calls;
    int error;
    PgConnectParams params;
    std::string state, text;
  } cases[] = {
      {"no descriptor for the connect's wake",
       {SYS_eventfd2},
       EMFILE,
       numeric,
       "53000",
       "cannot connect to PostgreSQL: Too many open files"},
      {"no descriptor for the socket",
       {SYS_socket},
       EMFILE,
       numeric,
       "53000",
       "failed: could not create socket: Too many open files"},
      {"no memory for the socket",
       {SYS_socket},
       ENOMEM,
       numeric,
       "53200",
       "failed: could not create socket: Cannot allocate memory"},
      {"no thread to look the name up",
       {SYS_clone, SYS_clone3},
       EAGAIN,
       named,
       "53000",
       "cannot look host name up: Resource temporarily unavailable"},
      {"no local port", {SYS_connect}, EADDRNOTAVAIL, numeric, "53000", "failed: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Error> failure;
    test::RunWithCallsRefused(c.calls, c.error, [&] {
      try {
        std::make_shared<PgConnection>(c.params)->Open();
      } catch (const Error& e) {
        failure = e;
      }
    });
    ASSERT_TRUE(failure) << "connected";
    EXPECT_EQ(failure->sqlState, c.state) << failure->what();
    EXPECT_TRUE(ServerCannotTakeConnectionNow(failure->sqlState));
    EXPECT_TRUE(failure->ownResources);
    EXPECT_NE(std::string(failure->what()).find(c.text), std::string::npos) << failure->what();
  }
  EXPECT_NO_THROW(std::make_shared<PgConnection>(named)->Open());
}

// A server out of processes (a cluster of its own under a limit of processes, its connections
// held until it reaches it) cannot take the next connection: it refuses it before reading the
// login, without a state, and the connect fails as one the server cannot take now (53000),
// with the server's text. A wrong password sent while it had processes free stays the login's
// refusal.
TEST(PgConnectionTest, AServerOutOfProcessesCannotTakeTheNextConnectionNow) {
  if (const std::string why = test::ProcessLimitedCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kProcesses = 12;
  test::ProcessLimitedCluster cluster(kProcesses);
  PgConnectParams p;
  p.host = cluster.host;
  p.port = cluster.port;
  p.dbname = "postgres";
  p.user = cluster.user;
  p.password = cluster.password;
  p.applicationName = "lode_db_tests";
  PgConnectParams wrong = p;
  wrong.password = "wrong-secret-password";
  try {
    std::make_shared<PgConnection>(wrong)->Open();
    ADD_FAILURE() << "connected with a wrong password";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlState, "28P01") << e.what();
  }

  std::vector<std::shared_ptr<PgConnection>> held;
  std::optional<Error> refusal;
  while (!refusal && held.size() < kProcesses) {
    auto conn = std::make_shared<PgConnection>(p);
    try {
      conn->Open();
      held.push_back(conn);
    } catch (const Error& e) {
      refusal = e;
    }
  }
  ASSERT_TRUE(refusal) << held.size() << " connections were made under a limit of " << kProcesses << " processes";
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(refusal->sqlState, "53000") << refusal->what();
  EXPECT_FALSE(refusal->ownResources);
  EXPECT_NE(std::string(refusal->what()).find("could not fork new process for connection"), std::string::npos)
      << refusal->what();
}

std::string ServerAddressOf(const std::shared_ptr<PgConnection>& conn) {
  Query q(conn);
  q.SetSQL("SELECT host(inet_server_addr()) AS address");
  q.Open();
  return q.Data().FieldByName("address").AsString();
}

// Seconds since start, for a failure's message.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Given the addresses to connect to, a connection tries them in order and never looks its
// host up (".invalid" resolves nowhere); its connect ends within its timeout in all, however
// many of them never answer, and tells what each did.
TEST(PgConnectionTest, ConnectsToTheAddressesGivenWithinItsTimeoutInAll) {
  const test::PgServer& s = test::Server();
  const NameTable names({});
  PgConnectParams p = TestParams();
  p.host = "lodebase-test.invalid";
  p.hostaddrs = {"127.0.0.2", s.host};  // nobody listens at 127.0.0.2: refused, the next is tried
  EXPECT_EQ(ServerAddressOf(std::make_shared<PgConnection>(p)), s.host);

  // libpq's own connect_timeout would wait 2 s at each of five: 10 s.
  const SilentAddresses silent({"127.0.7.1", "127.0.7.2", "127.0.7.3", "127.0.7.4", "127.0.7.5"});
  p.port = silent.port();
  p.hostaddrs = {"127.0.7.1", "127.0.7.2", "127.0.7.3", "127.0.7.4", "127.0.7.5"};
  p.connectTimeoutSeconds = 2;
  const auto start = std::chrono::steady_clock::now();
  try {
    std::make_shared<PgConnection>(p)->Open();
    FAIL() << "connected to addresses that never answer";
  } catch (const Error& e) {
    const std::string message = e.what();
    EXPECT_EQ(e.sqlState, "57P03");  // they took the connection: servers that cannot take it now
    EXPECT_TRUE(e.notAnswered);
    EXPECT_NE(message.find("timeout expired after 2 s"), std::string::npos) << message;
    for (const std::string& address : p.hostaddrs)
      EXPECT_NE(
          message.find("(" + address + "), port " + std::to_string(p.port) + " failed: the server did not answer"),
          std::string::npos)
          << message;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(names.LookedUp("lodebase-test.invalid"), 0) << "a host whose addresses answer was looked up again";
}

// A server that took the connection but had not finished the login when the bound ended the
// connect (busy, short of CPU or processes, waiting on a lock) could not take it now: 57P03,
// marked notAnswered, whether it never answers or would answer after the bound, also behind an
// address nobody listens at. Not so where no connection was made within the bound (08001), nor
// where a server said that it cannot take the connection (its own state wins). The cases run at
// once, so the test waits the bound once.
TEST(PgConnectionTest, AServerThatDoesNotFinishTheLoginWithinTheBoundCannotTakeTheConnectionNow) {
  const PgConnectParams cluster = TestParams();
  const auto port = static_cast<uint16_t>(cluster.port);
  const SilentAddresses silent({"127.0.7.41"}, port);
  const lodegate::test::Forwarder late("127.0.7.42", port, cluster.host, port, std::chrono::seconds(60));
  const lodegate::test::Forwarder slow("127.0.7.43", port, cluster.host, port, std::chrono::milliseconds(300));
  const lodegate::test::DroppingAddress dropping("127.0.7.44", port);
  const BusyServer full("127.0.7.45", port, "53300", "sorry, too many clients already");
  const std::string at = "), port " + std::to_string(port) + " failed: ";
  struct Case {
    const char* what;
    std::vector<std::string> addresses;
    int bound;  // seconds
    std::string state;  // "": connects
    bool notAnswered;
    std::vector<std::string> lines;  // of the failure
  };
  const std::vector<Case> cases = {
      {"takes the connection and never answers",
       {"127.0.7.41"},
       2,
       "57P03",
       true,
       {"(127.0.7.41" + at + "the server did not answer", "timeout expired after 2 s"}},
      {"would answer after the bound",
       {"127.0.7.42"},
       2,
       "57P03",
       true,
       {"(127.0.7.42" + at + "the server did not answer", "timeout expired after 2 s"}},
      {"answers within the bound", {"127.0.7.43"}, 10, "", false, {}},
      {"nobody listens, then a server that never answers",
       {"127.0.0.2", "127.0.7.41"},
       2,
       "57P03",
       true,
       {"\"127.0.0.2\", port " + std::to_string(port) + " failed: Connection refused",
        "(127.0.7.41" + at + "the server did not answer"}},
      {"no connection made within the bound",
       {"127.0.7.44"},
       2,
       "08001",
       false,
       {"(127.0.7.44" + at + "no connection was made", "timeout expired after 2 s"}},
      {"a server out of connections, then one that never answers",
       {"127.0.7.45", "127.0.7.41"},
       2,
       "53300",
       false,
       {"too many clients already", "(127.0.7.41" + at + "the server did not answer"}},
  };
  std::vector<std::future<std::optional<Error>>> outcomes;
  for (const Case& c : cases)
    outcomes.push_back(std::async(std::launch::async, [&cluster, &c]() -> std::optional<Error> {
      PgConnectParams p = cluster;
      p.hostaddrs = c.addresses;
      p.connectTimeoutSeconds = c.bound;
      try {
        std::make_shared<PgConnection>(p)->Open();
        return std::nullopt;
      } catch (const Error& e) {
        return e;
      }
    }));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::optional<Error> failure = outcomes[i].get();
    if (c.state.empty()) {
      EXPECT_FALSE(failure) << failure->what();
      continue;
    }
    ASSERT_TRUE(failure) << "connected";
    const std::string message = failure->what();
    EXPECT_EQ(failure->sqlState, c.state) << message;
    EXPECT_EQ(failure->notAnswered, c.notAnswered) << message;
    EXPECT_EQ(ServerCannotTakeConnectionNow(failure->sqlState), c.state != "08001");
    EXPECT_FALSE(failure->ownResources);
    for (const std::string& line : c.lines) EXPECT_NE(message.find(line), std::string::npos) << message;
  }
}

// Every address of a host gets its chance within the one bound: an address that never answers
// first (an IPv6 address dropped on the way, a server that stopped answering) holds the
// connect a quarter of a second, not the bound, whether the addresses are given or the host is
// looked up by name; when none answers, the connect fails at the bound, no sooner and not much
// later.
TEST(PgConnectionTest, EveryAddressOfAHostGetsItsChanceWithinTheBound) {
  const test::PgServer& s = test::Server();
  const SilentAddresses silent({"127.0.7.11", "127.0.7.12"}, static_cast<uint16_t>(s.port));
  const NameTable names({{"silent-first.lode-test", {"127.0.7.11", "127.0.7.12", s.host}},
                         {"all-silent.lode-test", {"127.0.7.11", "127.0.7.12"}}});
  struct Case {
    std::string name, host;
    std::vector<std::string> hostaddrs;
    bool connects;
  } cases[] = {
      {"addresses given", "silent-first.lode-test", {"127.0.7.11", "127.0.7.12", s.host}, true},
      {"a name looked up", "silent-first.lode-test", {}, true},
      {"addresses given, all silent", "all-silent.lode-test", {"127.0.7.11", "127.0.7.12"}, false},
      {"a name looked up, all silent", "all-silent.lode-test", {}, false},
  };
  constexpr int kBound = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgConnectParams p = TestParams();
    p.host = c.host;
    p.hostaddrs = c.hostaddrs;
    p.connectTimeoutSeconds = kBound;
    auto conn = std::make_shared<PgConnection>(p);
    const auto start = std::chrono::steady_clock::now();
    if (c.connects) {
      EXPECT_NO_THROW(conn->Open());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << Since(start) << " s";
      EXPECT_EQ(ServerAddressOf(conn), s.host);
      continue;
    }
    try {
      conn->Open();
      ADD_FAILURE() << "connected to addresses that never answer";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("(127.0.7.11), port " + std::to_string(s.port) + " failed: the server did not answer"),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("(127.0.7.12)"), std::string::npos) << message;
      EXPECT_NE(message.find("timeout expired after 4 s"), std::string::npos) << message;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(kBound) - std::chrono::milliseconds(20)) << Since(start) << " s";
    EXPECT_LT(took, std::chrono::seconds(kBound + 2)) << Since(start) << " s";
  }
}

// A host given with addresses none of which takes a connection any more (its database moved
// to another address, as in a failover: nobody listens where it was, or connects there go
// nowhere) is looked up again, and the connection is made at its new address within the one
// bound; its reconnects go there. A host whose server answers, refusing or not, is not looked
// up again, and neither is one that looks up to no other address, whose connect fails at once
// with what was found.
TEST(PgConnectionTest, AHostThatMovedIsLookedUpAgainAndReachedThere) {
  const test::PgServer& s = test::Server();
  const auto port = static_cast<uint16_t>(s.port);
  const lodegate::test::DroppingAddress dropping("127.0.7.23", port);
  const lodegate::test::Forwarder gone("127.0.11.21", port, "127.0.11.99", port);  // nobody behind it
  NameTable names({{"moving.lode-test", {s.host}}});
  PgConnectParams p = TestParams();
  p.host = "moving.lode-test";
  const struct {
    std::string was;
    std::chrono::milliseconds earliest, latest;
  } cases[] = {
      {"127.0.7.21", std::chrono::milliseconds(0), std::chrono::milliseconds(2000)},  // refused
      {"127.0.7.23", std::chrono::milliseconds(1950), std::chrono::milliseconds(5000)},  // dropped: 2 s
      {"127.0.11.21", std::chrono::milliseconds(0), std::chrono::milliseconds(2000)},  // closed unanswered
  };
  int lookups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.was);
    p.hostaddrs = {c.was};
    auto conn = std::make_shared<PgConnection>(p);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ServerAddressOf(conn), s.host);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.earliest) << Since(start) << " s";
    EXPECT_LT(took, c.latest) << Since(start) << " s";
    EXPECT_EQ(names.LookedUp("moving.lode-test"), ++lookups);
    conn->Close();
    EXPECT_EQ(ServerAddressOf(conn), s.host);
    EXPECT_EQ(names.LookedUp("moving.lode-test"), lookups) << "the reconnect did not go to the new address";
  }
  p.hostaddrs = {"127.0.7.21"};

  // Still where it was: nothing new to try, and the connect says so at once.
  names.Set("moving.lode-test", {"127.0.7.21"});
  const auto start = std::chrono::steady_clock::now();
  try {
    std::make_shared<PgConnection>(p)->Open();
    ADD_FAILURE() << "connected where nobody listens";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("host name \"moving.lode-test\" looked up again gave no other address"),
              std::string::npos)
        << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << Since(start) << " s";
  EXPECT_EQ(names.LookedUp("moving.lode-test"), ++lookups);

  // The server at the address given answers: a wrong password is its answer.
  names.Set("moving.lode-test", {"127.0.7.22"});
  p.hostaddrs = {s.host};
  p.password = "a wrong password";
  EXPECT_THROW(std::make_shared<PgConnection>(p)->Open(), Error);
  EXPECT_EQ(names.LookedUp("moving.lode-test"), lookups);
}

// A server that answers every login that it cannot take connections now (SQLSTATE 57P03), as
// PostgreSQL does while it starts up: to an SSL or GSS encryption request it answers no, to the
// startup packet the error, and closes.
class StartingUpServer {
 public:
  StartingUpServer(const std::string& address, uint16_t port) {
    sockaddr_in a = At(address, port);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;  // it closes first: its last connections may still wait at the port
    if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      Close();
      throw std::runtime_error("no listener at " + address);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~StartingUpServer() { Close(); }
  int Answered() const { return answered_.load(); }

 private:
  void Close() {
    if (stop_[1] >= 0) [[maybe_unused]]
      auto n = ::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&listener_, &stop_[0], &stop_[1]})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
  // Until the test ends.
  bool Readable(int fd) {
    pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0;
  }
  bool Read(int fd, char* into, size_t size) {
    for (size_t got = 0; got < size;) {
      if (!Readable(fd)) return false;
      const ssize_t n = ::recv(fd, into + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  void Answer(int client) {
    constexpr uint32_t kSslRequest = 80877103, kGssRequest = 80877104;
    for (;;) {
      uint32_t head[2];
      if (!Read(client, reinterpret_cast<char*>(head), sizeof head)) return;
      const uint32_t length = ntohl(head[0]), code = ntohl(head[1]);
      if (code == kSslRequest || code == kGssRequest) {
        if (::send(client, "N", 1, MSG_NOSIGNAL) != 1) return;
        continue;
      }
      std::string rest(length - sizeof head, '\0');
      if (length < sizeof head || length > 10000 || !Read(client, rest.data(), rest.size())) return;
      break;
    }
    std::string fields;
    for (const auto& [type, value] :
         {std::pair('S', "FATAL"), {'V', "FATAL"}, {'C', "57P03"}, {'M', "the database system is starting up"}})
      fields.append(1, type).append(value).append(1, '\0');
    fields.append(1, '\0');
    const uint32_t length = htonl(static_cast<uint32_t>(4 + fields.size()));
    const std::string message = "E" + std::string(reinterpret_cast<const char*>(&length), 4) + fields;
    if (::send(client, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size()))
      ++answered_;
  }
  void Serve() {
    while (Readable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      ::close(client);
    }
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A connection that ends before the server has taken the login in hand fails that address alone,
// and the next is tried: a proxy whose backend has gone closes it unanswered, a server starting
// up answers that it cannot take connections now (libpq too goes on to the next host then). A
// server that refuses the login itself ends the connect: the password goes to no other address.
TEST(PgConnectionTest, AnAddressThatFailsBeforeTheLoginLeavesTheNextItsTurn) {
  const test::PgServer& s = test::Server();
  const auto port = static_cast<uint16_t>(s.port);
  const lodegate::test::Forwarder gone("127.0.11.11", port, "127.0.11.99", port);  // nobody behind it
  const StartingUpServer startingUp("127.0.11.12", port);
  const lodegate::test::Forwarder last("127.0.11.13", port, s.host, port, std::chrono::seconds(60));
  PgConnectParams p = TestParams();
  p.host = "lodebase-test.invalid";
  const struct {
    std::string name;
    std::vector<std::string> hostaddrs;
  } cases[] = {
      {"closed unanswered", {"127.0.11.11", s.host}},
      {"starting up", {"127.0.11.12", s.host}},
      {"both", {"127.0.11.11", "127.0.11.12", s.host}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.hostaddrs = c.hostaddrs;
    auto conn = std::make_shared<PgConnection>(p);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ServerAddressOf(conn), s.host);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << Since(start) << " s";
  }
  EXPECT_EQ(gone.Accepted(), 2);
  EXPECT_EQ(startingUp.Answered(), 2);

  p.password = "a wrong password";
  for (const auto& hostaddrs :
       std::vector<std::vector<std::string>>{{s.host, "127.0.11.13"}, {"127.0.11.11", s.host, "127.0.11.13"}}) {
    SCOPED_TRACE(hostaddrs.front());
    p.hostaddrs = hostaddrs;
    try {
      std::make_shared<PgConnection>(p)->Open();
      ADD_FAILURE() << "connected with a wrong password";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("127.0.11.13"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(last.Accepted(), 0) << "the password went to another address";
}

// A server slow to take a login (under load, asking a directory) is not asked the same login at
// its other addresses meanwhile: while an attempt has its connection, the next address waits
// until it has had 2 s to log in. One that fails meanwhile lets the next start at once.
TEST(PgConnectionTest, ALoginUnderWayHoldsTheOtherAddressesBack) {
  const test::PgServer& s = test::Server();
  const auto port = static_cast<uint16_t>(s.port);
  constexpr std::chrono::milliseconds kSlow{600};
  const lodegate::test::Forwarder slow("127.0.11.31", port, s.host, port, kSlow);
  const lodegate::test::Forwarder second("127.0.11.32", port, s.host, port, std::chrono::seconds(60));
  const lodegate::test::Forwarder gone("127.0.11.33", port, "127.0.11.99", port, kSlow);
  const NameTable names(
      {{"slow.lode-test", {"127.0.11.31", "127.0.11.32"}}, {"slow-gone.lode-test", {"127.0.11.33", s.host}}});
  const struct {
    std::string name, host;
    std::vector<std::string> hostaddrs;
  } cases[] = {
      {"a slow server, addresses given", "slow.lode-test", {"127.0.11.31", "127.0.11.32"}},
      {"a slow server, a name looked up", "slow.lode-test", {}},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgConnectParams p = TestParams();
    p.host = c.host;
    p.hostaddrs = c.hostaddrs;
    EXPECT_EQ(ServerAddressOf(std::make_shared<PgConnection>(p)), s.host);
    EXPECT_EQ(slow.Accepted(), ++accepted);
    EXPECT_EQ(second.Accepted(), 0) << "the login went to the second address too";
  }

  for (const auto& hostaddrs : std::vector<std::vector<std::string>>{{"127.0.11.33", s.host}, {}}) {
    SCOPED_TRACE(hostaddrs.empty() ? "closed after a while, a name looked up" : "closed after a while");
    PgConnectParams p = TestParams();
    p.host = "slow-gone.lode-test";
    p.hostaddrs = hostaddrs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ServerAddressOf(std::make_shared<PgConnection>(p)), s.host);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kSlow - std::chrono::milliseconds(20)) << Since(start) << " s";
    EXPECT_LT(took, std::chrono::milliseconds(1800)) << Since(start) << " s";
  }
}

// Host names are looked up at most 32 at once in the process: a connect past that waits for a
// lookup to end, within its bound, and an interrupt ends the wait; it never leaves the name to
// libpq, whose lookup has no bound.
TEST(PgConnectionTest, PastTheLookupsAtOnceAConnectWaitsForOneWithinItsBound) {
  const test::PgServer& s = test::Server();
  constexpr int kLookupsAtOnce = 32;  // the layer's
  NameTable names({{"late.lode-test", {s.host}}, {"late-held.lode-test", {s.host}}});
  names.Hold("late-held.lode-test");
  auto heldName = [](int i) { return "held-" + std::to_string(i) + ".lode-test"; };
  std::vector<std::future<std::string>> holding;
  for (int i = 0; i < kLookupsAtOnce; ++i) {
    names.Set(heldName(i), {s.host});
    names.Hold(heldName(i));
    holding.push_back(std::async(std::launch::async, [&, i] {
      PgConnectParams p = TestParams();
      p.host = heldName(i);
      p.connectTimeoutSeconds = 1;
      try {
        std::make_shared<PgConnection>(p)->Open();
        return std::string("connected");
      } catch (const Error& e) {
        return std::string(e.what());
      }
    }));
  }
  for (auto& h : holding) EXPECT_NE(h.get().find("had not ended"), std::string::npos) << "its lookup never began";

  // Opens a connection to host within bound on a thread of its own; the name table lets every
  // name go when it has not ended in time, so that a connect held by libpq's own lookup ends.
  auto open = [&](const std::string& host, int bound, std::function<void(PgConnection&)> meanwhile) {
    PgConnectParams p = TestParams();
    p.host = host;
    p.connectTimeoutSeconds = bound;
    auto conn = std::make_shared<PgConnection>(p);
    auto opened = std::async(std::launch::async, [conn] {
      try {
        conn->Open();
        return std::string("connected");
      } catch (const Error& e) {
        return e.sqlState + " " + e.what();
      }
    });
    meanwhile(*conn);
    if (opened.wait_for(std::chrono::seconds(bound + 4)) != std::future_status::ready) {
      ADD_FAILURE() << "the connect went on past its bound";
      names.LetAllGo();
    }
    return opened.get();
  };
  auto start = std::chrono::steady_clock::now();
  std::string outcome = open("late-held.lode-test", 2, [](PgConnection&) {});
  EXPECT_NE(outcome.find("the lookup of host name \"late-held.lode-test\" had not begun: 32 lookups were under way"),
            std::string::npos)
      << outcome;
  EXPECT_NE(outcome.find("timeout expired after 2 s"), std::string::npos) << outcome;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1950)) << Since(start) << " s";

  start = std::chrono::steady_clock::now();
  outcome = open("late-held.lode-test", 30, [](PgConnection& conn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    conn.Interrupt();
  });
  EXPECT_EQ(outcome.substr(0, 5), "57014") << outcome;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << Since(start) << " s";

  // A lookup that ends lets the next begin.
  start = std::chrono::steady_clock::now();
  outcome = open("late.lode-test", 10, [&](PgConnection&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    names.LetGo(heldName(0));
  });
  EXPECT_EQ(outcome, "connected");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << Since(start) << " s";
  EXPECT_EQ(names.LookedUp("late.lode-test"), 1);
}

// An interrupt ends a connect under way at once, whatever address it waits for, and the
// connection is done with.
TEST(PgConnectionTest, AnInterruptEndsAConnectUnderWay) {
  const SilentAddresses silent({"127.0.7.31"});
  PgConnectParams p = TestParams();
  p.host = "127.0.7.31";
  p.port = silent.port();
  p.connectTimeoutSeconds = 30;
  auto conn = std::make_shared<PgConnection>(p);
  const auto start = std::chrono::steady_clock::now();
  auto open = std::async(std::launch::async, [conn] {
    try {
      conn->Open();
      return std::string("connected");
    } catch (const Error& e) {
      return e.sqlState;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  conn->Interrupt();
  ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the connect went on";
  EXPECT_EQ(open.get(), "57014");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << Since(start) << " s";
  EXPECT_THROW(conn->Open(), Error);
}

TEST(PgConnectionTest, PasswordVerifiersAreScramAndLetTheirLoginIn) {
  auto conn = Connect();
  const std::string login = test::FreshDatabase() + "_Verifier";
  const std::string password = "it's a \\ secret";
  const std::string verifier = conn->EncryptPassword(password, login);
  EXPECT_EQ(verifier.rfind("SCRAM-SHA-256$", 0), 0u) << verifier;
  EXPECT_EQ(verifier.find(password), std::string::npos);
  EXPECT_NE(conn->EncryptPassword(password, login), verifier);  // salted afresh each time

  test::Exec(test::SuperConnInfo("postgres"), "CREATE ROLE \"" + login + "\" LOGIN PASSWORD '" + verifier + "'");
  PgConnectParams p = TestParams();
  p.user = login;
  p.password = password;
  EXPECT_NO_THROW(std::make_shared<PgConnection>(p)->Open());
  p.password = "another";
  EXPECT_THROW(std::make_shared<PgConnection>(p)->Open(), Error);
  test::Exec(test::SuperConnInfo("postgres"), "DROP ROLE \"" + login + "\"");
}

TEST(PgTransactions, ReadsRunInAutocommitAndLeaveNoTransaction) {
  auto conn = Connect();
  const int pid = BackendPid(conn);
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(SessionState(pid), "idle");
  Query q(conn);
  q.SetSQL("SELECT txid_current_if_assigned() IS NULL AS none, now() = statement_timestamp() AS own");
  q.Open();
  EXPECT_TRUE(q.Data().FieldByName("own").AsBoolean());  // its own one-statement transaction
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(SessionState(pid), "idle");
}

TEST(PgTransactions, WriteStartsTransactionThatReadsJoin) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE tx (v int)");
  conn->Commit();
  const int pid = BackendPid(conn);

  Exec(conn, "INSERT INTO tx VALUES (1)");
  EXPECT_TRUE(conn->InTransaction());
  EXPECT_EQ(SessionState(pid), "idle in transaction");
  EXPECT_EQ(OneRow("SELECT count(*) FROM tx")[0], "0");  // not visible outside yet
  Query q(conn);
  q.SetSQL("SELECT count(*) AS c FROM tx");
  q.Open();
  EXPECT_EQ(q.Data().FieldByName("c").AsInteger(), 1);  // the read joined the transaction
  conn->Commit();
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(SessionState(pid), "idle");
  EXPECT_EQ(OneRow("SELECT count(*) FROM tx")[0], "1");

  Exec(conn, "INSERT INTO tx VALUES (2)");
  conn->Rollback();
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(OneRow("SELECT count(*) FROM tx")[0], "1");

  // A lock wait set by a write lasts until the commit that ends its transaction.
  Exec(conn, "SET LOCAL lock_timeout = 5");
  q.SetSQL("SHOW lock_timeout");
  q.Open();
  EXPECT_EQ(q.Data().Fields(0).AsString(), "5ms");
  conn->Commit();
  q.SetSQL("SHOW lock_timeout");
  q.Open();
  EXPECT_EQ(q.Data().Fields(0).AsString(), "0");

  // An explicit transaction holds reads together.
  conn->StartTransaction();
  conn->StartTransaction();  // already open: nothing happens
  q.SetSQL("SELECT txid_current() AS t");
  q.Open();
  const std::string txid = q.Data().Fields(0).AsString();
  q.SetSQL("SELECT txid_current() AS t");
  q.Open();
  EXPECT_EQ(q.Data().Fields(0).AsString(), txid);
  conn->Commit();
}

TEST(PgTransactions, StatementsRefusedInsideATransactionRunInAutocommit) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE vac (v int)");
  conn->Commit();
  const int pid = BackendPid(conn);

  // Execute opens a transaction, which VACUUM refuses; ExecuteAutocommit runs it alone.
  Query q(conn);
  q.SetSQL("VACUUM vac");
  EXPECT_THROW(q.Execute(), Error);
  conn->Rollback();
  EXPECT_NO_THROW(q.ExecuteAutocommit());
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(SessionState(pid), "idle");

  // Refused while a transaction or a run is open, without touching either.
  Exec(conn, "INSERT INTO vac VALUES (1)");
  EXPECT_THROW(q.ExecuteAutocommit(), Error);
  EXPECT_TRUE(conn->InTransaction());
  conn->Commit();
  EXPECT_EQ(OneRow("SELECT count(*) FROM vac")[0], "1");
  conn->BeginRun();
  EXPECT_THROW(q.ExecuteAutocommit(), Error);
  Exec(conn, "INSERT INTO vac VALUES (2)");
  EXPECT_TRUE(conn->EndRun(true));
  EXPECT_EQ(OneRow("SELECT count(*) FROM vac")[0], "2");
}

TEST(PgTransactions, FailedStatementGivesErrorsUntilRollback) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE txf (v int)");
  conn->Commit();
  Exec(conn, "INSERT INTO txf VALUES (1)");
  EXPECT_THROW(Exec(conn, "INSERT INTO txf VALUES ('not a number')"), Error);
  EXPECT_TRUE(conn->InTransaction());
  Query q(conn);
  q.SetSQL("SELECT 1");
  try {
    q.Open();
    FAIL() << "a read inside an aborted transaction succeeded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("current transaction is aborted"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Exec(conn, "INSERT INTO txf VALUES (3)"), Error);
  // Committing an aborted transaction is a failure, not a silent rollback.
  EXPECT_THROW(conn->Commit(), Error);
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(OneRow("SELECT count(*) FROM txf")[0], "0");

  Exec(conn, "INSERT INTO txf VALUES (4)");
  EXPECT_THROW(Exec(conn, "SELECT 1/0"), Error);
  conn->Rollback();
  Exec(conn, "INSERT INTO txf VALUES (5)");
  conn->Commit();
  EXPECT_EQ(OneRow("SELECT string_agg(v::text, ',') FROM txf")[0], "5");
}

TEST(PgTransactions, CloseRollsBackAndLostConnectionIsReported) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE txl (v int)");
  conn->Commit();
  Exec(conn, "INSERT INTO txl VALUES (1)");
  conn->Close();
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(OneRow("SELECT count(*) FROM txl")[0], "0");

  // The server goes away inside a transaction: nothing may silently continue without it.
  Exec(conn, "INSERT INTO txl VALUES (2)");
  const int pid = BackendPid(conn);
  test::Exec(test::SuperConnInfo(test::FreshDatabase()), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  EXPECT_THROW(Exec(conn, "INSERT INTO txl VALUES (3)"), Error);
  EXPECT_TRUE(conn->InTransaction());
  EXPECT_THROW(Exec(conn, "INSERT INTO txl VALUES (4)"), Error);
  EXPECT_THROW(BackendPid(conn), Error);
  conn->Rollback();
  EXPECT_FALSE(conn->InTransaction());
  Exec(conn, "INSERT INTO txl VALUES (5)");
  conn->Commit();
  EXPECT_EQ(OneRow("SELECT string_agg(v::text, ',') FROM txl")[0], "5");
}

// The text of the error a call throws; empty when it throws none.
template <class Call>
std::string ErrorOf(Call call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return {};
}

TEST(PgRuns, NestedRunsCommitOnceAtTheOutermostEnd) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE run_ok (v int)");
  conn->Commit();
  const int pid = BackendPid(conn);

  conn->BeginRun();
  Exec(conn, "INSERT INTO run_ok VALUES (1)");
  conn->Commit();  // left to the run
  conn->BeginRun();
  EXPECT_TRUE(conn->InRun());
  Exec(conn, "INSERT INTO run_ok VALUES (2)");
  conn->Close();  // keeps the connection and its transaction
  EXPECT_EQ(BackendPid(conn), pid);
  EXPECT_TRUE(conn->EndRun(true));
  EXPECT_TRUE(conn->InTransaction());
  EXPECT_EQ(OneRow("SELECT count(*) FROM run_ok")[0], "0");
  EXPECT_TRUE(conn->EndRun(true));

  EXPECT_FALSE(conn->InRun());
  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(OneRow("SELECT string_agg(v::text, ',' ORDER BY v) FROM run_ok")[0], "1,2");
  EXPECT_NE(ErrorOf([&] { conn->EndRun(true); }).find("no run is open"), std::string::npos);
}

TEST(PgRuns, AFailedStatementFailsTheRestOfTheRun) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE run_failed (v int)");
  conn->Commit();

  conn->BeginRun();
  Exec(conn, "INSERT INTO run_failed VALUES (1)");
  EXPECT_THROW(Exec(conn, "INSERT INTO run_failed VALUES ('not a number')"), Error);
  conn->Rollback();  // the connector's reflex after a failure: the run ends the transaction, not this
  EXPECT_TRUE(conn->InTransaction());
  // Refused before the server (which would say "current transaction is aborted"), with the
  // first failure named.
  const std::string read = ErrorOf([&] { BackendPid(conn); });
  EXPECT_NE(read.find("the run has failed"), std::string::npos) << read;
  EXPECT_NE(read.find("invalid input syntax"), std::string::npos) << read;
  EXPECT_NE(ErrorOf([&] { Exec(conn, "INSERT INTO run_failed VALUES (3)"); }), "");
  EXPECT_NE(ErrorOf([&] { conn->Commit(); }), "");
  EXPECT_FALSE(conn->EndRun(true));

  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(OneRow("SELECT count(*) FROM run_failed")[0], "0");
  Exec(conn, "INSERT INTO run_failed VALUES (4)");  // the connection goes on
  conn->Commit();
  EXPECT_EQ(OneRow("SELECT string_agg(v::text, ',') FROM run_failed")[0], "4");
}

TEST(PgRuns, ARunFailsWithoutAFailedStatementToo) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE run_parts (v int)");
  conn->Commit();
  const struct {
    const char* name;
    std::function<void()> fail;
    const char* why;
  } cases[] = {
      {"an inner part ends without commit",
       [&] {
         conn->BeginRun();
         EXPECT_FALSE(conn->EndRun(false));
       },
       "a part of the run did not succeed"},
      {"a step refused before the server", [&] { conn->FailRun("the name \"x;y\" was refused"); },
       "the name \"x;y\" was refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn->BeginRun();
    Exec(conn, "INSERT INTO run_parts VALUES (1)");
    c.fail();
    EXPECT_EQ(conn->RunFailure(), c.why);
    EXPECT_NE(ErrorOf([&] { Exec(conn, "INSERT INTO run_parts VALUES (2)"); }).find(c.why), std::string::npos);
    EXPECT_FALSE(conn->EndRun(true));
    EXPECT_EQ(conn->RunFailure(), "");
    EXPECT_EQ(OneRow("SELECT count(*) FROM run_parts")[0], "0");
  }
  conn->FailRun("outside a run");  // nothing to fail
  Exec(conn, "INSERT INTO run_parts VALUES (3)");
  conn->Commit();
  EXPECT_EQ(OneRow("SELECT count(*) FROM run_parts")[0], "1");
}

// A statement tried under a savepoint: its failure is thrown and undone alone; the run
// around it, its earlier statements and the failure watch are left as they were, and the
// same statement may be tried again, as a lock taken with a short wait is.
TEST(PgRuns, ATriedStatementThatFailsLeavesTheRunGoing) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE run_tried (v int)");
  conn->Commit();
  auto other = Connect();
  Exec(other, "LOCK TABLE run_tried IN ACCESS SHARE MODE");  // a reader's, held until its commit

  conn->WatchFailures();
  conn->BeginRun();
  Exec(conn, "INSERT INTO run_tried VALUES (1)");
  Query tried(conn);
  tried.SetSQL("ALTER TABLE run_tried ADD COLUMN w int");
  Exec(conn, "SET LOCAL lock_timeout = 100");
  std::string state;
  try {
    tried.TryExecute();
  } catch (const Error& e) {
    state = e.sqlState;
  }
  EXPECT_EQ(state, "55P03");
  EXPECT_EQ(conn->RunFailure(), "");
  EXPECT_TRUE(conn->WatchedFailures().empty());
  Exec(conn, "INSERT INTO run_tried VALUES (2)");
  other->Commit();
  EXPECT_EQ(tried.TryExecute(), 0);
  Query refused(conn);
  refused.SetSQL("INSERT INTO run_tried (v) VALUES ('not a number')");
  EXPECT_THROW(refused.TryExecute(), Error);
  Exec(conn, "INSERT INTO run_tried (v, w) VALUES (3, 3)");
  EXPECT_TRUE(conn->EndRun(true));
  conn->EndWatch();

  EXPECT_FALSE(conn->InTransaction());
  EXPECT_EQ(OneRow("SELECT string_agg(v || ':' || coalesce(w, 0), ',' ORDER BY v) FROM run_tried")[0], "1:0,2:0,3:3");
}

TEST(PgThreads, TwoThreadsShareOneConnectionSafely) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE par (thread int, n int)");
  conn->Commit();
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  auto worker = [&](int thread) {
    try {
      Query read(conn), write(conn);
      read.SetSQL("SELECT :n::int AS n, :t::int AS t, repeat('x', :n) AS pad");
      write.SetSQL("INSERT INTO par VALUES (:t, :n)");
      for (int i = 0; i < kRounds; ++i) {
        read.SetSQL(read.SQL());
        read.SetInt32("n", i);
        read.SetInt32("t", thread);
        read.Open();
        Dataset& d = read.Data();
        if (d.FieldByName("n").AsInteger() != i || d.FieldByName("t").AsInteger() != thread ||
            d.FieldByName("pad").Text().size() != static_cast<size_t>(i))
          ++failures;
        write.SetInt32("t", thread);
        write.SetInt32("n", i);
        write.Execute();
        if (i % 10 == 9) conn->Commit();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "thread " << thread << ": " << e.what();
      ++failures;
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  conn->Commit();
  EXPECT_EQ(failures.load(), 0);
  auto row = OneRow("SELECT count(*), count(DISTINCT (thread, n)) FROM par");
  EXPECT_EQ(row[0], std::to_string(2 * kRounds));
  EXPECT_EQ(row[1], std::to_string(2 * kRounds));
}

// An interrupt from another thread ends a statement that waits for a lock at once, and the
// server stops waiting too (its cancel, not only the cut): the lock's holder still holds.
// The connection is done with: later statements are refused without a new session.
TEST(PgConnectionTest, AnInterruptEndsAWaitingStatementAndTheServersWait) {
  auto holder = Connect();
  Exec(holder, "CREATE TABLE held_t (n int)");
  holder->Commit();
  Exec(holder, "LOCK TABLE held_t IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(holder->InTransaction());

  PgConnectParams params = TestParams();
  params.applicationName = "lode_db_interrupted";
  auto waiting = std::make_shared<PgConnection>(params);
  const int pid = BackendPid(waiting);
  auto read = std::async(std::launch::async, [waiting] {
    Query q(waiting);
    q.SetSQL("SELECT count(*) FROM held_t");
    try {
      q.Open();
      return std::string("read");
    } catch (const Error& e) {
      return std::string(e.what());
    }
  });
  const auto waitEvent = [pid] {
    auto row = OneRow("SELECT wait_event_type FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
    return row.empty() ? std::string("(gone)") : row[0].value_or("");
  };
  // Waits, bounded generously, until what the server says of the session is or is not "Lock".
  const auto until = [&](bool lock) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((waitEvent() == "Lock") != lock && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return waitEvent();
  };
  ASSERT_EQ(until(true), "Lock");

  waiting->Interrupt();
  // Generous: the point is that it ends while the lock is still held.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(read.get(), "read");
  EXPECT_TRUE(waiting->Interrupted());
  EXPECT_NE(until(false), "Lock") << "the server still waits for the lock";
  EXPECT_TRUE(holder->InTransaction());

  try {
    BackendPid(waiting);
    ADD_FAILURE() << "a statement ran after the interrupt";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlState, "57014");
  }
  EXPECT_THROW(waiting->Open(), Error);
  EXPECT_EQ(OneRow("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'lode_db_interrupted' AND pid <> " +
                   std::to_string(pid))[0],
            "0");
  holder->Rollback();

  // An idle connection: nothing to cancel, and nothing runs on it afterwards.
  auto idle = Connect();
  idle->Open();
  idle->Interrupt();
  EXPECT_THROW(BackendPid(idle), Error);
  idle->Close();
  EXPECT_THROW(BackendPid(idle), Error);
}

// A text of two statements runs whole without the mode; with it the server refuses the
// text (parameters or not) before either statement runs, and the mode survives SetSQL.
TEST(PgQuery, SingleStatementModeRefusesASecondStatement) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE single_mode (v int)");
  conn->Commit();
  Query q(conn);
  q.SetSQL("SELECT 1; SELECT 2");
  q.Open();
  EXPECT_EQ(q.Data().Fields(0).AsInteger(), 2);
  q.Close();

  q.SetSingleStatement(true);
  q.SetSQL("SELECT 1; SELECT 2");
  EXPECT_THROW(q.Open(), Error);
  q.Close();
  conn->Rollback();
  struct Case {
    const char* sql;
    bool withParam;
  };
  for (const Case& c : {Case{"INSERT INTO single_mode VALUES (1); INSERT INTO single_mode VALUES (2)", false},
                        Case{"INSERT INTO single_mode VALUES (:v); DROP TABLE single_mode", true}}) {
    q.SetSQL(c.sql);
    if (c.withParam) q.SetInt32("v", 3);
    EXPECT_THROW(q.Execute(), Error) << c.sql;
    conn->Rollback();
  }
  EXPECT_EQ(OneRow("SELECT count(*) FROM single_mode"), (std::vector<std::optional<std::string>>{"0"}));

  q.SetSQL("INSERT INTO single_mode VALUES (7)");
  EXPECT_EQ(q.Execute(), 1);
  conn->Commit();
  EXPECT_EQ(OneRow("SELECT sum(v) FROM single_mode"), (std::vector<std::optional<std::string>>{"7"}));
  Exec(conn, "DROP TABLE single_mode");
  conn->Commit();
}

// The statements prepared on the connection, as the connection itself sees them.
int PreparedOn(const std::shared_ptr<Connection>& conn) {
  Query q(conn);
  q.SetSQL("SELECT count(*) AS n FROM pg_prepared_statements");
  q.Open();
  return q.Data().FieldByName("n").AsInteger();
}

// The name of each statement prepared on the connection, by its text.
std::map<std::string, std::string> PreparedNames(const std::shared_ptr<Connection>& conn) {
  Query q(conn);
  q.SetSQL("SELECT name, statement FROM pg_prepared_statements");
  q.Open();
  std::map<std::string, std::string> names;
  for (Dataset& d = q.Data(); !d.Eof(); d.Next())
    names[d.FieldByName("statement").AsString()] = d.FieldByName("name").AsString();
  return names;
}

// One prepared read of the row with the id, as "v|extra" (extra when the table has it).
std::string PreparedRead(const std::shared_ptr<Connection>& conn, const std::string& sql, int id) {
  Query q(conn);
  q.SetSQL(sql);
  q.SetPrepared(true);
  q.SetInt32("id", id);
  q.Open();
  Dataset& d = q.Data();
  if (d.RecordCount() != 1) return "<" + std::to_string(d.RecordCount()) + " rows>";
  const Field* extra = d.FindField("extra");
  return d.FieldByName("v").AsString() + (extra ? "|" + extra->AsString() : "");
}

// A prepared statement is prepared once per text and answers as the unprepared one; inside a transaction it runs unprepared; SetSQL ends the mode.
TEST(PgPrepared, OnePreparationPerStatementAndNoneInsideATransaction) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE prep_once (id int, v text)");
  Exec(conn, "INSERT INTO prep_once VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  conn->Commit();
  const std::string read = "SELECT v FROM prep_once WHERE id = :id";
  EXPECT_EQ(PreparedOn(conn), 0);
  for (const auto& [id, want] : std::vector<std::pair<int, std::string>>{{1, "one"}, {2, "two"}, {3, "three"}}) {
    EXPECT_EQ(PreparedRead(conn, read, id), want);
    EXPECT_EQ(PreparedOn(conn), 1);
  }
  Query q(conn);
  q.SetSQL(read);
  q.SetPrepared(true);
  q.SetSQL(read);
  EXPECT_FALSE(q.Prepared());

  Exec(conn, "UPDATE prep_once SET v = 'uno' WHERE id = 1");
  ASSERT_TRUE(conn->InTransaction());
  EXPECT_EQ(PreparedRead(conn, "SELECT v FROM prep_once WHERE id = :id AND v IS NOT NULL", 1), "uno");
  EXPECT_EQ(PreparedOn(conn), 1);
  conn->Commit();
  EXPECT_EQ(PreparedRead(conn, "SELECT v FROM prep_once WHERE id = :id AND v IS NOT NULL", 1), "uno");
  EXPECT_EQ(PreparedOn(conn), 2);
}

// Another session changes the tables a prepared statement reads: a new column under
// "SELECT *" and a changed column type change the result's type, which the server refuses
// to run from the old plan; the statement is prepared again and answers the new rows.
TEST(PgPrepared, StatementsSurviveAnotherSessionsDdl) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE prep_ddl (id int, v int)");
  Exec(conn, "INSERT INTO prep_ddl VALUES (1, 10)");
  conn->Commit();
  const std::string all = "SELECT * FROM prep_ddl WHERE id = :id";
  const std::string listed = "SELECT v FROM prep_ddl WHERE id = :id";
  EXPECT_EQ(PreparedRead(conn, all, 1), "10");
  EXPECT_EQ(PreparedRead(conn, listed, 1), "10");
  const std::string allText = "SELECT * FROM prep_ddl WHERE id = $1";
  const std::string listedText = "SELECT v FROM prep_ddl WHERE id = $1";
  const auto first = PreparedNames(conn);
  ASSERT_EQ(first.size(), 2u);

  // The stale statement is made anew (another name), the other one is kept.
  const std::string other = test::ConnInfo(test::FreshDatabase());
  test::Exec(other, "ALTER TABLE prep_ddl ADD COLUMN extra text DEFAULT 'added'");
  EXPECT_EQ(PreparedRead(conn, all, 1), "10|added");
  EXPECT_EQ(PreparedRead(conn, listed, 1), "10");
  const auto second = PreparedNames(conn);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second.at(allText), first.at(allText));
  EXPECT_EQ(second.at(listedText), first.at(listedText));

  test::Exec(other, "ALTER TABLE prep_ddl ALTER COLUMN v TYPE numeric(6,2)");
  EXPECT_EQ(PreparedRead(conn, listed, 1), "10.00");
  EXPECT_EQ(PreparedRead(conn, all, 1), "10.00|added");
  const auto third = PreparedNames(conn);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_NE(third.at(allText), second.at(allText));
  EXPECT_NE(third.at(listedText), second.at(listedText));

  // A table that is gone fails as the unprepared statement does.
  test::Exec(other, "DROP TABLE prep_ddl");
  std::string prepared, plain;
  try {
    PreparedRead(conn, listed, 1);
  } catch (const Error& e) {
    prepared = e.what();
  }
  try {
    Query q(conn);
    q.SetSQL(listed);
    q.SetInt32("id", 1);
    q.Open();
  } catch (const Error& e) {
    plain = e.what();
  }
  EXPECT_NE(prepared.find("prep_ddl"), std::string::npos) << prepared;
  EXPECT_EQ(prepared, plain);
}

// Prepared statements go with their connection: a backend ended between two reads is
// replaced by a new connection for the second read, where the statement is prepared again
// (a read that is not prepared fails once on the lost backend, the next one reconnects);
// ForgetPrepared drops them on the server as well.
TEST(PgPrepared, AReconnectionOrForgetPreparesAgain) {
  auto conn = Connect();
  Exec(conn, "CREATE TABLE prep_reconnect (id int, v text)");
  Exec(conn, "INSERT INTO prep_reconnect VALUES (1, 'kept')");
  conn->Commit();
  const std::string read = "SELECT v FROM prep_reconnect WHERE id = :id";
  EXPECT_EQ(PreparedRead(conn, read, 1), "kept");
  const int pid = BackendPid(conn);
  test::Exec(test::SuperConnInfo(test::FreshDatabase()), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  EXPECT_EQ(PreparedRead(conn, read, 1), "kept");
  const int second = BackendPid(conn);
  EXPECT_NE(second, pid);
  EXPECT_EQ(PreparedOn(conn), 1);
  test::Exec(test::SuperConnInfo(test::FreshDatabase()), "SELECT pg_terminate_backend(" + std::to_string(second) + ")");
  EXPECT_THROW(BackendPid(conn), Error);
  EXPECT_NE(BackendPid(conn), second);
  // Inside a transaction the lost connection is the transaction's failure.
  Exec(conn, "UPDATE prep_reconnect SET v = 'kept'");
  test::Exec(test::SuperConnInfo(test::FreshDatabase()),
             "SELECT pg_terminate_backend(" + std::to_string(BackendPid(conn)) + ")");
  EXPECT_THROW(PreparedRead(conn, read, 1), Error);
  conn->Rollback();
  EXPECT_EQ(PreparedRead(conn, read, 1), "kept");

  conn->Close();
  EXPECT_EQ(PreparedRead(conn, read, 1), "kept");
  EXPECT_EQ(PreparedOn(conn), 1);

  conn->ForgetPrepared();
  EXPECT_EQ(PreparedOn(conn), 0);
  EXPECT_EQ(PreparedRead(conn, read, 1), "kept");
  EXPECT_EQ(PreparedOn(conn), 1);
  // Forgotten inside a transaction: dropped on the server once the transaction is over.
  Exec(conn, "UPDATE prep_reconnect SET v = 'changed'");
  conn->ForgetPrepared();
  EXPECT_EQ(PreparedOn(conn), 1);
  conn->Commit();
  EXPECT_EQ(PreparedRead(conn, read, 1), "changed");
  EXPECT_EQ(PreparedOn(conn), 1);
}

TEST(PgCopyTest, RowsArriveWithTheirEscapesInsideTheRun) {
  auto conn = Connect();
  Exec(conn, "DROP TABLE IF EXISTS copy_ok; CREATE TABLE copy_ok (id int PRIMARY KEY, t text)");
  conn->Commit();  // the table stays whatever the run does
  conn->BeginRun();
  {
    PgCopy copy(conn, "copy_ok", {"id", "t"});
    const std::string hostile = "a\tb\nc\\d\re \\N'); DROP TABLE copy_ok; --";
    copy.AddRow({"1", hostile});
    copy.AddRow({"2", std::nullopt});
    copy.AddRow({"3", ""});
    EXPECT_EQ(copy.End(), 3);
  }
  Exec(conn, "UPDATE copy_ok SET id = id + 10 WHERE id = 3");  // the run goes on after the COPY
  EXPECT_TRUE(conn->EndRun(true));
  auto rows = test::Query(test::ConnInfo(test::FreshDatabase()), "SELECT id, t FROM copy_ok ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], std::optional<std::string>("a\tb\nc\\d\re \\N'); DROP TABLE copy_ok; --"));
  EXPECT_EQ(rows[1][1], std::nullopt);
  EXPECT_EQ(rows[2][0], std::optional<std::string>("13"));
  EXPECT_EQ(rows[2][1], std::optional<std::string>(""));
}

TEST(PgCopyTest, AFailedCopyFailsTheRunAndNothingStays) {
  auto conn = Connect();
  Exec(conn, "DROP TABLE IF EXISTS copy_fail; CREATE TABLE copy_fail (id int PRIMARY KEY)");
  conn->Commit();  // the table stays whatever the run does
  conn->BeginRun();
  Exec(conn, "INSERT INTO copy_fail VALUES (100)");
  {
    PgCopy copy(conn, "copy_fail", {"id"});
    copy.AddRow({"1"});
    copy.AddRow({"1"});
    try {
      copy.End();
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlState, "23505") << e.what();
    }
  }
  EXPECT_NE(conn->RunFailure().find("duplicate key"), std::string::npos) << conn->RunFailure();
  EXPECT_THROW(Exec(conn, "INSERT INTO copy_fail VALUES (2)"), Error);  // refused after the failure
  EXPECT_FALSE(conn->EndRun(true));
  EXPECT_EQ(OneRow("SELECT count(*) FROM copy_fail")[0], std::optional<std::string>("0"));
}

TEST(PgCopyTest, AStatementOfTheSameThreadDuringACopyIsRefusedNotAHang) {
  auto conn = Connect();
  Exec(conn, "DROP TABLE IF EXISTS copy_busy; CREATE TABLE copy_busy (id int)");
  conn->Commit();  // the table stays whatever the run does
  conn->BeginRun();
  {
    PgCopy copy(conn, "copy_busy", {"id"});
    copy.AddRow({"1"});
    Query other(conn);  // as a clone of the connector would run it
    other.SetSQL("SELECT 1");
    EXPECT_THROW(other.Open(), Error);
    EXPECT_THROW(conn->Commit(), Error);
    EXPECT_THROW(PgCopy(conn, "copy_busy", {"id"}), Error);
    EXPECT_EQ(copy.End(), 1);
  }
  Exec(conn, "INSERT INTO copy_busy VALUES (2)");  // free again
  EXPECT_TRUE(conn->EndRun(true));
  EXPECT_EQ(OneRow("SELECT count(*) FROM copy_busy")[0], std::optional<std::string>("2"));

  // An abort stores nothing and fails the run; names that are no identifiers are refused.
  conn->BeginRun();
  {
    PgCopy copy(conn, "copy_busy", {"id"});
    copy.AddRow({"3"});
    copy.Abort("stopped by the caller");
  }
  EXPECT_FALSE(conn->EndRun(true));
  EXPECT_EQ(OneRow("SELECT count(*) FROM copy_busy")[0], std::optional<std::string>("2"));
  EXPECT_THROW(PgCopy(conn, "copy_busy; DROP TABLE copy_busy", {"id"}), Error);
  EXPECT_THROW(PgCopy(conn, "copy_busy", {"id) FROM STDIN; --"}), Error);
}

}  // namespace
}  // namespace lode::db
