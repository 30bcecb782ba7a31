// The file import routes on the real engine: an uploaded CSV file previewed in the five
// layouts, imported into a borehole table in each on-error mode and read back from the
// database, refusals that leave the table as it was, and the foreign-key fix of a child table.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "engine_routes.h"
#include "lodegate/test/uploads.h"

namespace lodegate::test {
namespace {

class FileImportEngine : public EngineRouteTest {
 protected:
  std::string Uploaded(const std::string& content) {
    const Reply r = client->Send("POST", "/uploads/newfile", FilePart("data.csv", content) + Closing(), kMultipart);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["fid"].asString();
  }
  // An import of the file into the table, each listed column linked to the file column of
  // its own name.
  Reply Import(const std::string& fid, const std::string& tid, int onError, const std::vector<std::string>& columns) {
    Json::Value body(Json::objectValue);
    body["fid"] = fid;
    body["tid"] = tid;
    body["onerror"] = onError;
    body["delimiter"] = ";";
    for (const std::string& c : columns) {
      Json::Value link(Json::objectValue);
      link["receiver"] = c;
      link["source"] = c;
      body["columns"].append(link);
    }
    return Send("POST", "/file/import", body);
  }
  static std::string Holes(const std::string& tid) {
    return Scalar("SELECT string_agg(borehole_name || '/' || x || '/' || col_length, ' | ' ORDER BY id) FROM " +
                  DataTable(tid));
  }
};

// The engine's preview text in each layout, the same texts the fake engine gives.
TEST_F(FileImportEngine, PreviewsAreTheEnginesTexts) {
  StartServer();
  const std::string fid = Uploaded("x;y\n1;2\n3\n");
  const std::string byCol = R"({ "RowCount" : 2, "Data" : { "col1" : ["x", "1", "3"], "col2" : ["y", "2", "-"] } })";
  const struct {
    std::string layout, text;
  } cases[] = {
      {"bycol", byCol},
      {"byrow", R"({ "RowCount" : 3, "Data" : { "row1" : ["x", "y"], "row2" : ["1", "2"], "row3" : ["3", "-"] } })"},
      {"byobj",
       R"({ "RowCount" : 3, "Data" : { "0" : { "col0" : "x", "col1" : "y" }, "1" : { "col0" : "1", "col1" : "2" }, )"
       R"("2" : { "col0" : "3", "col1" : "-" } } })"},
      {"byarray", R"({ "RowCount" : 3, "Data" : [["x", "y"], ["1", "2"], ["3", "-"]] })"},
      {"byarrayobj", R"({ "RowCount" : 3, "Data" : [{ "col0" : "x", "col1" : "y" }, { "col0" : "1", "col1" : "2" }, )"
                     R"({ "col0" : "3", "col1" : "-" }] })"},
      {"pages", byCol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    const Reply r = Send("POST", "/file/" + fid + "/raw/" + c.layout, "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(Send("POST", "/file/" + fid + "/raw/byarray", R"({"delimiter": ","})").body,
            R"({ "RowCount" : 3, "Data" : [["x;y"], ["1;2"], ["3"]] })");
}

// An upload imported into a borehole table: the rows equal the file. A second import of a
// borehole that exists stops in mode 1 with nothing written, skips it in mode 3 and replaces
// it in mode 2; links the table lacks and a header linking nothing are refused, the table
// as it was.
TEST_F(FileImportEngine, AnUploadLandsInABoreholeTableInEachMode) {
  StartServer();
  const std::string pid = NewProject("File import borehole rows");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  const std::vector<std::string> columns = {"borehole_name", "x", "y", "z", "col_length"};

  const Reply first = Import(Uploaded("borehole_name;x;y;z;col_length\nB1;1;2;3;10\nB2;4;5;6;20\n"), holes, 1, columns);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.json["data"].asString(), "Всего обработано: 2\nДобавлено: 2\n\n") << first.body;
  EXPECT_EQ(Holes(holes), "B1/1/10 | B2/4/20");

  const std::string again = Uploaded("borehole_name;x;y;z;col_length\nB3;7;8;9;30\nB1;9;9;9;99\n");
  const Reply stop = Import(again, holes, 1, columns);
  EXPECT_EQ(stop.status, 422) << stop.body;
  EXPECT_EQ(stop.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  EXPECT_NE(stop.json["message"].asString().find("Добавлено: 0"), std::string::npos) << stop.body;
  EXPECT_EQ(Holes(holes), "B1/1/10 | B2/4/20");

  const Reply skip = Import(again, holes, 3, columns);
  ASSERT_EQ(skip.status, 200) << skip.body;
  EXPECT_NE(skip.json["data"].asString().find("Добавлено: 1, Пропущено: 1"), std::string::npos) << skip.body;
  EXPECT_EQ(Holes(holes), "B1/1/10 | B2/4/20 | B3/7/30");

  const Reply replace = Import(Uploaded("borehole_name;x;y;z;col_length\nB1;9;9;9;99\n"), holes, 2, columns);
  ASSERT_EQ(replace.status, 200) << replace.body;
  EXPECT_NE(replace.json["data"].asString().find("Заменено: 1"), std::string::npos) << replace.body;
  EXPECT_EQ(Holes(holes), "B1/9/99 | B2/4/20 | B3/7/30");

  const std::string before = Holes(holes);
  const Reply missing = Import(again, holes, 3, {"borehole_name", "no_such_column"});
  EXPECT_EQ(missing.status, 422) << missing.body;
  EXPECT_EQ(missing.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS") << missing.body;
  const Reply unlinked = Import(Uploaded("name;depth\nB7;1\n"), holes, 3, columns);
  EXPECT_EQ(unlinked.status, 422) << unlinked.body;
  EXPECT_EQ(unlinked.json["status"].asString(), "422 Kernel E_EMPTY_LIST") << unlinked.body;
  EXPECT_EQ(Holes(holes), before);
}

// A borehole name longer than an entry of the table's order index holds (1,400 Cyrillic
// letters, 700 emoji) fails its row: mode 1 answers 422 naming the line, the column and the
// bound with nothing written; modes 2 and 3 write the other rows and list it.
TEST_F(FileImportEngine, AnOrderValueTooLongForItsIndexFailsItsRowInEachMode) {
  StartServer();
  const std::string pid = NewProject("File import of long borehole names");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  const std::vector<std::string> columns = {"borehole_name", "x", "y", "z", "col_length"};
  std::string cyrillic, emoji;
  uint32_t seed = 7;
  for (int k = 0; k < 1400; ++k) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t c = 0x410 + (seed >> 16) % 64;  // no repeating pattern the database would compress
    cyrillic += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    if (k % 2) continue;
    const uint32_t e = 0x1F600 + (seed >> 16) % 80;
    emoji += {static_cast<char>(0xF0), static_cast<char>(0x9F), static_cast<char>(0x80 | ((e >> 6) & 0x3F)),
              static_cast<char>(0x80 | (e & 0x3F))};
  }
  ASSERT_EQ(emoji.size(), 2800u);
  const std::string fid = Uploaded("borehole_name;x;y;z;col_length\nB1;1;2;3;10\n" + cyrillic +
                                   ";4;5;6;20\nB3;7;8;9;30\n" + emoji + ";1;1;1;40\n");
  // The line's caption quotes its values, as for every failed row.
  const std::string bound =
      "): значение столбца «Имя скважины» длиной 2800 байт больше предела индекса порядка таблицы (2600 байт)";

  const Reply stop = Import(fid, holes, 1, columns);
  EXPECT_EQ(stop.status, 422) << stop.body;
  EXPECT_EQ(stop.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS");
  EXPECT_NE(stop.json["message"].asString().find("Строка 2(«Имя скважины» " + cyrillic + bound), std::string::npos)
      << stop.body;
  EXPECT_EQ(Holes(holes), "<null>");

  for (const int mode : {3, 2}) {
    SCOPED_TRACE(mode);
    Exec("DELETE FROM " + DataTable(holes));
    const Reply r = Import(fid, holes, mode, columns);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string data = r.json["data"].asString();
    EXPECT_NE(data.find("Добавлено: 2"), std::string::npos) << data;
    EXPECT_NE(data.find("Строка 2(«Имя скважины» " + cyrillic + bound), std::string::npos) << data;
    EXPECT_NE(data.find("Строка 4(«Имя скважины» " + emoji + bound), std::string::npos) << data;
    EXPECT_EQ(Holes(holes), "B1/1/10 | B3/7/30");
  }
}

// A survey file names its hole only: the hole column feeds both the borehole's name and the
// parent key, in either order of the links, so that every row finds its borehole, in mode 1
// as in mode 3.
TEST_F(FileImportEngine, OneHoleColumnLinksEverySurveyToItsBorehole) {
  StartServer();
  const std::string pid = NewProject("File import of surveys by hole name");
  const std::string holes = NewTable(pid, 20, "Collars");
  const std::string surveys = ChildOfKind(holes, 21);
  ASSERT_FALSE(surveys.empty());
  const Reply collars = Import(Uploaded("borehole_name;x;y;z;col_length\nDH-1;1;1;1;60\nDH-2;2;2;2;80\n"), holes, 1,
                               {"borehole_name", "x", "y", "z", "col_length"});
  ASSERT_EQ(collars.status, 200) << collars.body;
  const std::string fid = Uploaded("BHID;depth;azimuth;dip\nDH-1;0;90;60\nDH-1;60;92;58\nDH-2;0;0;90\nDH-2;90;0;90\n");
  const std::string byName = R"({"receiver": "borehole_name", "source": "BHID"})";
  const std::string byKey = R"({"receiver": "pid", "source": "BHID"})";
  const std::string rest = R"({"receiver": "depth", "source": "depth"}, {"receiver": "azimuth", "source": "azimuth"},
      {"receiver": "corner", "source": "dip"})";
  // Each survey with the name of the borehole its pid names.
  const std::string linked =
      "SELECT string_agg(s.borehole_name || '>' || coalesce(h.borehole_name, '-') || '@' || "
      "s.depth, ' | ' ORDER BY s.id) FROM " +
      DataTable(surveys) + " s LEFT JOIN " + DataTable(holes) + " h ON h.id = s.pid";
  const std::string stopping = "Всего обработано: 4\nДобавлено: 4\n\n";
  const std::string skipping = "Всего обработано: 4\nДобавлено: 4, Пропущено: 0\n\n";
  const struct {
    std::string what, links;
    int onError;
    std::string report;
  } cases[] = {
      {"name first, mode 1", byName + ", " + byKey, 1, stopping},
      {"key first, mode 1", byKey + ", " + byName, 1, stopping},
      {"name first, mode 3", byName + ", " + byKey, 3, skipping},
      {"key first, mode 3", byKey + ", " + byName, 3, skipping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM " + DataTable(surveys));
    Json::Value body = ParseJson(R"({"delimiter": ";", "columns": [)" + c.links + ", " + rest + "]}");
    body["fid"] = fid;
    body["tid"] = surveys;
    body["onerror"] = c.onError;
    const Reply r = Send("POST", "/file/import", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["data"].asString(), c.report) << r.body;
    EXPECT_EQ(Scalar(linked), "DH-1>DH-1@0 | DH-1>DH-1@60 | DH-2>DH-2@0 | DH-2>DH-2@90");
  }
}

// Hole names that read as numbers: linked from the hole column, the PID is the borehole
// of that name, not the row of that ID; a PID column of its own still gives IDs.
TEST_F(FileImportEngine, AHoleColumnLinkedToThePidNamesItsBoreholeEvenAsANumber) {
  StartServer();
  const std::string holes = NewTable(NewProject("File import of numbered holes"), 20, "Collars");
  const std::string surveys = ChildOfKind(holes, 21);
  // The borehole of ID 1 is named "2" and that of ID 2 "1".
  ASSERT_EQ(Import(Uploaded("borehole_name;x;y;z;col_length\n2;1;1;1;60\n1;2;2;2;80\n"), holes, 1,
                   {"borehole_name", "x", "y", "z", "col_length"})
                .status,
            200);
  ASSERT_EQ(Scalar("SELECT string_agg(id || '=' || borehole_name, ' ' ORDER BY id) FROM " + DataTable(holes)),
            "1=2 2=1");
  const std::string linked =
      "SELECT string_agg(s.borehole_name || '>' || coalesce(h.borehole_name, '-'), ' | ' "
      "ORDER BY s.id) FROM " +
      DataTable(surveys) + " s LEFT JOIN " + DataTable(holes) + " h ON h.id = s.pid";
  const struct {
    std::string what, pidSource, expected;
  } cases[] = {
      {"the PID from the hole column", "BHID", "1>1 | 2>2"},
      {"the PID from a column of IDs", "parent", "1>2 | 2>1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM " + DataTable(surveys));
    Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";", "columns": [
        {"receiver": "borehole_name", "source": "BHID"}, {"receiver": "depth", "source": "depth"}]})");
    Json::Value pid(Json::objectValue);
    pid["receiver"] = "pid";
    pid["source"] = c.pidSource;
    body["columns"].append(pid);
    body["fid"] = Uploaded("BHID;parent;depth\n1;1;0\n2;2;0\n");
    body["tid"] = surveys;
    const Reply r = Send("POST", "/file/import", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Scalar(linked), c.expected);
  }
}

// One file column linked to two ordinary columns, a system one and a user's: both filled.
TEST_F(FileImportEngine, OneFileColumnFillsTwoColumns) {
  StartServer();
  const std::string holes = NewTable(NewProject("File import of one column twice"), 20, "Collars");
  NewColumn(holes, R"({"newname": "Label", "colname": "label", "typedata": 3, "typecolumn": 101})");
  Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";", "columns": [
      {"receiver": "borehole_name", "source": "hole"}, {"receiver": "label", "source": "hole"},
      {"receiver": "x", "source": "east"}, {"receiver": "y", "source": "east"}, {"receiver": "z", "source": "elev"},
      {"receiver": "col_length", "source": "length"}]})");
  body["fid"] = Uploaded("hole;east;elev;length\nB1;1000;300;60\nB2;1050;305;80\n");
  body["tid"] = holes;
  const Reply r = Send("POST", "/file/import", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Scalar("SELECT string_agg(concat_ws('/', borehole_name, label, x, y, z, col_length), ' | ' ORDER BY id) "
                   "FROM " +
                   DataTable(holes)),
            "B1/B1/1000/1000/300/60 | B2/B2/1050/1050/305/80");
}

// A link to a column the table lacks is refused naming the column as the client wrote it
// and the table as the project names it: nothing of the data table.
TEST_F(FileImportEngine, AMissingReceiverIsNamedInTheClientsWords) {
  StartServer();
  const std::string holes = NewTable(NewProject("File import of a missing receiver"), 20, "Collars");
  const std::string fid = Uploaded("hole;east\nB1;1\n");
  const std::string physical = Scalar("SELECT lower(gt_table) FROM geotables WHERE gt_id = " + Literal(holes));
  for (const std::string receiver : {"No_Such_Column", "Колонка"}) {
    SCOPED_TRACE(receiver);
    Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";", "columns": [
        {"receiver": "borehole_name", "source": "hole"}, {"source": "east"}]})");
    body["columns"][1]["receiver"] = receiver;
    body["fid"] = fid;
    body["tid"] = holes;
    const Reply r = Send("POST", "/file/import", body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS") << r.body;
    EXPECT_EQ(r.json["message"].asString(), "In table \"Collars\" column \"" + receiver + "\" not found.") << r.body;
    std::string lower = r.body;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find(physical), std::string::npos) << r.body;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(holes)), "0");
}

