// The export route over loopback HTTP against the fake engine: the body's settings and
// each refusal in the filters' order, the file sent back in its encoding, copies kept among
// the uploads, the export area's lifetime pass and start-up checks, and overlapping exports.
#include <gtest/gtest.h>
#include <json/json.h>
#include <lode/regex.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "Components/Tables/ExportFilter.h"
#include "Components/Util/Util.h"
#include "lodegate/test/files.h"
#include "lodegate/test/routes.h"

using namespace lodegate::test;
namespace fs = std::filesystem;

namespace {

const std::string kHoles = "D4D4D4D4-0000-4000-8000-000000000004";
const std::string kOther = "B8B8B8B8-0000-4000-8000-000000000008";
const std::string kCatalogue = R"({"projects": [
  {"id": "A1A1A1A1-0000-4000-8000-000000000001", "name": "Alpha", "tables": [
    {"id": "D4D4D4D4-0000-4000-8000-000000000004", "name": "Boreholes", "group": 11, "columns": [
      {"name": "Depth", "dbname": "depth", "typedata": 1},
      {"name": "Count", "dbname": "cnt", "typedata": 0},
      {"name": "Note", "dbname": "note", "typedata": 3},
      {"name": "Rock", "dbname": "rock", "typedata": 0, "group": 120, "items": [
        {"num": 1, "name": "Гранит"}, {"num": 2, "name": "Basalt"}]}], "data": [
      {"id": 1, "depth": 2.5, "cnt": 1, "note": "say \"hi\"; then\nleave", "rock": 1},
      {"id": 2, "depth": 7.25, "cnt": 2, "note": "Кварц", "rock": 2},
      {"id": 3, "depth": 10.0, "cnt": 5}]},
    {"id": "B8B8B8B8-0000-4000-8000-000000000008", "name": "Other", "group": 11, "columns": [
      {"name": "Note", "dbname": "note", "typedata": 3}], "data": [
      {"id": 1, "note": "other one"}, {"id": 2, "note": "other two"}]}]}]})";

const std::string kPath = "/table/" + kHoles + "/export";
const std::string kColumns = R"("columns": [{"source": "depth"}, {"source": "note"}])";

std::string Body(const std::string& more) { return "{" + kColumns + R"(, "name": "out")" + more + "}"; }

