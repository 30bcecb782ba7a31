// The export route on the real engine: the file the engine writes for every kind of value
// in each encoding, a row filter, list values by code and by name, a column the table
// lacks, a reference-book column, a copy kept among the uploads and read back, and exports
// and checks of two logins at once, and an export being downloaded when the server stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_routes.h"
#include "lodegate/test/files.h"

namespace lodegate::test {
namespace {

namespace fs = std::filesystem;

class ExportEngine : public EngineRouteTest {
 protected:
  // A table of every value type with a list column, under a project of its own.
  void MakeTable() {
    StartServer();
    pid = NewProject("Export route " + std::to_string(::getpid()) + " " +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The engine exports only under a project with its coordinate parameters.
    EXPECT_EQ(
        Send("PUT", "/project/" + pid, R"({"xgeo": 1000, "ygeo": 2000, "xmin": 0, "ymin": 0, "azimuth": 0})").status,
        204);
    tid = NewTable(pid, 11, "Values");
    NewColumn(tid, R"({"newname": "Count", "colname": "cnt", "typedata": 0, "typecolumn": 101})");
    NewColumn(tid, R"({"newname": "Depth", "colname": "depth", "typedata": 1, "typecolumn": 101})");
    NewColumn(tid, R"({"newname": "Flag", "colname": "flag", "typedata": 2, "typecolumn": 101})");
    NewColumn(tid, R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})");
    NewColumn(tid, R"({"newname": "Taken", "colname": "taken", "typedata": 4, "typecolumn": 101})");
    const std::string rock =
        NewColumn(tid, R"({"newname": "Rock", "colname": "rock", "typedata": 0, "typecolumn": 120})");
    EXPECT_EQ(Send("POST", "/table/" + tid + "/column/" + rock + "/multiitem",
                   R"({"items": [{"num": 1, "name": "Гранит", "cod": "G"}, {"num": 2, "name": "Basalt", "cod": "B"}]})")
                  .status,
              201);
    Exec("INSERT INTO " + DataTable(tid) +
         " (cnt, depth, flag, note, taken, rock) VALUES"
         " (7, 2.5, true, 'say \"hi\"; then' || chr(10) || 'leave', '2024-03-05 10:20:30', 1),"
         " (-3, 1e20, false, 'Кварц', '2024-03-06', 2),"
         " (NULL, NULL, false, NULL, '2024-01-01', NULL)");
  }
  std::string pid, tid;
};

// Text in another encoding, through iconv.
std::string Encoded(const std::string& utf8, const char* encoding) {
  iconv_t cd = ::iconv_open(encoding, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no " + std::string(encoding) + ">";
  std::string in = utf8, out(utf8.size() * 4 + 4, '\0');
  char* i = in.data();
  char* o = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  const size_t done = ::iconv(cd, &i, &inLeft, &o, &outLeft);
  ::iconv_close(cd);
  if (done == static_cast<size_t>(-1)) return "<not convertible>";
  out.resize(out.size() - outLeft);
  return out;
}

// Every value type, NULLs, texts with quotes, the delimiter, a line break and Cyrillic
// letters, list values by code and by name: the file as exact bytes in each encoding.
TEST_F(ExportEngine, TheFileHoldsEveryValueAsTheEngineWritesIt) {
  MakeTable();
  const std::string path = "/table/" + tid + "/export";
  const std::string columns =
      R"("columns": [{"source": "id"}, {"source": "cnt"}, {"source": "depth"}, {"source": "flag"},
                     {"source": "note"}, {"source": "taken"}, {"source": "rock", "code": true}])";
  const std::string utf8 =
      "\"id\";\"cnt\";\"depth\";\"flag\";\"note\";\"taken\";\"rock\"\r\n"
      "1;7;2.5;1;\"say \"\"hi\"\"; then\nleave\";05.03.2024 10:20:30;\"1\"\r\n"
      "2;-3;1E20;0;\"Кварц\";06.03.2024;\"2\"\r\n"
      "3;;;0;;01.01.2024;\"\"\r\n";
  struct Case {
    int encoding;
    std::string type, bytes;
  };
  const Case cases[] = {
      {1, "text/csv; charset=utf-8", utf8},
      {2, "text/csv; charset=utf-16le", "\xFF\xFE" + Encoded(utf8, "UTF-16LE")},
      {3, "text/csv; charset=windows-1251", Encoded(utf8, "CP1251")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    const Reply r =
        Send("POST", path, "{" + columns + R"(, "name": "all", "encoding": )" + std::to_string(c.encoding) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.bytes);
  }

  // Names of list items, another delimiter, separator and quotes, and a row filter.
  const Reply names = Send("POST", path, R"({"columns": [{"source": "depth"}, {"source": "rock", "code": false},
      {"source": "note"}], "name": "names", "delimiter": ",", "decsep": ",", "quotation": "« »",
      "filter": {"name": "cnt", "operator": ">", "value": 0}})");
  EXPECT_EQ(names.status, 200) << names.body;
  EXPECT_EQ(names.body, "«depth»,«rock»,«note»\r\n2,5,«Гранит»,«say \"hi\"; then\nleave»\r\n");

