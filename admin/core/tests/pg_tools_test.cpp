// The runner of psql and pg_dump, with fake tools that record what they were given.
#include "vkadmin/pg_tools.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <future>
#include <thread>

#include <lode/dynlib.h>

#include "profile.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/db_utility.h"
#include "vkadmin/run_stop.h"

namespace {

namespace fs = std::filesystem;
using vkadmin::test::ProfileTest;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FakeToolTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    record_ = root_ / "record";
    work_ = root_ / "work";
    fs::create_directories(record_);
    fs::create_directories(work_);
    setenv("FAKE_TOOL_RECORD", record_.c_str(), 1);
    setenv("FAKE_TOOL_STATUS", "0", 1);
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PsqlPath", LODE_FAKE_TOOL));
    ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PgDumpPath", LODE_FAKE_TOOL));
  }
  void TearDown() override {
    unsetenv("FAKE_TOOL_RECORD");
    unsetenv("FAKE_TOOL_STATUS");
    unsetenv("FAKE_TOOL_MARKS");
    unsetenv("FAKE_TOOL_SAYS");
    unsetenv("PGPASSWORD");
    ProfileTest::TearDown();
  }

  static vkadmin::TConnectParams Entry(const std::string& password, const std::string& db = "my=db") {
    vkadmin::TConnectParams e;
    e.serverName = "127.0.0.1";
    e.serverPort = 5432;
    e.username = "adm";
    e.password = password;
    e.dbname = db;
    return e;
  }

  // Nothing of the password outside the pass file, which is the tool's open file in memory:
  // no file of a folder.
  void ExpectNoPassword(const std::string& password, const fs::path& log) {
    EXPECT_EQ(Read(record_ / "argv").find(password), std::string::npos);
    EXPECT_EQ(Read(record_ / "env").find(password), std::string::npos);
    EXPECT_EQ(Read(record_ / "env").find("PGPASSWORD"), std::string::npos);
    if (!log.empty()) {
      EXPECT_EQ(Read(log).find(password), std::string::npos);
    }
    EXPECT_EQ(Read(record_ / "passmode"), "600\n");
    EXPECT_EQ(Read(record_ / "passpath").rfind("/proc/self/fd/", 0), 0u) << Read(record_ / "passpath");
    EXPECT_EQ(Read(record_ / "passtarget").rfind("/memfd:vkadmin-pass (deleted)", 0), 0u)
        << Read(record_ / "passtarget");
  }
  // What psql reads in a restore: the transaction opened first, the clean-up, the roles
  // script and the extensions, the script, the COMMIT last.
  std::string Fed(const std::string& script, bool clean, const std::string& extensions = "") {
    return std::string("BEGIN;\n") +
           (clean ? "DROP SCHEMA public CASCADE;\nCREATE SCHEMA public;\nGRANT USAGE ON SCHEMA public TO PUBLIC;\n"
                    "GRANT ALL ON SCHEMA public TO postgres;\n"
                  : "") +
           "\\i '" + (work_ / "roles.sql").string() + "'\n" + extensions + script + "\n\\warn <mark>\nCOMMIT;\n";
  }
  // What the tool was fed, the mark before its COMMIT (a random word) read as "<mark>".
  std::string Feed() const {
    std::string fed = Read(record_ / "stdin");
    constexpr std::string_view kWarn = "\\warn vkadmin-";
    if (const size_t at = fed.rfind(kWarn); at != std::string::npos)
      fed.replace(at + 6, fed.find('\n', at) - at - 6, "<mark>");
    return fed;
  }

  // A restore of work_/dump.sql through the fake tool, with an empty roles script.
  vkadmin::TConResult RestoreDump(bool wholeDump) {
    Write(work_ / "roles.sql", "");
    vkadmin::TRestoreParams params;
    params.RestoreUtilityFileName = LODE_FAKE_TOOL;
    params.PGDumpFileName = (work_ / "dump.sql").string();
    params.WithClean = wholeDump;
    params.WithRoles = true;
    params.RolesFileName = (work_ / "roles.sql").string();
    params.WholeDump = wholeDump;
    return vkadmin::TVKPGUtilsExecute::RunRestoreBatch(Entry("pw"), params, (work_ / "base").string());
  }

  fs::path record_, work_;
};

TEST_F(FakeToolTest, ARestoreIsOnePsqlRunInOneTransaction) {
  const std::string password = "p& | ^ % \" ' : \\ x";
  setenv("PGPASSWORD", password.c_str(), 1);
  Write(work_ / "ext.txt", "\nuuid-ossp\r\n   \nx\"; DROP TABLE y; --\n");
  Write(work_ / "roles.sql", "-- roles\n");
  const std::string script =
      "SET a;\nCREATE SCHEMA public;\r\n CREATE SCHEMA public;\nCREATE SCHEMA public;x\nCREATE SCHEMA public;";
  Write(work_ / "dump.sql", script);
  // The fake psql takes all of its input, the COMMIT included: failing on a statement
  // (ON_ERROR_STOP's status 3) it never ran the COMMIT, nor failing before it came to the mark
  // before it (a login refused); failing otherwise, it may have.
  struct Case {
    const char* status;
    bool marks;
    bool ok;
    const char* verdict;
  };
  for (const Case c :
       {Case{"0", true, true, ""},
        Case{"1", true, false, "База данных восстановлена из файла целиком или не изменена."},
        Case{"3", true, false, "База данных не изменена."}, Case{"2", false, false, "База данных не изменена."}}) {
    SCOPED_TRACE(c.status);
    setenv("FAKE_TOOL_STATUS", c.status, 1);
    setenv("FAKE_TOOL_MARKS", c.marks ? "yes" : "no", 1);
    vkadmin::TRestoreParams params;
    params.RestoreUtilityFileName = LODE_FAKE_TOOL;
    params.PGDumpFileName = (work_ / "dump.sql").string();
    params.ExtListFileName = (work_ / "ext.txt").string();
    params.WithClean = true;
    params.WithRoles = true;
    params.RolesFileName = (work_ / "roles.sql").string();
    const std::string logBase = (work_ / "base").string();
    fs::remove(logBase + ".log");
    const vkadmin::TConResult r = vkadmin::TVKPGUtilsExecute::RunRestoreBatch(Entry(password), params, logBase);
    EXPECT_EQ(r.DoneSuccess, c.ok);
    EXPECT_EQ(
        r.EMessage,
        c.ok ? "" : std::string("psql (exit status ") + c.status + "): fake error one\nfake error two\n" + c.verdict);
    const std::vector<std::string> expected{"-X",
                                            "-v",
                                            "ON_ERROR_STOP=1",
                                            "-q",
                                            "-U",
                                            "adm",
                                            "-w",
                                            "--host=127.0.0.1",
                                            "--port=5432",
                                            "-d",
                                            "dbname='my=db'",
                                            "-f",
                                            "-",
                                            "-L",
                                            logBase + ".log"};
    EXPECT_EQ(Lines(Read(record_ / "argv")), expected);
    EXPECT_EQ(Feed(),
              Fed("SET a;\nCREATE SCHEMA IF NOT EXISTS public;\r\n CREATE SCHEMA public;\nCREATE SCHEMA public;x\n"
                  "CREATE SCHEMA IF NOT EXISTS public;",
                  true,
                  "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\";\n"
                  "CREATE EXTENSION IF NOT EXISTS \"x\"\"; DROP TABLE y; --\";\n"));
    EXPECT_EQ(Read(record_ / "passfile"), "127.0.0.1:5432:*:adm:p& | ^ % \" ' \\: \\\\ x\n");
    const std::string env = Read(record_ / "env");
    for (const char* line : {"PGCLIENTENCODING=UTF8\n", "PGAPPNAME=VKAdmin\n", "FAKE_TOOL_STATUS="})
      EXPECT_NE(env.find(line), std::string::npos) << line;
    EXPECT_EQ(Read(logBase + ".log"), "fake output\nfake error one\nfake error two\n");
    EXPECT_EQ(Mode(logBase + ".log"), 0600u);
    ExpectNoPassword(password, logBase + ".log");
  }
}