// The export folders under the prefix.
std::vector<fs::path> Folders(const fs::path& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(prefix, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    found.push_back(it->path());
  return found;
}

class ExportRoutes : public FakeRouteTest {
 protected:
  fs::path Exports() const { return dir() / "exports"; }
  fs::path Uploads() const { return dir() / "uploads"; }
  // The upload records besides the index.
  std::vector<fs::path> UploadFiles() const {
    std::vector<fs::path> found;
    for (const fs::path& p : Folders(Uploads()))
      if (p.filename() != "index.json") found.push_back(p);
    return found;
  }
};

// Each refusal in the filters' order; none reaches the export or makes an export folder
// unless the export itself refused.
TEST_F(ExportRoutes, BodiesBecomeExports) {
  StartWith(kCatalogue);
  const auto refusal = [](std::string what, std::string body, int status, std::string tag, std::string message,
                          std::string script = "", std::string refused = "", std::string type = kTextType) {
    return RouteCase{.what = std::move(what),
                     .method = "POST",
                     .path = kPath,
                     .body = std::move(body),
                     .script = std::move(script),
                     .refused = std::move(refused),
                     .status = status,
                     .expectedBody = ErrorBody(tag, message),
                     .expectedType = std::move(type)};
  };
  const std::string params = "ERROR params", badName = "Parameter is incorrect name";
  std::vector<RouteCase> cases =
      UnreadableBodies(refusal("no body", "", 422, "422", "Request does not have essential field"));
  const std::vector<RouteCase> more = {
      refusal("no columns", R"({"name": "out"})", 422, "422", params),
      refusal("columns not a list", R"({"columns": {"source": "depth"}, "name": "out"})", 422, "422", params),
      refusal("a column not an object", R"({"columns": ["depth"], "name": "out"})", 422, "422", params),
      refusal("a source that is a list", R"({"columns": [{"source": ["depth"]}], "name": "out"})", 422, "422", params),
      refusal("delimiter tab", Body(R"(, "delimiter": "\t")"), 422, "422", params),
      refusal("delimiter blank", Body(R"(, "delimiter": " ")"), 422, "422", params),
      refusal("delimiter of two", Body(R"(, "delimiter": ";;")"), 422, "422", params),
      refusal("delimiter beyond ASCII", Body(R"(, "delimiter": "§")"), 422, "422", params),
      refusal("encoding 0", Body(R"(, "encoding": 0)"), 422, "422", params),
      refusal("encoding 4", Body(R"(, "encoding": 4)"), 422, "422", params),
      refusal("encoding as text", Body(R"(, "encoding": "1")"), 422, "422", params),
      refusal("decsep empty", Body(R"(, "decsep": "")"), 422, "422", params),
      refusal("quotation a number", Body(R"(, "quotation": 5)"), 422, "422", "Parameter is incorrect quotation"),
      refusal("filter on no column", Body(R"(, "filter": {"name": "nope", "operator": "=", "value": 1})"), 422, "422",
              "Request to filter is not OK - " + kHoles + ": Some problems with Filter body param"),
      refusal("name missing", "{" + kColumns + "}", 422, "422", badName),
      refusal("name a number", "{" + kColumns + R"(, "name": 5})", 422, "422", badName),
      refusal("name empty", "{" + kColumns + R"(, "name": "  "})", 422, "422", badName),
      refusal("name a dot", "{" + kColumns + R"(, "name": "."})", 422, "422", badName),
      refusal("name two dots", "{" + kColumns + R"(, "name": ".."})", 422, "422", badName),
      refusal("name with a slash", "{" + kColumns + R"(, "name": "a/b"})", 422, "422", badName),
      refusal("name with a line break", "{" + kColumns + R"(, "name": "a\nb"})", 422, "422", badName),
      refusal("name not UTF-8", "{" + kColumns + ", \"name\": \"a\xC3\"}", 422, "422", badName),
      refusal("name of 201 bytes", "{" + kColumns + R"(, "name": ")" + std::string(201, 'n') + "\"}", 422, "422",
              badName),
      refusal("no exporter", Body(""), 500, "500 Kernel UnknownError", "Export is nullptr",
              ScriptedAnswer("NewCSVExport", "S_FALSE")),
      refusal("no row filter", Body(""), 500, "500 Kernel UnknownError", "no filter today",
              ScriptedAnswer("NewFilter", "S_FALSE", "no filter today")),
      refusal("filter out of sequence", Body(""), 422, "422 Kernel E_SEQUENCE_OPERATIONS", "not now",
              ScriptedAnswer("DBSetFilter", "E_SEQUENCE_OPERATIONS", "not now")),
      refusal("filter refused", Body(""), 500, "500 Kernel S_FALSE", "refused",
              ScriptedAnswer("DBSetFilter", "S_FALSE", "refused")),
      refusal("filter failed", Body(""), 500, "500 Kernel UnknownError", "broken",
              ScriptedAnswer("DBSetFilter", "E_EXCEPT", "broken")),
      refusal("no table editor", Body(""), 500, "500", "Cannot get table editor",
              ScriptedAnswer("QueryInterface(IGeoTableEditor)", "E_NOINTERFACE")),
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const RouteCase& c : cases) {
    Check(c);
    const std::vector<std::string> calls = engine.JournalCalls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "Export"), calls.end()) << c.what;
    EXPECT_EQ(Folders(Exports()), std::vector<fs::path>{}) << c.what;
  }
  // "ERROR params" comes only after the row filter was applied.
  Check(refusal("no columns, journal", R"({"name": "out"})", 422, "422", params));
  EXPECT_EQ(engine.Journal(),
            "GetTableByID;QueryInterface(IGeoTableEditor);NewCSVExport;SetHasHeader(true);NewFilter;DBSetFilter;");

  // The engine's own refusals of the export, answered with the JSON content type; the
  // folder the filter made goes with its file at once.
  const std::vector<RouteCase> exportRefusals = {
      refusal("a column the table lacks", R"({"columns": [{"source": "nope"}], "name": "out"})", 422,
              "422 Kernel E_SEQUENCE_OPERATIONS",
              "TGeoTableEditor.Export: column does not exist: nope. E_SEQUENCE_OPERATIONS", "", "Export", kJsonType),
      refusal("export refused", Body(""), 500, "500 Kernel S_FALSE", "no", ScriptedAnswer("Export", "S_FALSE", "no"),
              "Export", kJsonType),
      refusal("export failed", Body(""), 500, "500 Kernel UnknownError", "lost",
              ScriptedAnswer("Export", "E_EXCEPT", "lost"), "Export", kJsonType),
  };
  for (const RouteCase& c : exportRefusals) {
    for (const fs::path& p : Folders(Exports())) fs::remove_all(p);
    Check(c);
    EXPECT_EQ(Folders(Exports()), std::vector<fs::path>{}) << c.what;
  }
  EXPECT_EQ(UploadFiles(), std::vector<fs::path>{});
}