  // A column the table lacks: the engine's refusal, nothing sent or kept.
  const Reply lacking =
      Send("POST", path, R"({"columns": [{"source": "depth"}, {"source": "nope"}], "name": "x", "addToFiles": true})");
  EXPECT_EQ(lacking.status, 422) << lacking.body;
  EXPECT_EQ(lacking.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(lacking.json["message"].asString(),
            "TGeoTableEditor.Export: column does not exist: nope. E_SEQUENCE_OPERATIONS");
  EXPECT_EQ(lacking.header("fid"), "");
  EXPECT_EQ(Send("GET", "/uploads").json["files"].size(), 0u);
}

// A kept copy is an upload of the very bytes sent; the engine's reader finds its columns.
TEST_F(ExportEngine, AKeptCopyIsTheSentFile) {
  MakeTable();
  const Reply kept =
      Send("POST", "/table/" + tid + "/export",
           R"({"columns": [{"source": "note"}, {"source": "cnt"}], "name": "kept", "addToFiles": true})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body, "\"note\";\"cnt\"\r\n\"say \"\"hi\"\"; then\nleave\";7\r\n\"Кварц\";-3\r\n;\r\n");
  const std::string fid = kept.header("fid");
  EXPECT_EQ(ReadFile(dir() / "uploads" / (fid + ".csv")), kept.body);
  const Reply file = Send("GET", "/file/" + fid + "?delimiter=;");
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.json["filename"].asString(), "kept.csv");
  EXPECT_EQ(file.json["size"].asUInt64(), kept.body.size());
  EXPECT_EQ(WriteJson(file.json["columns"]), R"(["note","cnt"])");
}

// The table's rows through the data route, without the row ids.
std::vector<std::string> RowsWithoutIds(EngineRouteTest& test, const std::string& table) {
  const Reply r = test.Send("GET", "/table/" + table + "/data/byarrayobj?perpage=100");
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> texts;
  for (Json::Value row : r.json["Data"]) {
    row.removeMember("id");
    texts.push_back(WriteJson(row));
  }
  return texts;
}

// The stored values of a table of MakeTable's columns, NULLs spelled out, in row order.
std::string StoredValues(const std::string& dataTable) {
  return EngineRouteTest::Scalar(
      "SELECT string_agg(concat_ws('|', coalesce(cnt::text, '<null>'), coalesce(depth::text, '<null>'), flag, "
      "coalesce(note, '<null>'), taken, coalesce(rock::text, '<null>')), E'\\n' ORDER BY id) FROM " +
      dataTable);
}

class ExportRoundTrip : public ExportEngine {
 protected:
  // An empty table of MakeTable's columns and list items.
  std::string Twin() {
    const std::string twin = NewTable(pid, 11, "Twin");
    NewColumn(twin, R"({"newname": "Count", "colname": "cnt", "typedata": 0, "typecolumn": 101})");
    NewColumn(twin, R"({"newname": "Depth", "colname": "depth", "typedata": 1, "typecolumn": 101})");
    NewColumn(twin, R"({"newname": "Flag", "colname": "flag", "typedata": 2, "typecolumn": 101})");
    NewColumn(twin, R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})");
    NewColumn(twin, R"({"newname": "Taken", "colname": "taken", "typedata": 4, "typecolumn": 101})");
    const std::string rock =
        NewColumn(twin, R"({"newname": "Rock", "colname": "rock", "typedata": 0, "typecolumn": 120})");
    EXPECT_EQ(Send("POST", "/table/" + twin + "/column/" + rock + "/multiitem",
                   R"({"items": [{"num": 1, "name": "Гранит", "cod": "G"}, {"num": 2, "name": "Basalt", "cod": "B"}]})")
                  .status,
              201);
    return twin;
  }
  // Every column exported with "addToFiles", the kept upload (its fid) imported into twin
  // with each column linked to its namesake: the import's reply.
  Reply ExportAndImport(const std::string& twin) {
    Json::Value exportBody = ParseJson(R"({"name": "round trip", "addToFiles": true})");
    Json::Value importBody = ParseJson(R"({"onerror": 1, "delimiter": ";"})");
    for (const char* name : {"cnt", "depth", "flag", "note", "taken", "rock"}) {
      Json::Value out(Json::objectValue), link(Json::objectValue);
      out["source"] = link["source"] = link["receiver"] = name;
      if (std::string(name) == "rock") out["code"] = link["code"] = true;
      exportBody["columns"].append(out);
      importBody["columns"].append(link);
    }
    const Reply kept = Send("POST", "/table/" + tid + "/export", exportBody);
    EXPECT_EQ(kept.status, 200) << kept.body;
    EXPECT_FALSE(kept.header("fid").empty());
    importBody["fid"] = kept.header("fid");
    importBody["tid"] = twin;
    return Send("POST", "/file/import", importBody);
  }
};