// The same output however the input is cut into buffers: lines split anywhere, CRLF, a last
// line without its end, lines much longer than a buffer.
TEST(SchemaLineRewriterTest, GivesTheSameBytesForEveryCutOfTheInput) {
  const std::string line = "CREATE SCHEMA public;", made = "CREATE SCHEMA IF NOT EXISTS public;";
  const std::string longX(100000, 'x'), longY(70000, 'y'), longZ(5000, 'z');
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {line, made},
      {line + "\n", made + "\n"},
      {line + "\r\n", made + "\r\n"},
      {line + "\r", line + "\r"},
      {line + "\r\r\n", line + "\r\r\n"},
      {" " + line + "\n", " " + line + "\n"},
      {line + "x\n", line + "x\n"},
      {line + " -- comment\n", line + " -- comment\n"},
      {"CREATE SCHEMA public\n", "CREATE SCHEMA public\n"},
      {"CREATE SCHEMA\nCREATE", "CREATE SCHEMA\nCREATE"},
      {"\n\n" + line + "\n\n" + line + "\n" + line, "\n\n" + made + "\n\n" + made + "\n" + made},
      {"SET a;\r\n" + line + "\r\n" + line + "\r\nb", "SET a;\r\n" + made + "\r\n" + made + "\r\nb"},
      {"yyy" + line + "\n" + line + "\n", "yyy" + line + "\n" + made + "\n"},
      {longX + "\n" + line + "\n" + longY + line + "\n" + line,
       longX + "\n" + made + "\n" + longY + line + "\n" + made},
      {line + longZ + "\n" + line + "\r\n", line + longZ + "\n" + made + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const std::vector<size_t> sizes = {1, 2, 3, 5, 7, 13, 21, 22, 23, 24, 64, 4096, 65536, c.text.size() + 1};
    for (const size_t size : sizes) {
      vkadmin::SchemaLineRewriter rewriter;
      std::string out;
      for (size_t at = 0; at < c.text.size(); at += size) rewriter.Feed(std::string_view(c.text).substr(at, size), out);
      rewriter.Finish(out);
      EXPECT_EQ(out, c.expected) << "buffers of " << size;
    }
    // Every cut into two buffers of a short text, an empty buffer between them too.
    for (size_t cut = 0; c.text.size() < 200 && cut <= c.text.size(); ++cut) {
      vkadmin::SchemaLineRewriter rewriter;
      std::string out;
      rewriter.Feed(std::string_view(c.text).substr(0, cut), out);
      rewriter.Feed({}, out);
      rewriter.Feed(std::string_view(c.text).substr(cut), out);
      rewriter.Finish(out);
      EXPECT_EQ(out, c.expected) << "cut at " << cut;
    }
  }
}

const std::string kDumpComplete = "\n--\n-- PostgreSQL database dump complete\n--\n\n";

// A whole dump far larger than the socket's buffers hold: a tool that does not read it keeps
// its input open.
std::string LargeDump() {
  std::string large = "SELECT 1;\n";
  while (large.size() < (8u << 20)) large += "-- filler line of a large dump\n";
  return large + kDumpComplete;
}
const std::string kNoDumpComplete = "неполный: в конце нет строки pg_dump «-- PostgreSQL database dump complete»";
const std::string kOpenCopy = "неполный: последний блок данных (COPY) не завершён строкой «\\.»";
const std::string kUnfinished = "неполный: последняя команда не завершена";

std::string NotRun(const std::string& command) {
  return "не принят: команду «" + command + "» восстановление одной транзакцией не выполняет";
}

// What a PlainDumpReader hands on when fed text in buffers of `size` (0: cut once at `cut`).
struct Reading {
  std::string out, data, fault;
};
Reading ReadDump(std::string_view text, size_t size, size_t cut = 0) {
  vkadmin::PlainDumpReader reader;
  Reading r;
  const vkadmin::PlainDumpReader::Pass pass = [&r](std::string_view piece, bool data) {
    r.out += piece;
    if (data) r.data += piece;
  };
  std::vector<std::string_view> buffers;
  if (size == 0) {
    buffers = {text.substr(0, cut), {}, text.substr(cut)};
  } else {
    for (size_t at = 0; at < text.size(); at += size) buffers.push_back(text.substr(at, size));
  }
  for (const std::string_view b : buffers) {
    if (!reader.Feed(b, pass)) {
      r.fault = reader.Fault();
      return r;
    }
  }
  if (!reader.Finish(pass)) r.fault = reader.Fault();
  return r;
}