// The file the engine wrote comes back whole with the type of its encoding, from a folder
// of its own; the body's settings reach the exporter.
TEST_F(ExportRoutes, SendsTheFileInItsEncoding) {
  StartWith(kCatalogue);
  struct Case {
    std::string what, more, type, bytes;
  };
  const std::string utf8 = "\"depth\";\"note\"\r\n2.5;\"say \"\"hi\"\"; then\nleave\"\r\n7.25;\"Кварц\"\r\n10;\r\n";
  const Case cases[] = {
      {"defaults", "", "text/csv; charset=utf-8", utf8},
      {"UTF-8", R"(, "encoding": 1)", "text/csv; charset=utf-8", utf8},
      {"UTF-16", R"(, "encoding": 2)", "text/csv; charset=utf-16le", ""},
      {"CP1251", R"(, "encoding": 3)", "text/csv; charset=windows-1251",
       "\"depth\";\"note\"\r\n2.5;\"say \"\"hi\"\"; then\nleave\"\r\n7.25;\"\xCA\xE2\xE0\xF0\xF6\"\r\n10;\r\n"},
      {"delimiter, separator, quotes and a filter",
       R"(, "delimiter": " , ", "decsep": ",", "quotation": "« »", "filter": {"name": "depth", "operator": ">", "value": 5})",
       "text/csv; charset=utf-8", "«depth»,«note»\r\n7,25,«Кварц»\r\n10,\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : Folders(Exports())) fs::remove_all(p);
    const std::time_t before = std::time(nullptr);
    const Reply r = Send("POST", kPath, "{" + kColumns + R"(, "name": " x ")" + c.more + "}");
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("fid"), "");
    const std::vector<fs::path> folders = Folders(Exports());
    ASSERT_EQ(folders.size(), 1u);
    std::smatch m;
    const std::string folder = folders[0].filename().string();
    ASSERT_TRUE(std::regex_match(folder, m, std::regex("([0-9]+)_[0-9a-f]{16}"))) << folder;
    EXPECT_GE(std::stoll(m[1]), before);
    EXPECT_LE(std::stoll(m[1]), after);
    EXPECT_EQ(ReadFile(folders[0] / "x.csv"), r.body);  // the trimmed name
    if (!c.bytes.empty()) {
      EXPECT_EQ(r.body, c.bytes);
    }
  }
  // UTF-16 little-endian with its byte-order mark.
  const Reply wide = Send("POST", kPath, Body(R"(, "encoding": 2)"));
  ASSERT_GE(wide.body.size(), 4u);
  EXPECT_EQ(wide.body.substr(0, 4), std::string("\xFF\xFE\"\0", 4));

  // List values by code unless "code" is false; "isLocal" for exactly "true" or "True".
  engine.ClearJournal();
  const Reply names = Send("POST", kPath + "?isLocal=True",
                           R"({"columns": [{"source": "rock", "code": false}, {"source": "cnt", "code": true}],
                               "name": "n"})");
  EXPECT_EQ(names.body, "\"rock\";\"cnt\"\r\n\"Гранит\";1\r\n\"Basalt\";2\r\n\"\";5\r\n");
  const std::string journal = engine.Journal();
  EXPECT_NE(journal.find("SetColumnIsCode(rock,false);SetColumnsName(rock,rock);SetColumnIsCode(cnt,true);"
                         "SetColumnsName(cnt,cnt);"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("SetLocalXYZ(true);Export;"), std::string::npos) << journal;
  for (const std::string isLocal : {"TRUE", "1", ""}) {
    engine.ClearJournal();
    EXPECT_EQ(Send("POST", kPath + "?isLocal=" + isLocal, Body("")).status, 200);
    EXPECT_NE(engine.Journal().find("SetLocalXYZ(false);Export;"), std::string::npos) << isLocal;
  }
  const Reply codes = Send("POST", kPath, R"({"columns": [{"source": "rock"}], "name": "c"})");
  EXPECT_EQ(codes.body, "\"rock\"\r\n\"1\"\r\n\"2\"\r\n\"\"\r\n");
}