// An export kept among the uploads and imported into an empty twin table gives back every
// value: numbers, Booleans, dates, list codes, NULL numbers, an empty text, Cyrillic letters,
// quotes, the delimiter and line breaks.
TEST_F(ExportRoundTrip, AKeptExportImportsBackIntoATwin) {
  MakeTable();
  // A CSV file cannot tell a NULL text from an empty one (both are an empty cell), so the
  // table holds an empty text there.
  Exec("UPDATE " + DataTable(tid) + " SET note = '' WHERE note IS NULL");
  Exec("INSERT INTO " + DataTable(tid) +
       " (cnt, depth, flag, note, taken, rock) VALUES (0, -0.125, true, '\"' || chr(13) || chr(10) || '\"\"', "
       "'2024-12-31 23:59:59', 2), (1, 3, false, 'a;b «c» ''d''', '2024-02-29', 1)");
  const std::string twin = Twin();
  const Reply imported = ExportAndImport(twin);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json["data"].asString(), "Всего обработано: 5\nДобавлено: 5\n\n") << imported.body;

  const std::vector<std::string> original = RowsWithoutIds(*this, tid);
  EXPECT_EQ(original.size(), 5u);
  EXPECT_EQ(RowsWithoutIds(*this, twin), original);
  EXPECT_EQ(StoredValues(DataTable(twin)), StoredValues(DataTable(tid)));
}

// "isLocal" "True" writes the coordinates in the project's local grid.
TEST_F(ExportEngine, LocalCoordinatesOnRequest) {
  MakeTable();
  const std::string holes = NewTable(pid, 20, "Holes");
  Exec("INSERT INTO " + DataTable(holes) + " (borehole_name, x, y, z, col_length) VALUES ('B1', 1500, 2600, 3, 10)");
  const std::string path = "/table/" + holes + "/export";
  const std::string body =
      R"({"columns": [{"source": "borehole_name"}, {"source": "x"}, {"source": "y"}, {"source": "z"}], "name": "h"})";
  const std::string header = "\"borehole_name\";\"x\";\"y\";\"z\"\r\n";
  EXPECT_EQ(Send("POST", path, body).body, header + "\"B1\";1500;2600;3\r\n");
  EXPECT_EQ(Send("POST", path + "?isLocal=TRUE", body).body, header + "\"B1\";1500;2600;3\r\n");
  EXPECT_EQ(Send("POST", path + "?isLocal=True", body).body, header + "\"B1\";600;500;3\r\n");
}

// Two logins export their own tables under one name at once: each reply holds its own rows.
TEST_F(ExportEngine, ExportsOfTwoLoginsAtOnce) {
  MakeTable();
  const std::string other = NewTable(pid, 11, "Other");
  NewColumn(other, R"({"newname": "Note", "colname": "note", "typedata": 3, "typecolumn": 101})");
  Exec("INSERT INTO " + DataTable(other) + " (note) VALUES ('other one'), ('other two')");
  const std::string secondLogin = LoggedInClient().authorization;
  const std::string body = R"({"columns": [{"source": "note"}], "name": "same"})";
  const std::string mine = "\"note\"\r\n\"say \"\"hi\"\"; then\nleave\"\r\n\"Кварц\"\r\n\r\n";
  const std::string theirs = "\"note\"\r\n\"other one\"\r\n\"other two\"\r\n";
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [&] {
      return NewClientOf(client->authorization).Send("POST", "/table/" + tid + "/export", body).body == mine;
    }));
    runs.push_back(std::async(std::launch::async, [&] {
      return NewClientOf(secondLogin).Send("POST", "/table/" + other + "/export", body).body == theirs;
    }));
  }
  for (auto& run : runs) EXPECT_TRUE(run.get());
}