// The reader splits statements as psql does, whatever the cut into buffers: it leaves out the
// dump's own BEGIN and COMMIT and nothing that only looks like them (function bodies, quotes,
// comments, data rows).
TEST(PlainDumpReaderTest, LeavesOutTheDumpsOwnTransactionStatementsOnly) {
  const std::string largeObject =
      "--\n-- Name: 16398; Type: BLOB; Schema: -; Owner: postgres\n--\n\nSELECT pg_catalog.lo_create('16398');\n\n"
      "--\n-- Data for Name: BLOBS; Type: BLOBS; Schema: -; Owner: -\n--\n\n";
  const std::string writes =
      "SELECT pg_catalog.lo_open('16398', 131072);\nSELECT pg_catalog.lowrite(0, '\\x00010203ff');\n"
      "SELECT pg_catalog.lo_close(0);\n\n";
  const std::string head = "SET standard_conforming_strings = on;\n\\restrict Ab12\n\n";
  const std::string end = kDumpComplete + "\\unrestrict Ab12\n";
  struct Case {
    std::string text, out, data;
  };
  const std::vector<Case> cases = {
      {head + largeObject + "BEGIN;\n\n" + writes + "COMMIT;\n" + end,
       head + largeObject + "\n\n" + writes + "\n" + end, ""},
      {"begin work;\nSELECT 1;\nEnd Transaction /* c */ ;\nSTART TRANSACTION;COMMIT WORK;\r\n" + end,
       "\nSELECT 1;\n\n\r\n" + end, ""},
      // A procedure's body, a body holding "$$", an SQL body in BEGIN ATOMIC ... END: then
      // the statement after them is the dump's own.
      {"CREATE PROCEDURE p() LANGUAGE plpgsql AS $$\nBEGIN\nCOMMIT;\nEND;\n$$;\n"
       "CREATE FUNCTION f() RETURNS text AS $_$\nSELECT '$$;\nCOMMIT;\n'::text\n$_$ LANGUAGE sql;\n"
       "CREATE OR REPLACE FUNCTION a() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\nSELECT CASE WHEN true THEN 1 END;\n"
       "END;\nCOMMIT;\n" +
           end,
       "CREATE PROCEDURE p() LANGUAGE plpgsql AS $$\nBEGIN\nCOMMIT;\nEND;\n$$;\n"
       "CREATE FUNCTION f() RETURNS text AS $_$\nSELECT '$$;\nCOMMIT;\n'::text\n$_$ LANGUAGE sql;\n"
       "CREATE OR REPLACE FUNCTION a() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\nSELECT CASE WHEN true THEN 1 END;\n"
       "END;\n\n" +
           end,
       ""},
      // Quotes, names, comments and a data block.
      {"SELECT 'x;\nCOMMIT;\n', E'\\';\nCOMMIT;\n', \"a;\nCOMMIT;\n\", 'it''s;\nEND;\n';\n"
       "/* a /* nested */\nCOMMIT;\n*/ SELECT 1;\n-- COMMIT;\n"
       "COPY public.t (a) FROM stdin;\nCOMMIT;\nBEGIN;\n\\.x\n\\.\nCOMMIT;\n" +
           end,
       "SELECT 'x;\nCOMMIT;\n', E'\\';\nCOMMIT;\n', \"a;\nCOMMIT;\n\", 'it''s;\nEND;\n';\n"
       "/* a /* nested */\nCOMMIT;\n*/ SELECT 1;\n-- COMMIT;\n"
       "COPY public.t (a) FROM stdin;\nCOMMIT;\nBEGIN;\n\\.x\n\\.\n\n" +
           end,
       "COMMIT;\nBEGIN;\n\\.x\n\\.\n"},
      // E'...' goes on after a newline as it began (with its escapes), not after a space.
      {"SELECT E'a' -- c\n  '\\';\nCOMMIT;\n';\nSELECT E'a' 'b\\';\nCOMMIT;\n" + end,
       "SELECT E'a' -- c\n  '\\';\nCOMMIT;\n';\nSELECT E'a' 'b\\';\n\n" + end, ""},
      // Backslashes escape while standard_conforming_strings is off, from the next line on.
      {"SET standard_conforming_strings = off;\nSELECT 'a\\';\nCOMMIT;\n';\n"
       "SET SESSION \"standard_conforming_strings\" TO 'on';\nSELECT 'b\\';\nCOMMIT;\n" +
           end,
       "SET standard_conforming_strings = off;\nSELECT 'a\\';\nCOMMIT;\n';\n"
       "SET SESSION \"standard_conforming_strings\" TO 'on';\nSELECT 'b\\';\n\n" +
           end,
       ""},
      // A parameter, a name holding "$" and a number's trailing word are no dollar quotes (a
      // number is no name); B'...' ends at its quote.
      {"PREPARE q AS SELECT $1, a$b$ FROM t;\nCOMMIT;\nSELECT B'1''\\';\nCOMMIT;\n"
       "SELECT 1a$b$, 1$c$;COMMIT;$c$;\nCOMMIT;\n" +
           end,
       "PREPARE q AS SELECT $1, a$b$ FROM t;\n\nSELECT B'1''\\';\n\nSELECT 1a$b$, 1$c$;COMMIT;$c$;\n\n" + end, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    for (const size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{64}, c.text.size()}) {
      const Reading r = ReadDump(c.text, size);
      EXPECT_EQ(r.fault, "") << "buffers of " << size;
      EXPECT_EQ(r.out, c.out) << "buffers of " << size;
      EXPECT_EQ(r.data, c.data) << "buffers of " << size;
    }
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      const Reading r = ReadDump(c.text, 0, cut);
      EXPECT_EQ(r.fault, "") << "cut at " << cut;
      EXPECT_EQ(r.out, c.out) << "cut at " << cut;
    }
  }
}