// "addToFiles": true keeps the sent file as an upload named in the "fid" header; nothing
// else keeps one, and a copy that cannot be made leaves nothing behind.
TEST_F(ExportRoutes, KeptCopiesAreUploads) {
  StartWith(kCatalogue);
  const Reply kept = Send("POST", kPath, Body(R"(, "addToFiles": true)"));
  EXPECT_EQ(kept.status, 200);
  const std::string fid = kept.header("fid");
  ASSERT_TRUE(Util::IsUUID(fid)) << fid;
  EXPECT_EQ(ReadFile(Uploads() / (fid + ".csv")), kept.body);
  const Reply list = Send("GET", "/uploads");
  ASSERT_EQ(list.json["files"].size(), 1u) << list.body;
  const Json::Value& record = list.json["files"][0];
  EXPECT_EQ(record["fid"].asString(), fid);
  EXPECT_EQ(record["filename"].asString(), "out.csv");
  EXPECT_EQ(record["size"].asUInt64(), kept.body.size());
  std::ofstream(dir() / "sent.csv", std::ios::binary) << kept.body;
  EXPECT_EQ(record["md5"].asString(), Util::FileMD5((dir() / "sent.csv").string()));
  EXPECT_TRUE(std::regex_match(record["md5"].asString(), std::regex("[0-9a-f]{32}"))) << record["md5"];

  const std::vector<fs::path> before = UploadFiles();
  const Reply asText = Send("POST", kPath, Body(R"(, "addToFiles": "true")"));
  EXPECT_EQ(asText.status, 200);
  EXPECT_EQ(asText.header("fid"), "");
  EXPECT_EQ(UploadFiles(), before);

  // Every call: the export's disk quota asks for the user too.
  engine.Script(R"({"op": "GetUserInfo", "result": "S_FALSE", "error": "who", "every": true})");
  const Reply noUser = Send("POST", kPath, Body(R"(, "addToFiles": true)"));
  EXPECT_EQ(noUser.status, 500);
  EXPECT_EQ(noUser.body, "");
  EXPECT_EQ(noUser.header("Content-Type"), kTextType);
  EXPECT_EQ(UploadFiles(), before);
  engine.ClearScripts();

  fs::remove_all(Uploads());
  std::ofstream(Uploads()) << "not a folder";
  const Reply unkept = Send("POST", kPath, Body(R"(, "addToFiles": true)"));
  EXPECT_EQ(unkept.status, 200);
  EXPECT_EQ(unkept.body, kept.body);
  EXPECT_EQ(unkept.header("fid"), "");
  EXPECT_EQ(ReadFile(Uploads()), "not a folder");
}

// An export that takes the login past its disk quota, or the export area past its limit,
// is refused 507 with its text once the engine has written it, and its folder goes.
TEST_F(ExportRoutes, ExportsPastTheDiskQuotaAreRefusedAndRemoved) {
  const struct {
    std::string key, message;
  } cases[] = {
      {"disk_quota_per_login", "Disk quota exceeded: the login keeps "},
      {"export_store_max_size", "Disk quota exceeded: the server's exports hold "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json::Value overrides;
    overrides["custom_config"][c.key] = 16;
    StartWith(kCatalogue, overrides);
    const Reply r = Send("POST", kPath, Body(""));
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.json["message"].asString().rfind(c.message, 0), 0u) << r.body;
    EXPECT_EQ(Folders(Exports()), std::vector<fs::path>{});
    const std::vector<std::string> calls = engine.JournalCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Export"), calls.end());
  }
}