// The engine's reading rules hold over HTTP: UTF-8 with a byte-order mark (whatever
// "encoding" says), UTF-16 little-endian and the ANSI code page give the same rows; a quoted
// cell keeps its line break and its doubled quotes; a quote left open at the end of the file
// is a failed row naming its line.
TEST_F(FileImportEngine, EncodingsAndQuotesGiveTheSameRows) {
  StartServer();
  const std::string pid = NewProject("File import encodings");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  const std::string utf8 = "borehole_name;x;col_length\nСкв-1;1;10\n\"Q \"\"a\"\"\nb\";2;20\n";
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : std::u16string(u"borehole_name;x;col_length\nСкв-1;1;10\n\"Q \"\"a\"\"\nb\";2;20\n"))
    utf16 += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  const std::string cp1251 = "borehole_name;x;col_length\n\xD1\xEA\xE2-1;1;10\n\"Q \"\"a\"\"\nb\";2;20\n";
  const struct {
    std::string what, content;
    int encoding;
  } cases[] = {
      {"UTF-8", utf8, 1},
      {"UTF-8 with a byte-order mark read as the code page", "\xEF\xBB\xBF" + utf8, 3},
      {"UTF-16", utf16, 2},
      {"the code page", cp1251, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM " + DataTable(holes));
    Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";", "columns": [
        {"receiver": "borehole_name", "source": "borehole_name"}, {"receiver": "x", "source": "x"},
        {"receiver": "col_length", "source": "col_length"}]})");
    body["fid"] = Uploaded(c.content);
    body["tid"] = holes;
    body["encoding"] = c.encoding;
    const Reply r = Send("POST", "/file/import", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Holes(holes), "Скв-1/1/10 | Q \"a\"\nb/2/20");
  }

  const Reply open = Import(Uploaded("borehole_name;x;col_length\nB8;1;1\n\"B9;2;2\n"), holes, 3,
                            {"borehole_name", "x", "col_length"});
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_NE(open.json["data"].asString().find("незакрытая кавычка (строка файла 3)"), std::string::npos) << open.body;
}