// A dump is whole only when pg_dump's closing comment comes last and nothing is left open,
// and refused with a statement or psql command that would end or leave the restore's one
// transaction, however it is cut into buffers.
TEST(PlainDumpReaderTest, RefusesWhatWouldLeaveTheTransactionAndWhatIsNotWhole) {
  const std::string copy = "COPY public.geo_samples (id, borehole_name, note) FROM stdin;\n";
  const std::string rows = "1\tС-1\tпроба\n2\t\\N\t-- PostgreSQL database dump complete\n";
  const std::string head = "SET a;\n\n" + copy + rows + "\\.\n\nCREATE INDEX i ON public.geo_samples (id);\n";
  std::string crlf;
  for (char c : head + kDumpComplete) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // pg_dump's TOC comments: the tables and sequences it creates and their data.
  const auto toc = [](const std::string& name, const std::string& type) {
    return "--\n-- " + std::string(type == "TABLE DATA" ? "Data for " : "") + "Name: " + name + "; Type: " + type +
           "; Schema: public; Owner: lode\n--\n\n";
  };
  const std::string schema = toc("a", "TABLE") + "CREATE TABLE public.a (x int);\n" + toc("b", "TABLE") +
                             "CREATE TABLE public.b (x int);\n" + toc("p", "TABLE") +
                             "CREATE TABLE public.p (x int) PARTITION BY RANGE (x);\n" + toc("s", "SEQUENCE") +
                             "CREATE SEQUENCE public.s;\n";
  const std::string dataA = toc("a", "TABLE DATA") + "COPY public.a (x) FROM stdin;\n1\n\\.\n\n";
  const std::string dataB = toc("b", "TABLE DATA") + "INSERT INTO public.b VALUES (1);\n";
  const std::string valueS = toc("s", "SEQUENCE SET") + "SELECT pg_catalog.setval('public.s', 1, false);\n";
  const std::string body = "CREATE FUNCTION f() RETURNS int AS $$\n" + toc("z", "TABLE") + "SELECT 1$$ LANGUAGE sql;\n";
  struct Case {
    std::string text, fault;
  };
  const std::vector<Case> cases = {
      {head + kDumpComplete, ""},
      {head + kDumpComplete + "\\unrestrict abcDEF123\n\n", ""},
      {crlf, ""},
      {std::string(9000, '-') + "\n" + head + kDumpComplete, ""},
      {"", kNoDumpComplete},
      {head, kNoDumpComplete},
      // Cut inside a data row, right after a block's end, inside the definitions.
      {"SET a;\n\n" + copy + "1\tС-1\tпро", kOpenCopy},
      {"SET a;\n\n" + copy + rows + "\\.\n", kNoDumpComplete},
      {head.substr(0, head.size() - 10), kNoDumpComplete},
      // The closing comment as data of a block left open, or not at a line's start, or
      // followed by a statement; an indented COPY is one too.
      {"SET a;\n\n" + copy + rows + kDumpComplete, kOpenCopy},
      {"SET a;\n\n" + copy + "\\.x\n" + kDumpComplete, kOpenCopy},
      {"SET a;\n\n" + copy + " \\.\n" + kDumpComplete, kOpenCopy},
      {"SET a;\n  " + copy + "1\n" + kDumpComplete, kOpenCopy},
      {"SET a;\n--x-- PostgreSQL database dump complete\n--\n", kNoDumpComplete},
      {head + kDumpComplete + "SELECT 1;\n", kNoDumpComplete},
      {head + kDumpComplete + "\\unrestrict abc\nSELECT 1;\n", kNoDumpComplete},
      {"SET a;\nCOPY public.t (a) TO stdout;\n" + kDumpComplete, ""},
      // The closing comment inside a statement, a quote, a body, a comment, parentheses.
      {"SELECT 1\n" + kDumpComplete, kUnfinished},
      {"SELECT '\n" + kDumpComplete, kUnfinished},
      {"CREATE FUNCTION f() AS $$\n" + kDumpComplete, kUnfinished},
      {"SELECT 1; /*\n" + kDumpComplete, kUnfinished},
      {"SELECT (1;\n" + kDumpComplete, kUnfinished},
      {"CREATE FUNCTION a() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1;\n" + kDumpComplete, kUnfinished},
      // The dump's own transaction left open.
      {"BEGIN;\nSELECT pg_catalog.lo_open('16398', 131072);\n" + kDumpComplete,
       "неполный: транзакция дампа, начатая BEGIN, не завершена COMMIT"},
      // Every table created has its data once the dump carries data; a schema-only dump, a
      // partitioned table and a TOC line in a body need none.
      {schema + kDumpComplete, ""},
      {schema + dataA + dataB + valueS + kDumpComplete, ""},
      {body + dataA + kDumpComplete, ""},
      {schema + dataA + kDumpComplete,
       "неполный: нет данных таблицы public.b (pg_dump пишет их для каждой таблицы, и для пустой)"},
      {schema + dataA + dataB + kDumpComplete, "неполный: нет значения последовательности public.s"},
      {toc("16398", "BLOB") + "SELECT pg_catalog.lo_create('16398');\n" + dataA + kDumpComplete,
       "неполный: нет данных больших объектов"},
      // What would end the restore's transaction or go on outside it.
      {"SELECT 1;\nROLLBACK;\n" + kDumpComplete, NotRun("ROLLBACK")},
      {"abort;\n" + kDumpComplete, NotRun("ABORT")},
      {"ROLLBACK TO SAVEPOINT a;\n" + kDumpComplete, NotRun("ROLLBACK")},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE;\n" + kDumpComplete, NotRun("BEGIN ISOLATION LEVEL SERIALIZABLE")},
      {"COMMIT PREPARED 'x';\n" + kDumpComplete, NotRun("COMMIT PREPARED 'x'")},
      {"COMMIT AND CHAIN;\n" + kDumpComplete, NotRun("COMMIT AND CHAIN")},
      {"PREPARE TRANSACTION 'x';\n" + kDumpComplete, NotRun("PREPARE TRANSACTION")},
      {"START;\n" + kDumpComplete, NotRun("START")},
      {"\\connect other\n" + kDumpComplete,
       "не принят: команду psql «\\connect» восстановление одной транзакцией не выполняет"},
      {"SELECT 1 \\gexec\n" + kDumpComplete,
       "не принят: команду psql «\\gexec» восстановление одной транзакцией не выполняет"},
      {"SELECT 1\\; COMMIT;\n" + kDumpComplete,
       "не принят: команду psql «\\;» восстановление одной транзакцией не выполняет"},
      {"\\unrestrict abc \\\\ \\! ls\n" + kDumpComplete,
       "не принят: команду psql «\\unrestrict» восстановление одной транзакцией не выполняет"},
      {"SELECT 1 \\restrict abc\n" + kDumpComplete,
       "не принят: команду psql «\\restrict» восстановление одной транзакцией не выполняет"},
      {"COPY public.t (a) FROM stdin; SELECT 1;\n1\n\\.\n" + kDumpComplete,
       "не принят: за командой «COPY … FROM stdin» в той же строке идёт ещё текст"},
      {"SET standard_conforming_strings = maybe;\n" + kDumpComplete,
       "не принят: значение standard_conforming_strings в команде «SET STANDARD_CONFORMING_STRINGS = MAYBE» не "
       "распознано"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    for (const size_t size : {size_t{1}, size_t{2}, size_t{7}, size_t{15}, size_t{16}, size_t{17}, c.text.size() + 1})
      EXPECT_EQ(ReadDump(c.text, size).fault, c.fault) << "buffers of " << size;
    for (size_t cut = 0; cut <= c.text.size() && c.text.size() < 600; ++cut)
      EXPECT_EQ(ReadDump(c.text, 0, cut).fault, c.fault) << "cut at " << cut;
  }
}

// The file's end alone tells only the closing comment; the rest needs the whole read.
TEST_F(FakeToolTest, TheEndOfADumpFileTellsItsClosingComment) {
  struct Case {
    std::string text, fault;
  };
  const Case cases[] = {
      {"SELECT 1;\n" + kDumpComplete, ""},
      {"SELECT 1;\n" + kDumpComplete + "\\unrestrict abc\n", ""},
      {std::string(9000, 'x') + "\n" + kDumpComplete, ""},
      {"SET a;\nCOPY public.t (a) FROM stdin;\n1\n" + kDumpComplete, ""},  // an open block: the read tells
      {"SELECT 1;\n", kNoDumpComplete},
      {"", kNoDumpComplete},
      {kDumpComplete + "SELECT 1;\n", kNoDumpComplete},
  };
  for (const Case& c : cases) {
    Write(work_ / "dump.sql", c.text);
    EXPECT_EQ(vkadmin::PlainDumpTailFault((work_ / "dump.sql").string()), c.fault) << c.text.substr(0, 40);
  }
  EXPECT_EQ(vkadmin::PlainDumpTailFault((work_ / "none.sql").string()),
            "неполный: не читается: No such file or directory");
}

// A script cut short never ends the tool's input: the tool is killed while it still reads,
// as psql must be before it commits at the end of its input.
TEST_F(FakeToolTest, AScriptCutShortKillsTheToolBeforeItsInputEnds) {
  const std::string whole = "SET a;\nCOPY public.t (a) FROM stdin;\n1\n\\.\n" + kDumpComplete;
  const std::string open = "SET a;\nCOPY public.t (a) FROM stdin;\n1\n" + kDumpComplete;
  fs::create_directories(work_ / "folder");
  struct Case {
    std::string script;  // "" for a folder: opened, its read fails
    bool wholeDump;
    std::string fault;
  };
  const Case cases[] = {
      {whole, true, ""},
      {open, false, ""},
      {open, true, kOpenCopy},
      {"SET a;\n", true, kNoDumpComplete},
      {"SET a;\nROLLBACK;\n" + kDumpComplete, true, NotRun("ROLLBACK")},
      {"", false, "неполный: его не удалось дочитать: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + "|" + c.fault);
    fs::remove(record_ / "stdin");
    vkadmin::ToolCall call;
    call.tool = LODE_FAKE_TOOL;
    if (c.script.empty()) {
      call.stdinScript = (work_ / "folder").string();
    } else {
      Write(work_ / "dump.sql", c.script);
      call.stdinScript = (work_ / "dump.sql").string();
    }
    call.stdinWholeDump = c.wholeDump;
    const vkadmin::ToolOutcome out = vkadmin::RunTool(call, nullptr, "");
    EXPECT_EQ(out.inputFault, c.fault);
    EXPECT_EQ(out.ok, c.fault.empty());
    if (c.fault.empty()) {
      EXPECT_EQ(out.status, 0);
      EXPECT_EQ(Read(record_ / "stdin"), c.script);
    } else {
      EXPECT_EQ(out.status, 128 + SIGKILL);  // killed while still reading, its record unwritten
    }
  }
}

TEST_F(FakeToolTest, ALongScriptIsStreamedWhole) {
  // The line to rewrite straddles the 64 KiB read buffer.
  std::string script(64 * 1024 - 10, 'x');
  script += "\nCREATE SCHEMA public;\n";
  script += std::string(200000, 'y');
  Write(work_ / "dump.sql", script);
  const auto r = RestoreDump(false);
  EXPECT_TRUE(r.DoneSuccess) << r.EMessage;
  std::string expected(64 * 1024 - 10, 'x');
  expected += "\nCREATE SCHEMA IF NOT EXISTS public;\n" + std::string(200000, 'y');
  EXPECT_EQ(Feed(), Fed(expected, false));
}

// A dump reaches the tool without its own BEGIN and COMMIT, its schema line rewritten but not
// a data row that reads the same.
TEST_F(FakeToolTest, ADumpReachesTheToolWithoutItsOwnTransactionAndWithItsRowsAsTheyAre) {
  Write(work_ / "dump.sql",
        "CREATE SCHEMA public;\nBEGIN;\nCOPY public.t (a) FROM stdin;\nCREATE SCHEMA public;\n\\.\n"
        "COMMIT;\n" +
            kDumpComplete);
  const auto r = RestoreDump(true);
  EXPECT_TRUE(r.DoneSuccess) << r.EMessage;
  EXPECT_EQ(Feed(), Fed("CREATE SCHEMA IF NOT EXISTS public;\n\nCOPY public.t (a) FROM stdin;\n"
                        "CREATE SCHEMA public;\n\\.\n\n" +
                            kDumpComplete,
                        true));
}

// A dump whose end is not pg_dump's is refused before psql starts: the tool never runs. The
// file is larger than every buffer between the feeder and the tool (the socket's is at most
// 2 MiB), so a tool started at all records its arguments before the feed could reach the end
// and find the dump cut.
TEST_F(FakeToolTest, ADumpCutShortIsRefusedBeforeTheToolStarts) {
  std::string rows;
  for (int i = 0; rows.size() < 8 * 1024 * 1024; ++i) rows += std::to_string(i) + "\tкерн " + std::to_string(i) + "\n";
  const std::string head = "SET a;\nCOPY public.t (a, b) FROM stdin;\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"inside a data row", head + rows.substr(0, rows.size() - 3)},
      {"after a data block's end", head + rows + "\\.\n"},
      {"after a statement", head + rows + "\\.\n\nCREATE INDEX i ON public.t (a);\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(work_ / "dump.sql", c.text);
    const auto r = RestoreDump(true);
    EXPECT_FALSE(r.DoneSuccess);
    EXPECT_EQ(r.EMessage,
              "Файл дампа " + (work_ / "dump.sql").string() + " " + kNoDumpComplete + ". База данных не изменена.");
    EXPECT_FALSE(fs::exists(record_ / "argv"));
  }
}

TEST_F(FakeToolTest, RefusalsBeforeAnyToolRuns) {
  vkadmin::TRestoreParams params;
  params.RestoreUtilityFileName = "/nonexistent/psql";
  params.PGDumpFileName = (work_ / "dump.sql").string();
  auto r = vkadmin::TVKPGUtilsExecute::RunRestoreBatch(Entry("pw"), params, (work_ / "base").string());
  EXPECT_FALSE(r.DoneSuccess);
  EXPECT_EQ(r.EMessage, "psql: not found: /nonexistent/psql\nБаза данных не изменена.");

  params.RestoreUtilityFileName = LODE_FAKE_TOOL;
  params.WithRoles = true;
  r = vkadmin::TVKPGUtilsExecute::RunRestoreBatch(Entry("pw"), params, (work_ / "base").string());
  EXPECT_EQ(r.EMessage, "Не указано имя файла скрипта создания ролей!");

  vkadmin::TConnectParams socket = Entry("pw");
  socket.serverName = "/var/run/postgresql";
  r = vkadmin::TVKPGUtilsExecute::CreateDBDump(socket, lode::ExecutableDir(), (work_ / "d.sql").string());
  EXPECT_EQ(r.EMessage, "invalid server address \"/var/run/postgresql\"");
  EXPECT_FALSE(fs::exists(record_ / "argv"));
}

// Without a folder or setting of their own the tools are the newest PostgreSQL version's
// binaries themselves, not the wrapper on PATH that picks a version on every start.
TEST_F(FakeToolTest, ToolsComeFromTheNewestVersionedFolder) {
  const fs::path versions = root_ / "versions";
  const auto tool = [&](const std::string& version, const std::string& name, bool executable = true) {
    Write(versions / version / "bin" / name, "#!/bin/sh\n");
    if (executable) fs::permissions(versions / version / "bin" / name, fs::perms::owner_all);
  };
  tool("9.6", "psql");
  tool("10", "psql");
  tool("10", "pg_restore");
  tool("9.6", "pg_restore");
  tool("15", "pg_dump");
  tool("15", "psql");
  tool("16", "psql", false);
  tool("17beta1", "psql");
  tool("99999", "psql");
  fs::create_directories(versions / "18");
  struct Case {
    std::string name, version;
  };
  const Case cases[] = {{"psql", "15"}, {"pg_dump", "15"}, {"pg_restore", "10"}, {"pg_dumpall", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(vkadmin::VersionedTool(versions.string(), c.name),
              c.version.empty() ? "" : (versions / c.version / "bin" / c.name).string())
        << c.name;
  EXPECT_EQ(vkadmin::VersionedTool((root_ / "none").string(), "psql"), "");

  // This machine's: the setting first, then the versioned folder, never the wrapper.
  const std::string versioned = vkadmin::VersionedTool(vkadmin::kPgVersionsRoot, "psql");
  ASSERT_FALSE(versioned.empty());
  EXPECT_EQ(vkadmin::FindTool("psql", "", "PsqlPath"), LODE_FAKE_TOOL);
  ASSERT_TRUE(vkadmin::WriteSetting("Tools", "PsqlPath", ""));
  EXPECT_EQ(vkadmin::FindTool("psql", "", "PsqlPath"), versioned);
  EXPECT_EQ(vkadmin::FindTool("pg_dump", "", "None"), vkadmin::VersionedTool(vkadmin::kPgVersionsRoot, "pg_dump"));
  // The program folder before all.
  tool("beside", "psql");
  EXPECT_EQ(vkadmin::FindTool("psql", (versions / "beside" / "bin").string(), "PsqlPath"),
            (versions / "beside" / "bin" / "psql").string());
}

// A caller's mark lines on standard error stay out of the log and of the failure's text,
// which holds what came after the last mark.
TEST_F(FakeToolTest, MarkLinesLeaveTheLogAndStartTheTailAnew) {
  setenv("FAKE_TOOL_STATUS", "3", 1);
  vkadmin::ToolCall call;
  call.tool = LODE_FAKE_TOOL;
  std::vector<std::string> seen;
  for (const bool marking : {true, false}) {
    SCOPED_TRACE(marking);
    seen.clear();
    call.onErrorLine = [&](std::string_view line) {
      seen.emplace_back(line);
      return marking && line == "fake error one";
    };
    const fs::path log = work_ / (marking ? "marked.log" : "plain.log");
    const vkadmin::ToolOutcome out = vkadmin::RunTool(call, nullptr, log.string());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.status, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"fake error one", "fake error two"}));
    EXPECT_EQ(out.errorTail, marking ? "fake error two" : "fake error one\nfake error two");
    EXPECT_EQ(Read(log).find("fake error one") == std::string::npos, marking) << Read(log);
    EXPECT_NE(Read(log).find("fake error two\n"), std::string::npos);
  }
}

// A failure's error line is found in the server's words and the tool's own, in English and in
// Russian (the server's lc_messages, the program's locale), behind notices and warnings.
TEST_F(FakeToolTest, TheErrorLineIsFoundInEitherLanguage) {
  setenv("FAKE_TOOL_STATUS", "3", 1);
  const struct {
    std::string says, error;
  } cases[] = {
      {"psql:<stdin>:5: NOTICE:  drop cascades to table keepme",
       "psql:<stdin>:9: ERROR:  syntax error at or near \"x\""},
      {"psql:<stdin>:5: ЗАМЕЧАНИЕ:  удаление распространяется на объект keepme",
       "psql:<stdin>:9: ОШИБКА:  ошибка синтаксиса (примерное положение: \"x\")"},
      {"psql:<stdin>:5: ПРЕДУПРЕЖДЕНИЕ:  нет прав", "psql:<stdin>:9: ВАЖНО:  завершение подключения"},
      {"psql:<stdin>:5: WARNING:  no privileges", "psql:<stdin>:9: PANIC:  could not write"},
      {"", "psql: ошибка: подключиться к серверу \"127.0.0.1\", порту 5432 не удалось"},
      {"", "pg_dump: error: connection to server at \"127.0.0.1\", port 5432 failed"},
  };
  vkadmin::ToolCall call;
  call.tool = LODE_FAKE_TOOL;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    setenv("FAKE_TOOL_SAYS", ((c.says.empty() ? "" : c.says + "\n") + c.error).c_str(), 1);
    const vkadmin::ToolOutcome out = vkadmin::RunTool(call, nullptr, "");
    EXPECT_EQ(out.errorLine, c.error + "\nfake error one\nfake error two");
  }
}