// Exports count from the moment they are made, the lifetime pass gives their room back, and
// a server started again counts what the area holds: the area never holds more than the
// login's quota, and an export that fits is made.
TEST_F(ExportRoutes, ExportsAreCountedAsTheyComeAndGo) {
  auto areaBytes = [&] {
    uint64_t bytes = 0;
    for (const fs::path& folder : Folders(Exports()))
      for (const auto& file : fs::directory_iterator(folder)) bytes += file.file_size();
    return bytes;
  };
  Json::Value overrides;
  overrides["custom_config"]["disk_quota_per_login"] = 2000;
  StartWith(kCatalogue, overrides);
  int made = 0;
  for (; made < 100; ++made) {
    const Reply r = Send("POST", kPath, Body(""));
    ASSERT_LE(areaBytes(), 2000u);
    if (r.status == 507) break;
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_GT(made, 2);
  ASSERT_LT(made, 100);
  const size_t kept = Folders(Exports()).size();
  EXPECT_EQ(kept, static_cast<size_t>(made));

  // Started again: what the area holds is the login's already.
  StartWith(kCatalogue, overrides);
  EXPECT_EQ(Send("POST", kPath, Body("")).status, 507);
  EXPECT_EQ(Folders(Exports()).size(), kept);

  // The lifetime pass removes them all: room for as many again.
  Components::Table::Export::Filter::RemoveOldExports(std::time(nullptr) + 11 * 86400);
  EXPECT_EQ(Folders(Exports()).size(), 0u);
  for (int i = 0; i < made; ++i) ASSERT_EQ(Send("POST", kPath, Body("")).status, 200) << i;
  EXPECT_EQ(Send("POST", kPath, Body("")).status, 507);
}

TEST_F(ExportRoutes, SharedPathRules) {
  StartWith(kCatalogue);
  CheckMalformedIds({{"/table/" + kHoles + "x/export", kHoles + "x", {"POST"}, ""}}, Body(""));
  CheckOptions({{kPath, "OPTIONS,POST"}}, Body(""));
  EXPECT_EQ(Folders(Exports()), std::vector<fs::path>{});
}

// Two logins export two tables under one name at once: each reply holds its own table's
// rows, from a folder of its own; checks of the two tables answer their own results.
TEST_F(ExportRoutes, OverlappingRequestsKeepTheirOwnObjects) {
  StartWith(kCatalogue);
  const std::string firstLogin = client->authorization, secondLogin = LoggedInClient().authorization;
  // A client per request, as requests of one login may come over several connections.
  const auto send = [&](const std::string& login, const std::string& path, const std::string& body) {
    Client c = NewClient();
    c.authorization = login;
    return c.Send("POST", path, body).body;
  };
  engine.Script(R"({"op": "Export", "sleep_ms": 20, "every": true})");
  const std::string holes = "\"note\"\r\n\"say \"\"hi\"\"; then\nleave\"\r\n\"Кварц\"\r\n\r\n";
  const std::string other = "\"note\"\r\n\"other one\"\r\n\"other two\"\r\n";
  const std::string body = R"({"columns": [{"source": "note"}], "name": "same"})";
  std::vector<std::future<bool>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return send(firstLogin, kPath, body) == holes; }));
    runs.push_back(std::async(std::launch::async,
                              [&] { return send(secondLogin, "/table/" + kOther + "/export", body) == other; }));
  }
  for (auto& run : runs) EXPECT_TRUE(run.get());
  EXPECT_EQ(Folders(Exports()).size(), 16u);

  engine.ClearScripts();
  engine.Script(R"([{"op": "GetResultJson", "id": ")" + kHoles +
                R"(", "result": "S_OK", "msg": "[\"holes\"]", "every": true},
                    {"op": "GetResultJson", "id": ")" +
                kOther + R"(", "result": "S_OK", "msg": "[\"other\"]", "every": true},
                    {"op": "RunCheck", "sleep_ms": 20, "every": true}])");
  std::vector<std::future<bool>> checks;
  for (int i = 0; i < 8; ++i) {
    checks.push_back(std::async(std::launch::async, [&] {
      return send(firstLogin, "/table/" + kHoles + "/check", R"({"cod": 1})") == "[\"holes\"]";
    }));
    checks.push_back(std::async(std::launch::async, [&] {
      return send(secondLogin, "/table/" + kOther + "/check", R"({"cod": 1})") == "[\"other\"]";
    }));
  }
  for (auto& check : checks) EXPECT_TRUE(check.get());
}