// Two logins import two files into two tables at once, again and again: each table holds
// exactly its own rows.
TEST_F(FileImportEngine, TwoLoginsImportAtOnce) {
  StartServer();
  const std::string pid = NewProject("File import two logins");
  const std::string tables[2] = {NewTable(pid, 20, "Holes A"), NewTable(pid, 20, "Holes B")};
  Client clients[2] = {*client, LoggedInClient()};
  std::string fids[2];
  for (int k = 0; k < 2; ++k) {
    std::string content = "borehole_name;x;col_length\n";
    for (int i = 0; i < 200; ++i)
      content += std::string(1, "AB"[k]) + std::to_string(i) + ";" + std::to_string(i) + ";1\n";
    fids[k] = Uploaded(content);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& tid : tables) Exec("DELETE FROM " + DataTable(tid));
    std::future<Reply> replies[2];
    for (int k = 0; k < 2; ++k)
      replies[k] = std::async(std::launch::async, [&, k] {
        Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";", "columns": [
            {"receiver": "borehole_name", "source": "borehole_name"}, {"receiver": "x", "source": "x"}]})");
        body["fid"] = fids[k];
        body["tid"] = tables[k];
        Json::StreamWriterBuilder writer;
        return clients[k].Send("POST", "/file/import", Json::writeString(writer, body));
      });
    for (int k = 0; k < 2; ++k) {
      const Reply r = replies[k].get();
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(Scalar("SELECT count(*) || '/' || count(*) FILTER (WHERE left(borehole_name, 1) = '" +
                       std::string(1, "AB"[k]) + "') || '/' || sum(x) FROM " + DataTable(tables[k])),
                "200/200/19900");
    }
  }
}