TEST_F(FakeToolTest, ADumpKeepsTheArgumentsAndIsPrivate) {
  const std::string password = "dump secret";
  const fs::path dump = work_ / "out.sql";
  Write(dump, "old");
  fs::permissions(dump, fs::perms::all);
  std::string message;
  const int code =
      vkadmin::RunCreateDump(Entry(password, "geo"), dump.string(), lode::ExecutableDir(), nullptr, message);
  EXPECT_EQ(code, 0) << message;
  EXPECT_EQ(message, "Создание файла дампа " + dump.string() + " завершено. ");
  const std::vector<std::string> expected{"-U",          "adm",      "-w",           "--host=127.0.0.1",
                                          "--port=5432", "-d",       "dbname='geo'", "--lock-wait-timeout=60000",
                                          "--format=p",  "--schema", "public",       "--file"};
  std::vector<std::string> argv = Lines(Read(record_ / "argv"));
  ASSERT_EQ(argv.size(), expected.size() + 1);
  // pg_dump writes a private file beside the target, which takes the target's place.
  const fs::path written = argv.back();
  argv.pop_back();
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(written.parent_path(), dump.parent_path());
  EXPECT_EQ(written.filename().string().rfind(".vkadmin-dump-", 0), 0u) << written;
  EXPECT_FALSE(fs::exists(written));
  EXPECT_EQ(Mode(dump), 0600u);
  EXPECT_EQ(Read(dump), "");
  ExpectNoPassword(password, {});

  setenv("FAKE_TOOL_STATUS", "1", 1);
  std::vector<std::string> mainLog;
  EXPECT_EQ(vkadmin::RunCreateDump(
                Entry(password, "geo"), dump.string(), lode::ExecutableDir(),
                [&](const std::string& line) { mainLog.push_back(line); }, message),
            1);
  EXPECT_EQ(message,
            "На этапе создания дампа БД возникла ошибка: pg_dump (exit status 1): fake error one\nfake error two");
  EXPECT_EQ(mainLog, (std::vector<std::string>{"Создание файла дампа БД 127.0.0.1:5432/geo [0]", message}));
  // The failed dump's file is gone; the earlier one stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);
  EXPECT_EQ(Read(dump), "");
}