// Two logins check and export one borehole table at once, each login with a check and an
// export in flight: every reply is the one its own request gets alone.
TEST_F(ExportEngine, ChecksAndExportsOfTwoLoginsOnOneTableAtOnce) {
  MakeTable();
  const std::string holes = NewTable(pid, 20, "Holes");
  const std::string samples = ChildOfKind(holes, 22);
  ASSERT_FALSE(samples.empty());
  Exec("INSERT INTO " + DataTable(holes) +
       " (borehole_name, x, y, z, col_length) VALUES ('B1', 1, 2, 3, 10), ('B2', 4, 5, 6, 20), ('B3', 7, 8, 9, 30)");
  // B1 has no sample (check 1), B2 a sample ending above its start (check 4).
  Exec("INSERT INTO " + DataTable(samples) +
       " (pid, borehole_name, sample_number, col_from, col_before) SELECT id, borehole_name, 'S' || id,"
       " CASE borehole_name WHEN 'B2' THEN 3 ELSE 0 END, CASE borehole_name WHEN 'B2' THEN 1 ELSE 2 END FROM " +
       DataTable(holes) + " WHERE borehole_name <> 'B1'");
  const std::string secondLogin = LoggedInClient().authorization;
  struct Request {
    std::string session, path, body;
  };
  const Request requests[] = {
      {client->authorization, "/table/" + holes + "/check", R"({"cod": 1})"},
      {client->authorization, "/table/" + holes + "/export",
       R"({"columns": [{"source": "borehole_name"}, {"source": "x"}], "name": "same"})"},
      {secondLogin, "/table/" + holes + "/check", R"({"cod": 4})"},
      {secondLogin, "/table/" + holes + "/export",
       R"({"columns": [{"source": "borehole_name"}, {"source": "col_length"}], "name": "same", "delimiter": ","})"},
  };
  // Each request alone.
  std::vector<std::string> alone;
  for (const Request& r : requests) {
    const Reply reply = NewClientOf(r.session).Send("POST", r.path, r.body);
    EXPECT_EQ(reply.status, 200) << r.body << " " << reply.body;
    alone.push_back(reply.body);
  }
  ASSERT_EQ(alone.size(), 4u);
  EXPECT_NE(alone[0].find("\"B1\""), std::string::npos) << alone[0];
  EXPECT_EQ(alone[0].find("\"B2\""), std::string::npos) << alone[0];
  EXPECT_NE(alone[2].find("\"B2\""), std::string::npos) << alone[2];
  EXPECT_EQ(alone[2].find("\"B1\""), std::string::npos) << alone[2];
  EXPECT_EQ(alone[1], "\"borehole_name\";\"x\"\r\n\"B1\";1\r\n\"B2\";4\r\n\"B3\";7\r\n");
  EXPECT_EQ(alone[3], "\"borehole_name\",\"col_length\"\r\n\"B1\",10\r\n\"B2\",20\r\n\"B3\",30\r\n");

  // All four at once, six times over.
  std::vector<std::future<std::string>> runs;
  for (int round = 0; round < 6; ++round)
    for (const Request& r : requests)
      runs.push_back(std::async(std::launch::async, [&, r] {
        const Reply reply = NewClientOf(r.session).Send("POST", r.path, r.body);
        return std::to_string(reply.status) + " " + reply.body;
      }));
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get(), "200 " + alone[i % 4]) << requests[i % 4].body;
}