// An import of 2,000 rows leaves no transaction open: the statistics it takes reach every
// session, and another login's new column and import on the table answer at once. An
// import's ANALYZE left open would hold its lock until the session's next write: the
// column change would be refused as busy and the other import's ANALYZE would wait.
TEST_F(FileImportEngine, ALargeImportLeavesNoTransactionOpen) {
  StartServer();
  const std::string holes = NewTable(NewProject("File import statistics"), 20, "Boreholes");
  const std::string name = Scalar("SELECT lower(gt_table) FROM geotables WHERE gt_id = " + Literal(holes));
  const auto file = [](char prefix) {
    std::string content = "borehole_name;x;col_length\n";
    for (int i = 0; i < 2000; ++i) content += prefix + std::to_string(i) + ";" + std::to_string(i) + ";1\n";
    return content;
  };
  const std::vector<std::string> columns = {"borehole_name", "x", "col_length"};
  const Reply first = Import(Uploaded(file('A')), holes, 1, columns);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Scalar(kSessionsInATransaction), "0");
  EXPECT_NE(Scalar("SELECT count(*) FROM pg_stats WHERE schemaname = 'public' AND tablename = " + Literal(name)), "0");

  Client other = LoggedInClient();
  const Reply column = other.Send("POST", "/table/" + holes + "/newcolumn",
                                  R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  EXPECT_EQ(column.status, 201) << column.body;
  Json::Value body(Json::objectValue);
  const Reply upload = other.Send("POST", "/uploads/newfile", FilePart("data.csv", file('B')) + Closing(), kMultipart);
  ASSERT_EQ(upload.status, 200) << upload.body;
  body["fid"] = upload.json["fid"].asString();
  body["tid"] = holes;
  body["onerror"] = 1;
  body["delimiter"] = ";";
  for (const std::string& c : columns) {
    Json::Value link(Json::objectValue);
    link["receiver"] = c;
    link["source"] = c;
    body["columns"].append(link);
  }
  std::future<Reply> second =
      std::async(std::launch::async, [&] { return other.Send("POST", "/file/import", WriteJson(body)); });
  // Far more than an import of 2,000 rows takes under the sanitizer; behind an ANALYZE the
  // first session left in an open transaction it would wait until that session wrote again.
  if (second.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "another login's import waits on the first one's session";
    SuperExec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND " +
              std::string("state LIKE 'idle in transaction%'"));
  }
  const Reply imported = second.get();
  EXPECT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(holes)), "4000");
  EXPECT_EQ(Scalar(kSessionsInATransaction), "0");
}