// A test archive with the given entries (name, text), stored or deflated.
void MakeArchive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries, bool deflate) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, text] : entries) {
    zip_source_t* source = zip_source_buffer(z, text.data(), text.size(), 0);
    const zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

TEST_F(FakeToolTest, TheRestoreOfTheRealArchiveLogsBesideTheDump) {
  const fs::path dump = work_ / "in.sql";
  Write(dump, "SELECT 1;\n" + kDumpComplete);
  std::string message;
  EXPECT_EQ(vkadmin::RunRestoreDump(Entry("pw", "geo"), dump.string(), lode::ExecutableDir() + "Resource.vkz",
                                    lode::ExecutableDir(), nullptr, message),
            1);
  // The fake psql "restored"; the check afterwards finds no server on the fake port.
  EXPECT_EQ(message.rfind("На этапе проверки соединения после восстановления возникла ошибка: Ошибка подключения к "
                          "серверу 127.0.0.1: ",
                          0),
            0u)
      << message;
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(work_))
    if (e.path().filename().string().rfind("ExampleDBCreate_127.0.0.1_5432_geo_", 0) == 0) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].extension(), ".log");
  EXPECT_EQ(Mode(logs[0]), 0600u);
  // The transaction is the feed's, the clean-up and the roles script in it.
  const auto argv = Lines(Read(record_ / "argv"));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--single-transaction"), argv.end());
  const std::string fed = Feed();
  EXPECT_EQ(fed.rfind("BEGIN;\nDROP SCHEMA public CASCADE;\n", 0), 0u) << fed;
  EXPECT_NE(fed.find("/sqlPG/create_roles.sql'\n"), std::string::npos) << fed;
  EXPECT_TRUE(fed.ends_with("\nSELECT 1;\n" + kDumpComplete + "\n\\warn <mark>\nCOMMIT;\n")) << fed;

  // A dump without pg_dump's end is refused before psql starts.
  fs::remove(record_ / "argv");
  Write(dump, "SELECT 1;\n");
  EXPECT_EQ(vkadmin::RunRestoreDump(Entry("pw", "geo"), dump.string(), lode::ExecutableDir() + "Resource.vkz",
                                    lode::ExecutableDir(), nullptr, message),
            1);
  EXPECT_EQ(message, "На этапе восстановления возникла ошибка: Файл дампа " + dump.string() + " " + kNoDumpComplete +
                         ". База данных не изменена.");
  EXPECT_FALSE(fs::exists(record_ / "argv"));
}