// The lifetime pass: a folder goes once its leading number lies the lifetime before now;
// folders without a number, ahead of now or out of range, and files, stay.
TEST_F(ExportRoutes, TheLifetimePassRemovesOnlyOldFolders) {
  const int64_t now = 1800000000;
  struct Lifetime {
    Json::Value days;
    int64_t seconds;
  };
  const Lifetime lifetimes[] = {
      {Json::Value(), 864000}, {0, 864000}, {-1, 864000}, {2, 172800}, {Json::Int64(10000000000000), INT64_MAX}};
  for (const Lifetime& l : lifetimes) {
    SCOPED_TRACE(l.days.toStyledString());
    Json::Value overrides(Json::objectValue);
    if (!l.days.isNull()) overrides["custom_config"]["export_ttl"] = l.days;
    Start(overrides);
    const fs::path prefix = dir() / "exports";
    for (const fs::path& p : Folders(prefix)) fs::remove_all(p);
    const bool saturated = l.seconds == INT64_MAX;
    const std::string due = saturated ? "" : std::to_string(now - l.seconds) + "_0123456789abcdef";
    const std::string young = saturated ? "" : std::to_string(now - l.seconds + 1) + "_x";
    const std::vector<std::string> kept = {"abc", std::to_string(now + 60) + "_ahead", "99999999999999999999999_big",
                                           "-5"};
    // Counted by their leading digits, as strtoull reads them.
    const std::vector<std::string> gone = {"42", " 42", "+42", "123abc"};
    for (const std::string& n : kept) fs::create_directories(prefix / n);
    for (const std::string& n : gone) fs::create_directories(prefix / n / "inner");
    if (!saturated) {
      fs::create_directories(prefix / due);
      std::ofstream(prefix / due / "old.csv") << "old";
      fs::create_directories(prefix / young);
    }
    std::ofstream(prefix / "1") << "a file";

    Components::Table::Export::Filter::RemoveOldExports(now);
    std::set<std::string> left;
    for (const fs::path& p : Folders(prefix)) left.insert(p.filename().string());
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert("1");
    if (saturated) expected.insert(gone.begin(), gone.end());
    if (!saturated) expected.insert(young);
    EXPECT_EQ(left, expected);
    EXPECT_EQ(ReadFile(prefix / "1"), "a file");
    Stop();
  }
  // An export request runs the pass; a removed prefix is made again.
  StartWith(kCatalogue);
  fs::create_directories(dir() / "exports" / "42_old");
  EXPECT_EQ(Send("POST", kPath, Body("")).status, 200);
  EXPECT_FALSE(fs::exists(dir() / "exports" / "42_old"));
  fs::remove_all(dir() / "exports");
  EXPECT_EQ(Send("POST", kPath, Body("")).status, 200);
  EXPECT_EQ(Folders(dir() / "exports").size(), 1u);
}

// The pass empties the export area, so start-up refuses one that is or holds another
// folder of the server.
TEST_F(ExportRoutes, StartUpRefusesAreasThePassWouldEmpty) {
  const fs::path here = fs::current_path();
  fs::current_path(dir());
  struct Case {
    std::string prefix;
    bool accepted;
  };
  const Case cases[] = {
      {"/", false},
      {".", false},
      {"./", false},
      {dir().string(), false},  // the document root, holding the uploads
      {(dir() / "sessions").string(), false},
      {(dir() / "scenarios" / "..").string(), false},
      {"export", true},
      {"export/", true},
      {(dir() / "elsewhere" / "exports").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Json::Value overrides(Json::objectValue);
    overrides["custom_config"]["export_dir_path"] = c.prefix;
    if (c.accepted) {
      EXPECT_NO_THROW(Start(overrides));
      EXPECT_TRUE(fs::is_directory(fs::path(c.prefix)));
    } else {
      EXPECT_THROW(Start(overrides), std::runtime_error);
    }
    Stop();
  }
  fs::current_path(here);
}

}  // namespace