// A replace import lists as replaced only the rows it wrote and counts the rows that stood
// as they were; a report of over a million characters comes whole, as the engine wrote it,
// sent as it is converted.
TEST_F(FileImportEngine, AReplaceImportListsTheRowsItWrote) {
  StartServer();
  const std::string holes = NewTable(NewProject("File import replace"), 20, "Boreholes");
  const std::vector<std::string> columns = {"borehole_name", "x", "col_length"};
  constexpr int kRows = 15000;
  // Rows from changedFrom on get the length, the others the one stored before.
  const auto file = [](int changedFrom, int length, int stored) {
    std::string content = "borehole_name;x;col_length\n";
    for (int i = 0; i < kRows; ++i)
      content += "B" + std::to_string(i) + ";" + std::to_string(i) + ";" +
                 std::to_string(i < changedFrom ? stored : length) + "\n";
    return content;
  };
  ASSERT_EQ(Import(Uploaded(file(kRows, 1, 1)), holes, 1, columns).status, 200);
  const struct {
    const char* what;
    int changedFrom, length, stored;
    std::string counts;
    int listed;
    std::string unchanged;
    bool streamed;  // over a million characters
  } cases[] = {
      {"nothing changes", kRows, 1, 1, "Добавлено: 0, Заменено: 0, Не импортировано: 0", 0,
       "Не изменено (значения совпали с хранимыми): 15000\n", false},
      {"every row changes", 0, 2, 1, "Добавлено: 0, Заменено: 15000, Не импортировано: 0", kRows, "", true},
      {"the last 10 rows change", kRows - 10, 3, 2, "Добавлено: 0, Заменено: 10, Не импортировано: 0", 10,
       "Не изменено (значения совпали с хранимыми): 14990\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Import(Uploaded(file(c.changedFrom, c.length, c.stored)), holes, 2, columns);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.header("Transfer-Encoding"), c.streamed ? "chunked" : "");
    EXPECT_EQ(r.json["message"].asString(), "Duplicate data");
    const std::string data = r.json["data"].asString();
    EXPECT_EQ(data.substr(0, data.find("\n\n")), "Всего обработано: 15000\n" + c.counts);
    int listed = 0;
    for (size_t at = 0; (at = data.find("\nСтрока ", at)) != std::string::npos; ++at) ++listed;
    EXPECT_EQ(listed, c.listed);
    if (c.listed > 0) {
      const std::string last = "Строка 15000 ('Имя скважины'='B14999'): дублирующиеся данные в столбцах 'Имя скважины'";
      EXPECT_NE(data.find("\n" + last + "\n"), std::string::npos);
    }
    EXPECT_EQ(data.substr(data.rfind("\n\n") + 2), c.unchanged);
    EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(holes) + " WHERE col_length = " + std::to_string(c.length)),
              std::to_string(c.changedFrom == kRows ? kRows : kRows - c.changedFrom));
  }
}