TEST_F(FakeToolTest, TheExampleImportAndItsExtractionFailures) {
  const std::vector<std::pair<std::string, std::string>> all{{"sqlPG/Example.SQL", "INSERT 1;\n"},
                                                             {"sqlPG/extensions.sql", "pg_trgm\n"},
                                                             {"sqlPG/create_roles.sql", "-- roles\n"}};
  struct Case {
    std::vector<std::string> missing;
    std::string message;
  };
  const Case cases[] = {
      {{}, ""},
      {{"sqlPG/Example.SQL"}, "Ошибка распаковки файла данных БД Примеров"},
      {{"sqlPG/Example.SQL", "sqlPG/extensions.sql"}, "Ошибка распаковки файла расширений БД Примеров"},
      {{"sqlPG/create_roles.sql"}, "Ошибка распаковки файла создания ролей БД"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove(record_ / "argv");
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& e : all)
      if (std::find(c.missing.begin(), c.missing.end(), e.first) == c.missing.end()) entries.push_back(e);
    MakeArchive(work_ / "test.vkz", entries, /*deflate=*/c.missing.empty());
    const auto r = vkadmin::TVKPGUtilsExecute::CreateExampleDB(Entry("pw", "ex"), (work_ / "test.vkz").string(),
                                                               lode::ExecutableDir());
    EXPECT_EQ(r.DoneSuccess, c.message.empty());
    EXPECT_EQ(r.EMessage, c.message);
    if (!c.message.empty()) {
      EXPECT_FALSE(fs::exists(record_ / "argv"));  // nothing ran
      continue;
    }
    // One transaction, without the clean-up.
    const std::string fed = Feed();
    const size_t roles = fed.find("\\i '");
    ASSERT_NE(roles, std::string::npos) << fed;
    const std::string rolesFile = fed.substr(roles + 4, fed.find("'\n", roles) - roles - 4);
    EXPECT_EQ(fed, "BEGIN;\n\\i '" + rolesFile +
                       "'\nCREATE EXTENSION IF NOT EXISTS \"pg_trgm\";\nINSERT 1;\n\n\\warn <mark>\nCOMMIT;\n");
    // The extracted scripts are gone with the run's private folder.
    EXPECT_TRUE(rolesFile.ends_with("/sqlPG/create_roles.sql")) << rolesFile;
    EXPECT_FALSE(fs::exists(rolesFile));
    // The log lands in the Logs folder.
    const fs::path logs = root_ / "data/VKAdmin/Logs";
    ASSERT_TRUE(fs::is_directory(logs));
    ASSERT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::directory_iterator(logs)->path().filename().string().rfind("ExampleDBCreate_127.0.0.1_5432_ex_", 0),
              0u);
  }
}

// A start removes the run folders that no living run holds (a killed program's, an earlier
// version's with its pass file), and nothing else.
TEST_F(FakeToolTest, AStartRemovesTheRunFoldersNoRunHolds) {
  const fs::path temp = root_ / "tmp";
  fs::create_directories(temp);
  setenv("TMPDIR", temp.c_str(), 1);
  Write(temp / "vkadmin-run-Ab12Cd/pgpass", "127.0.0.1:5432:*:adm:secret\n");
  Write(temp / "vkadmin-run-Ab12Cd/sqlPG/create_roles.sql", "-- roles\n");
  Write(temp / "vkadmin-run-other/kept", "");
  Write(temp / "vkadmin-running/kept", "");
  // Only folders, and never through a link: a file of the name, and a link to a folder, stay.
  Write(temp / "vkadmin-run-File01", "");
  Write(root_ / "elsewhere/kept", "");
  fs::create_directory_symlink(root_ / "elsewhere", temp / "vkadmin-run-Link01");
  {
    const vkadmin::RunFolder living;
    ASSERT_TRUE(living.ok());
    EXPECT_EQ(fs::path(living.path()).parent_path(), temp);
    EXPECT_EQ(Mode(living.path()), 0700u);
    EXPECT_EQ(vkadmin::RemoveAbandonedRunFolders(), 1);
    EXPECT_TRUE(fs::is_directory(living.path()));
    EXPECT_FALSE(fs::exists(temp / "vkadmin-run-Ab12Cd"));
    EXPECT_TRUE(fs::exists(temp / "vkadmin-run-other/kept"));
    EXPECT_TRUE(fs::exists(temp / "vkadmin-running/kept"));
  }
  // Ended, it removed its own.
  EXPECT_EQ(vkadmin::RemoveAbandonedRunFolders(), 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(temp)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"vkadmin-run-File01", "vkadmin-run-Link01", "vkadmin-run-other",
                                            "vkadmin-running"}));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere/kept"));
  unsetenv("TMPDIR");
}

// A dump removes the temporary files in its folder that no run holds (a killed program's), and
// nothing else: no other name, no folder, no link, no file a living run holds locked. A FIFO of
// the name does not hold the dump up.
TEST_F(FakeToolTest, ADumpRemovesTheTemporaryFilesNoRunHolds) {
  const fs::path dump = work_ / "out.sql";
  Write(work_ / ".vkadmin-dump-Ab12Cd", "abandoned");
  Write(work_ / ".vkadmin-dump-Longer7", "");
  Write(work_ / ".vkadmin-dump-Dir001/kept", "");
  Write(root_ / "elsewhere", "kept");
  fs::create_symlink(root_ / "elsewhere", work_ / ".vkadmin-dump-Link01");
  ASSERT_EQ(mkfifo((work_ / ".vkadmin-dump-Fifo01").c_str(), 0600), 0);
  Write(work_ / ".vkadmin-dump-Held01", "");
  const int held = ::open((work_ / ".vkadmin-dump-Held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::string message;
  EXPECT_EQ(vkadmin::RunCreateDump(Entry("pw", "geo"), dump.string(), lode::ExecutableDir(), nullptr, message), 0)
      << message;
  ::close(held);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".vkadmin-dump-Dir001", ".vkadmin-dump-Fifo01", ".vkadmin-dump-Held01",
                                            ".vkadmin-dump-Link01", ".vkadmin-dump-Longer7", "out.sql"}));
  EXPECT_EQ(Read(root_ / "elsewhere"), "kept");
}