// A reference-book column is written as the book row's code ("code" true or absent) or its
// name ("code" false); NULL and an ID the book lacks are empty texts, quoted.
TEST_F(ExportEngine, BookValuesByCodeAndByName) {
  MakeTable();
  const std::string book = NewTable(pid, 13, "Rocks");
  Exec("INSERT INTO " + DataTable(book) + " (name, code) VALUES ('Гранит', 'G'), ('Basalt \"dark\"', 'B;1')");
  NewColumn(tid, R"({"newname": "Kind", "colname": "kind", "typedata": 0, "typecolumn": 123, "associated": ")" + book +
                     "\"}");
  const std::string bookRow = "(SELECT id FROM " + DataTable(book) + " WHERE code = ";
  Exec("UPDATE " + DataTable(tid) + " SET kind = CASE cnt WHEN 7 THEN " + bookRow + "'G') WHEN -3 THEN " + bookRow +
       "'B;1') END");
  Exec("INSERT INTO " + DataTable(tid) + " (cnt, flag, kind) VALUES (5, false, 999999)");
  const std::string path = "/table/" + tid + "/export";
  struct Case {
    std::string column, file;
  };
  const std::string header = "\"cnt\";\"kind\"\r\n";
  const Case cases[] = {
      {R"({"source": "kind", "code": true})", header + "7;\"G\"\r\n-3;\"B;1\"\r\n;\"\"\r\n5;\"\"\r\n"},
      {R"({"source": "kind"})", header + "7;\"G\"\r\n-3;\"B;1\"\r\n;\"\"\r\n5;\"\"\r\n"},
      {R"({"source": "kind", "code": false})",
       header + "7;\"Гранит\"\r\n-3;\"Basalt \"\"dark\"\"\"\r\n;\"\"\r\n5;\"\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const Reply r = Send("POST", path, R"({"columns": [{"source": "cnt"}, )" + c.column + R"(], "name": "book"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.file);
  }
}

// A stop (SIGTERM) of a server process while a large export is being downloaded: a client
// that reads on at an ordinary pace (here 2 MiB a second, the server asking at least 1 MiB)
// gets every byte of it under its 200, and the process ends once it has.
TEST_F(ExportEngine, AStopWritesOutAnExportBeingDownloaded) {
  MakeTable();
  Exec("INSERT INTO " + DataTable(tid) +
       " (cnt, note) SELECT g, repeat('x', 120) || g FROM generate_series(1, 80000) g");
  const std::string path = "/table/" + tid + "/export";
  const std::string request =
      R"({"columns": [{"source": "id"}, {"source": "cnt"}, {"source": "note"}], "name": "big"})";
  const Reply whole = Send("POST", path, request);
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  ASSERT_GT(whole.body.size(), 10u << 20);

  const std::filesystem::path folder = dir() / "stopping";
  ServerProcess other(folder, RealEnginePath(), TestConfig(folder));
  Client login = other.NewClient();
  login.authorization = NewSessionId();
  ASSERT_EQ(login.Login(GoodCredentials()).status, 200) << other.Output();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // A small window (set before the connect): most of the export is still to be sent when the
  // stop begins, not held in the buffers between.
  const int window = 64 << 10;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(other.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string sent = "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + login.authorization +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(request.size()) +
                           "\r\n\r\n" + request;
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));

  constexpr double kRate = 2 << 20;  // bytes a second
  std::string reply;
  std::size_t headEnd = std::string::npos;
  std::future<std::optional<int>> stopped;
  std::chrono::steady_clock::time_point start, stopping;
  char buffer[16 << 10];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = reply.find("\r\n\r\n");
      start = std::chrono::steady_clock::now();
      continue;
    }
    const std::size_t body = reply.size() - headEnd - 4;
    if (!stopped.valid() && body >= (1u << 20)) {
      stopping = std::chrono::steady_clock::now();
      stopped = std::async(std::launch::async, [&] { return other.Terminate(std::chrono::seconds(60)); });
    }
    if (body >= whole.body.size()) break;  // the connection stays open while the process ends
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(body / kRate)));
  }
  ::close(fd);
  ASSERT_TRUE(stopped.valid()) << "the download never began: " << reply.substr(0, 200);
  const std::optional<int> status = stopped.get();
  const std::chrono::duration<double> stop = std::chrono::steady_clock::now() - stopping;
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(whole.body.size()) + "\r\n"), std::string::npos)
      << reply.substr(0, headEnd);
  EXPECT_EQ(reply.size() - headEnd - 4, whole.body.size());
  EXPECT_TRUE(reply.compare(headEnd + 4, std::string::npos, whole.body) == 0) << "the body arrived changed";
  EXPECT_TRUE(status) << "still running 60 s after SIGTERM\n" << other.Output();
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << other.Output();
  }
  std::printf(
      "[ figures ] an export of %.1f MiB read at 2 MiB/s through a stop: the process ended %.1f s after SIGTERM\n",
      static_cast<double>(whole.body.size()) / (1 << 20), stop.count());
}

}  // namespace
}  // namespace lodegate::test