// The fix links the sample rows to the boreholes of their names; a top-level table has no
// owner table to link to.
TEST_F(FileImportEngine, AForeignKeyFixLinksSamplesToTheirBoreholes) {
  StartServer();
  const std::string pid = NewProject("File import foreign keys");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  const std::string samples = ChildOfKind(holes, 22);
  ASSERT_FALSE(samples.empty());
  Exec("INSERT INTO " + DataTable(holes) + " (borehole_name) VALUES ('B1'), ('B2')");
  Exec("INSERT INTO " + DataTable(samples) + " (borehole_name, col_from) VALUES ('B2', 0), ('B1', 1), ('B2', 2)");
  const std::string body =
      R"({"tid": ")" + samples + R"(", "primarycolname": "borehole_name", "foreigncolname": "borehole_name"})";
  const Reply fixed = Send("PUT", "/file/import", body);
  EXPECT_EQ(fixed.status, 204) << fixed.body;
  EXPECT_EQ(Scalar("SELECT string_agg(s.col_from || '>' || h.borehole_name, ',' ORDER BY s.col_from) FROM " +
                   DataTable(samples) + " s JOIN " + DataTable(holes) + " h ON h.id = s.pid"),
            "0>B2,1>B1,2>B2");

  const Reply top = Send("PUT", "/file/import",
                         R"({"tid": ")" + holes + R"(", "primarycolname": "borehole_name", "foreigncolname": "x"})");
  EXPECT_EQ(top.status, 405) << top.body;
  EXPECT_EQ(top.json["status"].asString(), "405 Kernel");
}