// A stop kills the tool wherever it is: before it has started, while its input is still open,
// or once all of it went. A stopped dump leaves no file and an earlier one as it was; a stopped
// restore says whether psql had its whole input, the only case in which it may have committed.
TEST_F(FakeToolTest, AStopKillsTheToolAndSaysWhatItLeft) {
  const fs::path dump = work_ / "out.sql";
  const fs::path script = work_ / "in.sql";
  const std::string small = "SELECT 1;\n" + kDumpComplete;
  const std::string large = LargeDump();
  const std::string stoppedRestore = "Восстановление из файла дампа " + script.string() + " прервано: ";
  struct Case {
    const char* what;
    bool dump;
    const char* hold;  // FAKE_TOOL_HOLD; "": stopped before the tool starts
    const std::string* input;
    std::string message;
    bool marks = true;  // the tool says its input's marks
  };
  const Case cases[] = {
      {"a dump", true, "before", &small, "Создание файла дампа " + dump.string() + " прервано, файл не записан."},
      {"a dump before pg_dump starts", true, "", &small,
       "Создание файла дампа " + dump.string() + " прервано, файл не записан."},
      {"a restore whose input is still open", false, "before", &large,
       stoppedRestore + "psql остановлен до конца файла, база данных не изменена."},
      {"a restore before psql starts", false, "", &large,
       stoppedRestore + "psql остановлен до конца файла, база данных не изменена."},
      {"a restore whose input has all gone", false, "after", &small,
       stoppedRestore + "psql остановлен, когда уже получил весь файл: база данных восстановлена из него целиком или "
                        "не изменена."},
      {"a restore with all of its input, before the mark before its COMMIT", false, "after", &small,
       stoppedRestore + "psql остановлен до COMMIT, база данных не изменена.", false},
  };
  Write(dump, "earlier");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(script, *c.input);
    fs::remove(record_ / "held");
    setenv("FAKE_TOOL_HOLD", c.hold, 1);
    setenv("FAKE_TOOL_MARKS", c.marks ? "yes" : "no", 1);
    vkadmin::TRunStop stop;
    if (!*c.hold) stop.Stop();
    std::vector<std::string> mainLog;
    std::string message;
    auto run = std::async(std::launch::async, [&] {
      const auto log = [&](const std::string& line) { mainLog.push_back(line); };
      return c.dump
                 ? vkadmin::RunCreateDump(Entry("pw", "geo"), dump.string(), lode::ExecutableDir(), log, message, &stop)
                 : vkadmin::RunRestoreDump(Entry("pw", "geo"), script.string(), lode::ExecutableDir() + "Resource.vkz",
                                           lode::ExecutableDir(), log, message, &stop);
    });
    if (*c.hold) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!fs::exists(record_ / "held") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(fs::exists(record_ / "held"));
      stop.Stop();
    }
    // The held tool waits a minute unless killed.
    ASSERT_TRUE(run.wait_for(std::chrono::seconds(20)) == std::future_status::ready) << "the tool still runs";
    EXPECT_EQ(run.get(), 1);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(mainLog.back(), message);
    EXPECT_EQ(Read(dump), "earlier");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work_)) left.push_back(e.path().filename().string());
    std::erase_if(left, [](const std::string& name) { return name.ends_with(".log"); });  // the restore's psql log
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"in.sql", "out.sql"})) << "a temporary file is left";
  }
  unsetenv("FAKE_TOOL_HOLD");
}

// A tool ended by a signal from elsewhere (the system, the administrator) is said to be so: the
// notices it wrote before are no reason, and the restore's last line says what the database holds.
TEST_F(FakeToolTest, AToolEndedByASignalIsSaidSoWithoutItsNotices) {
  const fs::path dump = work_ / "out.sql";
  const fs::path script = work_ / "in.sql";
  const std::string small = "SELECT 1;\n" + kDumpComplete;
  const std::string large = LargeDump();
  const std::string restoreFailed = "На этапе восстановления возникла ошибка: psql завершён сигналом ";
  struct Case {
    const char* what;
    bool dump;
    const char* hold;  // FAKE_TOOL_HOLD
    const std::string* input;
    int signal;
    std::string message;
  };
  const Case cases[] = {
      {"a restore whose input is still open, killed", false, "before", &large, SIGKILL,
       restoreFailed + "9 (SIGKILL)\nБаза данных не изменена."},
      {"a restore whose input is still open, terminated", false, "before", &large, SIGTERM,
       restoreFailed + "15 (SIGTERM)\nБаза данных не изменена."},
      {"a restore past the mark before its COMMIT, killed", false, "after", &small, SIGKILL,
       restoreFailed + "9 (SIGKILL)\nБаза данных восстановлена из файла целиком или не изменена."},
      {"a dump, terminated", true, "before", &small, SIGTERM,
       "На этапе создания дампа БД возникла ошибка: pg_dump завершён сигналом 15 (SIGTERM)"},
  };
  setenv("FAKE_TOOL_SAYS", "psql:<stdin>:5: NOTICE:  drop cascades to table keepme", 1);
  Write(dump, "earlier");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(script, *c.input);
    fs::remove(record_ / "held");
    setenv("FAKE_TOOL_HOLD", c.hold, 1);
    std::string message;
    auto run = std::async(std::launch::async, [&] {
      return c.dump
                 ? vkadmin::RunCreateDump(Entry("pw", "geo"), dump.string(), lode::ExecutableDir(), nullptr, message)
                 : vkadmin::RunRestoreDump(Entry("pw", "geo"), script.string(), lode::ExecutableDir() + "Resource.vkz",
                                           lode::ExecutableDir(), nullptr, message);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(record_ / "held") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const pid_t tool = fs::exists(record_ / "held") ? std::stoi(Read(record_ / "held")) : -1;
    ASSERT_GT(tool, 0) << "the tool never came to its hold";
    ASSERT_EQ(::kill(tool, c.signal), 0);
    // The held tool waits a minute unless the signal ends it.
    ASSERT_TRUE(run.wait_for(std::chrono::seconds(20)) == std::future_status::ready) << "the tool still runs";
    EXPECT_EQ(run.get(), 1);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(Read(dump), "earlier");
  }
  unsetenv("FAKE_TOOL_HOLD");
}

}  // namespace