// Samples imported through the route without their PIDs are linked by the fix to the
// boreholes of their names; a sample whose borehole does not exist stays unlinked.
TEST_F(FileImportEngine, ImportedSamplesAreLinkedByTheFix) {
  StartServer();
  const std::string pid = NewProject("File import of samples");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  const std::string samples = ChildOfKind(holes, 22);
  ASSERT_FALSE(samples.empty());
  const Reply boreholes = Import(Uploaded("borehole_name;x;y;z;col_length\nB1;1;1;1;10\nB2;2;2;2;20\n"), holes, 1,
                                 {"borehole_name", "x", "y", "z", "col_length"});
  ASSERT_EQ(boreholes.status, 200) << boreholes.body;
  const Reply imported = Import(Uploaded("borehole_name;sample_number;col_from;col_before\n"
                                         "B2;N1;0;1\nB1;N2;1;2\nB2;N3;2;3\nB9;N4;3;4\n"),
                                samples, 1, {"borehole_name", "sample_number", "col_from", "col_before"});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json["message"].asString(), "Ok, Incorrect data");
  EXPECT_EQ(imported.json["data"].asString(),
            "Всего обработано: 4\nДобавлено: 4\n\nСтрок без родительской записи (PID не задан): 4. Свяжите их с "
            "владельцем исправлением внешнего ключа: PUT \"/file/import\"\n");
  const std::string pids =
      "SELECT string_agg(s.sample_number || '>' || coalesce(h.borehole_name, '-'), ',' "
      "ORDER BY s.col_from) FROM " +
      DataTable(samples) + " s LEFT JOIN " + DataTable(holes) + " h ON h.id = s.pid";
  EXPECT_EQ(Scalar(pids), "N1>-,N2>-,N3>-,N4>-");

  const Reply fixed =
      Send("PUT", "/file/import",
           R"({"tid": ")" + samples + R"(", "primarycolname": "borehole_name", "foreigncolname": "borehole_name"})");
  EXPECT_EQ(fixed.status, 204) << fixed.body;
  EXPECT_EQ(Scalar(pids), "N1>B2,N2>B1,N3>B2,N4>-");
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(samples) + " WHERE pid IS NULL"), "1");
}

// A client's bad file: a bad record is a failed row (the import stops with 422 in mode 1),
// a header or link that cannot be read is 422 naming why, numbers that are none are
// listed with the reply still 200, and a failure in the database answers 500 without the
// database's text.
TEST_F(FileImportEngine, BadFilesAreAnsweredWithoutLosingTheImport) {
  using namespace std::string_literals;
  StartServer();
  const std::string pid = NewProject("File import of bad files");
  const std::string holes = NewTable(pid, 20, "Boreholes");
  const std::vector<std::string> columns = {"borehole_name", "x", "y", "z", "col_length"};
  const std::string head = "borehole_name;x;y;z;col_length\n";

  const std::string bad = Uploaded(head + "B1;1;1;1;10\n" + "B\0 2;2;2;2;20\n"s + "B3;3;3;3;30;9\n");
  const Reply stop = Import(bad, holes, 1, columns);
  EXPECT_EQ(stop.status, 422) << stop.body;
  EXPECT_EQ(stop.json["status"].asString(), "422 Kernel E_SEQUENCE_OPERATIONS") << stop.body;
  EXPECT_NE(stop.json["message"].asString().find("Строка 2(«Имя скважины» B"), std::string::npos) << stop.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(holes)), "0");
  const Reply skip = Import(bad, holes, 3, columns);
  ASSERT_EQ(skip.status, 200) << skip.body;
  EXPECT_NE(skip.json["data"].asString().find("недопустимый символ NUL в значении столбца «Имя скважины»"),
            std::string::npos)
      << skip.body;
  EXPECT_NE(skip.json["data"].asString().find("Строка 3: в записи больше ячеек, чем в заголовке (строка файла 4)"),
            std::string::npos)
      << skip.body;
  EXPECT_EQ(Holes(holes), "B1/1/10");

  const Reply twice = Import(Uploaded("borehole_name;x;BOREHOLE_NAME\nB4;4;b\n"), holes, 3, {"borehole_name", "x"});
  EXPECT_EQ(twice.status, 200) << twice.body;  // the exact name wins
  const Reply ambiguous = Import(Uploaded("Borehole_Name;x;BOREHOLE_NAME\nB4;4;b\n"), holes, 3, {"borehole_name", "x"});
  EXPECT_EQ(ambiguous.status, 422) << ambiguous.body;
  EXPECT_EQ(ambiguous.json["status"].asString(), "422 Kernel S_FALSE") << ambiguous.body;
  EXPECT_NE(ambiguous.json["message"].asString().find("Строка файла 1: столбец «borehole_name» встречается"),
            std::string::npos)
      << ambiguous.body;
  const Reply tiny = Import(Uploaded("x\n1"), holes, 3, {"x"});
  EXPECT_EQ(tiny.status, 422) << tiny.body;
  EXPECT_EQ(tiny.json["status"].asString(), "422 Kernel S_FALSE") << tiny.body;

  // Numbers that are none in a grade column: stored as NULL, listed, the reply 200. (In a
  // required column, X or Z here, such a row fails as any row without a required value.)
  NewColumn(holes, R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})");
  const Reply assays = Import(Uploaded("borehole_name;x;y;z;col_length;au\nB5;5;5;5;50;BDL\nB7;7;7;7;70;12,5\n"), holes,
                              1, {"borehole_name", "x", "y", "z", "col_length", "au"});
  ASSERT_EQ(assays.status, 200) << assays.body;
  EXPECT_EQ(assays.json["message"].asString(), "Ok, Incorrect data") << assays.body;
  EXPECT_NE(assays.json["data"].asString().find(
                "—Не числа, записано NULL:\nСтрока 1, столбец «Au»: «BDL»\nСтрока 2, столбец «Au»: «12,5»\n"),
            std::string::npos)
      << assays.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM " + DataTable(holes) + " WHERE borehole_name IN ('B5', 'B7') AND au IS NULL"),
            "2");

  // A PID linked to an empty source: the column cannot be loaded.
  const std::string samples = ChildOfKind(holes, 22);
  Json::Value body = ParseJson(R"({"onerror": 1, "delimiter": ";", "columns": [
      {"receiver": "pid", "source": ""}, {"receiver": "borehole_name", "source": "borehole_name"},
      {"receiver": "col_from", "source": "col_from"}, {"receiver": "col_before", "source": "col_before"}]})");
  body["fid"] = Uploaded("borehole_name;col_from;col_before\nB1;0;1\n");
  body["tid"] = samples;
  const Reply unlinked = Send("POST", "/file/import", body);
  EXPECT_EQ(unlinked.status, 422) << unlinked.body;
  EXPECT_EQ(unlinked.json["status"].asString(), "422 Kernel S_FALSE") << unlinked.body;
  EXPECT_NE(unlinked.json["message"].asString().find("Невозможно загрузить данные для столбца pid"), std::string::npos)
      << unlinked.body;

  // The database refuses a row: the reply names neither the table nor the database's text.
  SuperExec(
      "CREATE FUNCTION refuse_b6() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.borehole_name = 'B6' "
      "THEN RAISE EXCEPTION 'row refused here'; END IF; RETURN NEW; END$$;"
      "CREATE TRIGGER refuse_b6 BEFORE INSERT ON " +
      DataTable(holes) + " FOR EACH ROW EXECUTE FUNCTION refuse_b6()");
  const std::string before = Holes(holes);
  const Reply refused = Import(Uploaded(head + "B6;6;6;6;60\n"), holes, 3, columns);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.json["message"].asString(), "The import failed in the database; nothing was written");
  EXPECT_EQ(refused.body.find("refused here"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find(DataTable(holes)), std::string::npos) << refused.body;
  EXPECT_EQ(Holes(holes), before);
}

}  // namespace
}  // namespace lodegate::test
