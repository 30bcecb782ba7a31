// The file import routes over loopback HTTP against the fake engine: previews of an upload
// in the five layouts, the reading parameters and column links handed to the importer, the
// import's answers for each engine result, and the foreign-key fix.
#include <gtest/gtest.h>
#include <json/json.h>
#include <web/log.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "lodegate/test/routes.h"
#include "lodegate/test/uploads.h"

using namespace lodegate::test;

namespace {

// GUID of the top-level Holes table in kCatalogue, the receiving table for the import cases.
const std::string kHoles = "B8B8B8B8-0000-4000-8000-000000000008";
// GUID of Samples, the table nested under Holes in kCatalogue; the foreign-key fix needs a table
// whose owner is another table.
const std::string kSamples = "C9C9C9C9-0000-4000-8000-000000000009";
const std::string kProject = "A1A1A1A1-0000-4000-8000-000000000001";
// Holes has a key text column, a numeric depth and a grouped kind, plus one existing row "B1", so
// an import of two rows leaves three. Samples sits under Holes's "tables" with the single column
// col_from, which the foreign-key fix links to Holes's borehole_name.
const std::string kCatalogue = R"({"projects": [
  {"id": "A1A1A1A1-0000-4000-8000-000000000001", "name": "Alpha", "tables": [
    {"id": "B8B8B8B8-0000-4000-8000-000000000008", "name": "Holes", "group": 20, "columns": [
      {"name": "Name", "dbname": "borehole_name", "typedata": 3, "key": true},
      {"name": "Depth", "dbname": "depth", "typedata": 1},
      {"name": "Kind", "dbname": "kind", "typedata": 0, "group": 111}], "data": [
      {"id": 1, "borehole_name": "B1"}], "tables": [
      {"id": "C9C9C9C9-0000-4000-8000-000000000009", "name": "Samples", "group": 22, "columns": [
        {"name": "From", "dbname": "col_from", "typedata": 1}]}]}]}]})";
// A GUID that appears nowhere in kCatalogue and names no upload. It serves both as an unknown
// table id and as an fid without a file.
const std::string kUnknownTable = "0B0B0B0B-0000-4000-8000-00000000000B";

// The importer's calls in a journal, and the table's import calls.
std::vector<std::string> ImporterCalls(const std::vector<std::string>& calls) {
  // A call is kept when its name before any "(" is in this set. "Preview(5,1)" is matched as
  // "Preview". "ImportCheck" has no "(", so find gives npos, substr takes the whole text, and it
  // is matched. Calls such as GetTableByID are dropped, so the expected lists hold importer work
  // only.
  static const std::set<std::string> kOps = {"CSVFile",
                                             "SetDelimiter",
                                             "SetHasHeader",
                                             "SetEncoding",
                                             "SetDecimalSeparator",
                                             "SetQuotes",
                                             "SetOnError",
                                             "SetColumnsName",
                                             "SetLocalXYZ",
                                             "SetColumnIsCode",
                                             "SetColumnAutoincrement",
                                             "SetColumnDefaultValue",
                                             "Preview",
                                             "ImportCheck",
                                             "Import"};
  // Journal order is kept, so the comparisons also check the order in which the route calls the
  // importer.
  std::vector<std::string> found;
  for (const std::string& call : calls)
    if (kOps.contains(call.substr(0, call.find('(')))) found.push_back(call);
  return found;
}

// Route tests that upload a CSV first and then drive the preview, import and fix routes against
// the fake engine's journal.
class ImportRoutes : public FakeRouteTest {
 protected:
  // The trailing slash makes Folder() + fid + ".csv" equal the path the route hands to CSVFile in
  // the journal.
  std::string Folder() const { return (dir() / "uploads").string() + "/"; }
  // Posts one multipart part named data.csv and returns the new upload's fid. If the upload fails,
  // the EXPECT reports it, but whatever fid the reply holds is still returned.
  std::string Uploaded(const std::string& content) {
    const Reply r = Send("POST", "/uploads/newfile", FilePart("data.csv", content) + Closing(), kMultipart);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["fid"].asString();
  }
};

// The preview of each layout as the engine writes it: the header and the data records in a
// grid as wide as the widest record, "-" where one is shorter; any other layout word is the
// column layout; the path's FID in any letter case.
TEST_F(ImportRoutes, PreviewAnswersEachLayout) {
  StartWith(kCatalogue);
  // Three records of widths 2, 2 and 1. The widest is 2, so the grid has two columns, and the
  // third record's missing cell is filled with "-".
  const std::string fid = Uploaded("x;y\n1;2\n3\n");
  // In the column layout the header sits inside each column array, yet RowCount is 2. The
  // row-based layouts below count all three records.
  const std::string byCol = R"({ "RowCount" : 2, "Data" : { "col1" : ["x", "1", "3"], "col2" : ["y", "2", "-"] } })";
  // Each layout word with the exact reply text expected for it. "BYROW" and "pages" expect the
  // column reply, so layout words are compared case-sensitively and unknown words fall back to
  // columns.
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
      {"BYROW", byCol},
      {"pages", byCol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    // Cleared per case so the journal holds only this layout's calls.
    engine.ClearJournal();
    ExpectReply(Send("POST", "/file/" + fid + "/raw/" + c.layout, "{}"), 200, c.text, kJsonType);
    // The second Preview argument expected for each layout word. Every word not listed, including
    // "BYROW" and "pages", gives 0, the same code as "bycol". The first argument is 5 in each
    // case.
    const int code = c.layout == "byrow"        ? 1
                     : c.layout == "byobj"      ? 2
                     : c.layout == "byarray"    ? 3
                     : c.layout == "byarrayobj" ? 4
                                                : 0;
    // An empty body "{}" sets no reading parameter: only CSVFile and Preview reach the importer.
    EXPECT_EQ(
        ImporterCalls(engine.JournalCalls()),
        (std::vector<std::string>{"CSVFile(" + Folder() + fid + ".csv)", "Preview(5," + std::to_string(code) + ")"}));
  }
  // A lower-case fid must reach the same upload, both in the path and as a body fid that matches
  // it.
  std::string lower = fid;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // With "," as the delimiter no record splits on ";". Each record becomes a single cell, e.g.
  // "x;y", and no "-" padding appears.
  ExpectReply(Send("POST", "/file/" + lower + "/raw/byarray", R"({"fid": ")" + lower + R"(", "delimiter": ","})"), 200,
              R"({ "RowCount" : 3, "Data" : [["x;y"], ["1;2"], ["3"]] })", kJsonType);
}

// A preview the engine did not write is an error reply with a log line, never 200: a failure
// inside the engine (no text at all, as memory running out leaves it, or "{}" without a
// reason) 500, a text past the preview bound or a file too short for a preview 422, the
// server's path in neither reply.
TEST_F(ImportRoutes, AFailedPreviewIsAnErrorWithALogLine) {
  StartWith(kCatalogue);
  // A normal two-record file for the scripted engine failures.
  const std::string fid = Uploaded("x;y\n1;2\n");
  // "a;b" is three bytes, below the four the engine needs, so this case fails without any script.
  const std::string shortFile = Uploaded("a;b");
  // Both 500 cases share this generic body. The engine's own error text goes only to the log.
  const std::string failed = ErrorBody("500 Kernel UnknownError", "The file could not be previewed");
  const struct {
    std::string what, script, fid;
    int status;
    std::string body, log;
  } cases[] = {
      {"no text", R"js({"op": "Preview(5,1)", "result": "S_OK", "error": "TCSVImport.Preview: std::bad_alloc"})js", fid,
       500, failed, "Response 500: Internal Server Error \nThe preview failed: TCSVImport.Preview: std::bad_alloc"},
      {"no reason", R"js({"op": "Preview(5,1)", "result": "S_OK", "msg": "{}"})js", fid, 500, failed,
       "Response 500: Internal Server Error \nThe preview failed: the engine gave no reason"},
      {"past the bound",
       R"js({"op": "Preview(5,1)", "result": "S_OK", "msg": "{}", "error": "TCSVImport.Preview: the preview is longer than 67108864 bytes"})js",
       fid, 422, ErrorBody("422", "The preview is longer than 67108864 bytes"),
       "Response 422: Unprocessable Entity \nThe preview is longer than 67108864 bytes"},
      {"three bytes", "", shortFile, 422, ErrorBody("422", "The file holds fewer than four bytes"),
       "Response 422: Unprocessable Entity \nTCSVImport.Preview: the file holds fewer than four bytes: " + Folder() +
           shortFile + ".csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case, so each expected log line must come from that case's request.
    web::LogCapture log;
    // An empty script leaves the engine unscripted. The short file then fails on its own.
    if (!c.script.empty()) engine.Script(c.script);
    ExpectReply(Send("POST", "/file/" + c.fid + "/raw/byrow", "{}"), c.status, c.body, kJsonType);
    EXPECT_TRUE(log.contains(c.log));
  }
}

// An upload deleted while the engine previews it answers 404, as every read of a file
// deleted meanwhile does, not a failure of the engine's; one that stays is previewed.
TEST_F(ImportRoutes, APreviewWhoseFileIsDeletedMeanwhileAnswers404) {
  StartWith(kCatalogue);
  // The file has two records, so the row layout has two rows and no padding.
  const std::string byRow = R"({ "RowCount" : 2, "Data" : { "row1" : ["x", "y"], "row2" : ["1", "2"] } })";
  // Each pass uploads its own file. The kept pass shows that the gate alone does not change a
  // normal preview.
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "kept");
    const std::string fid = Uploaded("x;y\n1;2\n");
    // Cleared so that the wait below looks for this pass's Preview call only.
    engine.ClearJournal();
    // The engine's read waits until the deletion, made as the route's DELETE makes it, is
    // done (the file that stays is read at once).
    Json::Value gate(Json::objectValue);
    // The script matches only the Preview call made for the row layout, whose code is 1.
    gate["op"] = "Preview(5,1)";
    // "until_gone" holds the engine's read until this path no longer exists.
    if (deleted) gate["until_gone"] = Folder() + fid + ".csv";
    engine.Script(WriteJson(gate));
    // Sent on another thread, because the request blocks inside the engine until the main thread
    // deletes the file.
    std::future<Reply> preview =
        std::async(std::launch::async, [&] { return Send("POST", "/file/" + fid + "/raw/byrow", "{}"); });
    // Waits until the route has reached Preview, so the deletion happens while the engine reads
    // and not before the route's own existence check.
    ASSERT_TRUE(Eventually(
        [&] {
          const std::vector<std::string> calls = engine.JournalCalls();
          return std::find(calls.begin(), calls.end(), "Preview(5,1)") != calls.end();
        },
        std::chrono::seconds(30)));
    if (deleted) {
      // Both the .json and the .csv are removed, matching what the route's DELETE does to an
      // upload.
      std::filesystem::remove(Folder() + fid + ".json");
      std::filesystem::remove(Folder() + fid + ".csv");
    }
    const Reply r = preview.get();
    if (deleted)
      ExpectReply(r, 404, ErrorBody("404", "Not Found " + fid), kJsonType);
    else
      ExpectReply(r, 200, byRow, kJsonType);
  }
}

// The file and its reading parameters: every parameter is checked before the one "ERROR
// params"; a body, the file's existence and a body naming another file are answered first.
TEST_F(ImportRoutes, ReadingParametersAreCheckedBeforeTheImporterIsUsed) {
  StartWith(kCatalogue);
  const std::string fid = Uploaded("x;y\n1;2\n");
  // A second upload, used to show that a body fid naming another existing upload is still refused.
  const std::string other = Uploaded("a\n");
  // Every parameter case uses the byarray preview, whose Preview code is 3.
  const std::string preview = "/file/" + fid + "/raw/byarray";
  const std::string params = ErrorBody("422", "ERROR params");
  const std::string rows = R"({ "RowCount" : 2, "Data" : [["x", "y"], ["1", "2"]] })";
  // Each case sends one bad parameter alone and expects the single "ERROR params" reply. A body
  // fid must equal the path's fid: a path, a number, another upload or an unknown GUID is refused.
  std::vector<RouteCase> cases = {
      {.what = "a tab delimiter",
       .method = "POST",
       .path = preview,
       .body = R"({"delimiter": "\t"})",
       .status = 422,
       .expectedBody = params},
      {.what = "a blank delimiter",
       .method = "POST",
       .path = preview,
       .body = R"({"delimiter": " "})",
       .status = 422,
       .expectedBody = params},
      {.what = "a two-byte decimal separator",
       .method = "POST",
       .path = preview,
       .body = R"({"decsep": "ab"})",
       .status = 422,
       .expectedBody = params},
      {.what = "encoding 4",
       .method = "POST",
       .path = preview,
       .body = R"({"encoding": 4})",
       .status = 422,
       .expectedBody = params},
      {.what = "encoding as text",
       .method = "POST",
       .path = preview,
       .body = R"({"encoding": "2"})",
       .status = 422,
       .expectedBody = params},
      {.what = "quotation 5",
       .method = "POST",
       .path = preview,
       .body = R"({"quotation": 5})",
       .status = 422,
       .expectedBody = params},
      {.what = "a path as fid",
       .method = "POST",
       .path = preview,
       .body = R"({"fid": "../x"})",
       .status = 422,
       .expectedBody = params},
      {.what = "a number as fid",
       .method = "POST",
       .path = preview,
       .body = R"({"fid": 5})",
       .status = 422,
       .expectedBody = params},
      {.what = "another upload's fid",
       .method = "POST",
       .path = preview,
       .body = R"({"fid": ")" + other + R"("})",
       .status = 422,
       .expectedBody = params},
      {.what = "an fid without upload",
       .method = "POST",
       .path = preview,
       .body = R"({"fid": ")" + kUnknownTable + R"("})",
       .status = 422,
       .expectedBody = params},
      {.what = "a path without upload",
       .method = "POST",
       .path = "/file/" + kUnknownTable + "/raw/byrow",
       .body = "{}",
       .status = 404,
       .expectedBody = ErrorBody("404", "Not Found " + kUnknownTable)},
      {.what = "an import without fid",
       .method = "POST",
       .path = "/file/import",
       .body = R"({"tid": ")" + kHoles + R"(", "onerror": 1})",
       .status = 404,
       .expectedBody = ErrorBody("404", "Not Found import")},
      {.what = "an import of no upload",
       .method = "POST",
       .path = "/file/import",
       .body = R"({"fid": ")" + kUnknownTable + R"("})",
       .status = 404,
       .expectedBody = ErrorBody("404", "File not exist " + kUnknownTable)},
      {.what = "encoding 2 and the rest",
       .method = "POST",
       .path = preview,
       .body = R"({"encoding": 2.0, "decsep": " , ", "quotation": "'", "delimiter": ";"})",
       .status = 200,
       .expectedBody = rows,
       .expectedType = kJsonType},
  };
  // The no-body case is the template that UnreadableBodies turns into further cases. Each case it
  // returns is appended to the list.
  for (RouteCase& c : UnreadableBodies({.what = "no body",
                      .method = "POST",
                      .path = preview,
                      .body = "",
                      .status = 422,
                      .expectedBody = ErrorBody("422", "Request does not have body. Body is required.")}))
    cases.push_back(c);
  for (const RouteCase& c : cases) {
    Check(c);
    // For a refusal, no Preview may appear in the journal: parameters are checked before the
    // importer previews.
    if (c.status == 422) {
      EXPECT_EQ(CallsThat([](const std::string& call) { return call.starts_with("Preview"); }, engine.JournalCalls()),
                std::vector<std::string>{})
          << c.what;
    }
  }
  engine.ClearJournal();
  // The accepted body again, after a cleared journal, to read the importer calls it makes.
  Send("POST", preview, R"({"encoding": 2.0, "decsep": " , ", "quotation": "'", "delimiter": ";"})");
  // The call order is fixed by the route and not by the body: encoding comes first in the body,
  // yet SetDelimiter is called first. ";" is passed as its ASCII code 59. " , " is trimmed to one
  // byte and sent as 44, the code of ",". Encoding 2.0 is accepted as 2, while the text "2" was
  // refused.
  EXPECT_EQ(ImporterCalls(engine.JournalCalls()),
            (std::vector<std::string>{"CSVFile(" + Folder() + fid + ".csv)", "SetDelimiter(59)", "SetEncoding(2)",
                                      "SetDecimalSeparator(44)", "SetQuotes(')", "Preview(5,3)"}));
}

// The receiving table, the on-error mode and the column links: refusals reach neither
// ImportCheck nor Import; an accepted body links every column in element order.
TEST_F(ImportRoutes, ImportBodiesBecomeImporterSettings) {
  StartWith(kCatalogue);
  // A header and two data rows. "5,5" uses a decimal comma and "x" is not a number.
  const std::string fid = Uploaded("name;depth\nB2;5,5\nB3;x\n");
  // Builds a body with this upload's fid and Holes as tid, followed by the given members.
  auto body = [&](const std::string& members) {
    return R"({"fid": ")" + fid + R"(", "tid": ")" + kHoles + R"(")" + (members.empty() ? "" : ", " + members) + "}";
  };
  const std::string links = R"("columns": [{"receiver": "borehole_name", "source": "name"}])";
  const std::string params = ErrorBody("422", "ERROR params");
  // onerror must be a number from 1 to 3, and columns must be an array of objects whose members
  // have fitting types. Each breach is "ERROR params".
  const RouteCase cases[] = {
      {.what = "onerror missing",
       .method = "POST",
       .path = "/file/import",
       .body = body(links),
       .status = 422,
       .expectedBody = params},
      {.what = "onerror 0",
       .method = "POST",
       .path = "/file/import",
       .body = body(R"("onerror": 0, )" + links),
       .status = 422,
       .expectedBody = params},
      {.what = "onerror 4",
       .method = "POST",
       .path = "/file/import",
       .body = body(R"("onerror": 4, )" + links),
       .status = 422,
       .expectedBody = params},
      {.what = "onerror as text",
       .method = "POST",
       .path = "/file/import",
       .body = body(R"("onerror": "2", )" + links),
       .status = 422,
       .expectedBody = params},
      {.what = "columns missing",
       .method = "POST",
       .path = "/file/import",
       .body = body(R"("onerror": 1)"),
       .status = 422,
       .expectedBody = params},
      {.what = "columns an object",
       .method = "POST",
       .path = "/file/import",
       .body = body(R"("onerror": 1, "columns": {})"),
       .status = 422,
       .expectedBody = params},
      {.what = "a column a number",
       .method = "POST",
       .path = "/file/import",
       .body = body(R"("onerror": 1, "columns": [5])"),
       .status = 422,
       .expectedBody = params},
      {.what = "a receiver an array",
       .method = "POST",
       .path = "/file/import",
       .body = body(R"("onerror": 1, "columns": [{"receiver": [1]}])"),
       .status = 422,
       .expectedBody = params},
      {.what = "autoincrement as text",
       .method = "POST",
       .path = "/file/import",
       .body = body(R"("onerror": 1, "columns": [{"receiver": "id", "autoincrement": "yes"}])"),
       .status = 422,
       .expectedBody = params},
      {.what = "fid missing",
       .method = "POST",
       .path = "/file/import",
       .body = R"({"tid": ")" + kHoles + R"(", "onerror": 1, )" + links + "}",
       .status = 404,
       .expectedBody = ErrorBody("404", "Not Found import")},
      {.what = "tid missing",
       .method = "POST",
       .path = "/file/import",
       .body = R"({"fid": ")" + fid + R"(", "onerror": 1})",
       .status = 422,
       .expectedBody = ErrorBody("422", "Parameter is required: tid")},
      {.what = "tid not a GUID",
       .method = "POST",
       .path = "/file/import",
       .body = R"({"fid": ")" + fid + R"(", "tid": "abc", "onerror": 1})",
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "Cannot get table abc")},
      {.what = "tid a number",
       .method = "POST",
       .path = "/file/import",
       .body = R"({"fid": ")" + fid + R"(", "tid": 5, "onerror": 1})",
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "Cannot get table 5")},
      {.what = "no such table",
       .method = "POST",
       .path = "/file/import",
       .body = R"({"fid": ")" + fid + R"(", "tid": ")" + kUnknownTable + R"(", "onerror": 1, )" + links + "}",
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "")},
  };
  // The journal is read right after each case, so every count below belongs to that case.
  for (const RouteCase& c : cases) {
    Check(c);
    const std::vector<std::string> calls = engine.JournalCalls();
    // No refusal may reach ImportCheck or Import.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call == "ImportCheck" || call == "Import"; }),
              0)
        << c.what;
    // A tid that is not a GUID is refused before any table lookup. The reply still echoes it:
    // "abc", or 5 as "5".
    if (c.what == "tid not a GUID" || c.what == "tid a number") {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetTableByID"), 0) << c.what;
    }
    // These cases look up the table exactly once: the table is resolved before onerror and the
    // column links are checked. "autoincrement as text" begins with "au", not "a ", so it is not
    // counted here.
    if (c.what.starts_with("onerror") || c.what.starts_with("column") || c.what.starts_with("a ")) {
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetTableByID"), 1) << c.what;
    }
  }

  // autoincrement wins over default; "code" acts only as a Boolean; receivers and sources as
  // texts (a number as its JSON text, null as ""); links in element order.
  engine.ClearJournal();
  // Traced column by column. For id, autoincrement wins, so no default call is made. For
  // borehole_name, code 1 is not a Boolean and is ignored. For kind, default 1 sets a default,
  // code false is passed on and source 7 becomes "7". For depth, null and 0 set nothing. Each
  // column's own settings come before its SetColumnsName.
  const Reply r = Send("POST", "/file/import?isLocal=True", body(R"("onerror": 3, "columns": [
                         {"receiver": "id", "source": "", "autoincrement": true, "default": true},
                         {"receiver": "borehole_name", "source": "name", "code": 1},
                         {"receiver": "kind", "source": 7, "default": 1, "code": false},
                         {"receiver": "depth", "source": "depth", "autoincrement": null, "default": 0}])"));
  EXPECT_EQ(r.status, 200) << r.body;
  // SetOnError comes first and SetLocalXYZ comes after every link. ImportCheck then precedes
  // Import.
  EXPECT_EQ(
      ImporterCalls(engine.JournalCalls()),
      (std::vector<std::string>{"CSVFile(" + Folder() + fid + ".csv)", "SetOnError(3)", "SetColumnAutoincrement(id)",
                                "SetColumnsName(,id)", "SetColumnsName(name,borehole_name)",
                                "SetColumnDefaultValue(kind)", "SetColumnIsCode(kind,false)", "SetColumnsName(7,kind)",
                                "SetColumnsName(depth,depth)", "SetLocalXYZ(true)", "ImportCheck", "Import"}));
}

// ImportCheck's and Import's results as replies; an import the engine runs adds the file's
// rows; "isLocal" counts only as "true" or "True".
TEST_F(ImportRoutes, ImportAnswersEachEngineResult) {
  StartWith(kCatalogue);
  const std::string fid = Uploaded("name;depth\nB2;5,5\nB3;x\n");
  // Links name and depth to Holes's borehole_name and depth. onerror is 1.
  const std::string body = R"({"fid": ")" + fid + R"(", "tid": ")" + kHoles + R"(", "onerror": 1, "columns": [
      {"receiver": "borehole_name", "source": "name"}, {"receiver": "depth", "source": "depth"}]})";
  // The report the unscripted import returns. It counts 2 for the file's two data rows.
  const std::string report = R"({"message":"Ok","data":"Всего обработано: 2\nДобавлено: 2\n\n"})";
  // A shortcut for ScriptedAnswer with an empty third argument.
  auto scripted = [](const std::string& op, const std::string& result, const std::string& msg) {
    return ScriptedAnswer(op, result, "", msg);
  };
  // ImportCheck gives 422 for E_SEQUENCE_OPERATIONS and S_FALSE, and any other code becomes a 500
  // "UnknownError". Import gives 422 for E_SEQUENCE_OPERATIONS, E_EMPTY_LIST and S_FALSE, each
  // carrying the engine's message.
  const RouteCase cases[] = {
      {.what = "check: links that do not fit",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .script = scripted("ImportCheck", "E_SEQUENCE_OPERATIONS", "no column x"),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "no column x"),
       .expectedType = kJsonType},
      {.what = "check: wrong settings",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .script = scripted("ImportCheck", "S_FALSE", "bad"),
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel S_FALSE", "bad"),
       .expectedType = kJsonType},
      {.what = "check: another code",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .script = scripted("ImportCheck", "E_EXCEPT", "broke"),
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "broke"),
       .expectedType = kJsonType},
      {.what = "import: matching not set",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .script = scripted("Import", "E_SEQUENCE_OPERATIONS", "stopped"),
       .refused = "Import",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "stopped"),
       .expectedType = kJsonType},
      {.what = "import: nothing linked",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .script = scripted("Import", "E_EMPTY_LIST", "empty"),
       .refused = "Import",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_EMPTY_LIST", "empty"),
       .expectedType = kJsonType},
      {.what = "import: a header and no rows, where the engine gives no report",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .script = scripted("Import", "E_EMPTY_LIST", ""),
       .refused = "Import",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_EMPTY_LIST", "The file holds no data rows to import"),
       .expectedType = kJsonType},
      {.what = "import: a file that does not fit",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .script = scripted("Import", "S_FALSE", "bad header"),
       .refused = "Import",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel S_FALSE", "bad header"),
       .expectedType = kJsonType},
      {.what = "import: the database's failure stays in the log",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .script = scripted("Import", "E_EXCEPT", "relation tbl_x: failed"),
       .refused = "Import",
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel UnknownError", "The import failed in the database; nothing was written"),
       .expectedType = kJsonType},
      {.what = "import: the report",
       .method = "POST",
       .path = "/file/import",
       .body = body,
       .status = 200,
       .expectedBody = report,
       .expectedType = kJsonType},
  };
  // Only the last case is unscripted, so it is the only one expected to write rows.
  for (const RouteCase& c : cases) Check(c);
  const Json::Value rows = engine.Rows(kHoles);
  // Three rows means kCatalogue's B1 plus the two imported rows. So none of the refused cases
  // above wrote anything.
  ASSERT_EQ(rows.size(), 3u) << rows;
  EXPECT_EQ(rows[1]["borehole_name"], "B2");
  // "5,5" is stored as the number 5.5. "x" is stored as null with onerror 1 rather than failing
  // the import.
  EXPECT_EQ(rows[1]["depth"], 5.5);
  EXPECT_EQ(rows[2]["borehole_name"], "B3");
  EXPECT_TRUE(rows[2]["depth"].isNull());

  // Only "true" and "True" set local XYZ. "TRUE", "1" and no query at all give false.
  for (const auto& [query, local] : std::vector<std::pair<std::string, bool>>{{"?isLocal=true", true},
                                                                              {"?isLocal=True", true},
                                                                              {"?isLocal=TRUE", false},
                                                                              {"?isLocal=1", false},
                                                                              {"", false}}) {
    engine.ClearJournal();
    // ImportCheck is made to refuse, so nothing is imported. SetLocalXYZ is still journalled,
    // because it is set before ImportCheck.
    engine.Script(scripted("ImportCheck", "S_FALSE", "stop"));
    Send("POST", "/file/import" + query, body);
    const std::vector<std::string> calls = engine.JournalCalls();
    // Exactly one SetLocalXYZ call per request, carrying the parsed flag.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("SetLocalXYZ(") + (local ? "true" : "false") + ")"), 1)
        << query;
  }
}

// The foreign-key fix: the body, the table, its owner and both key columns are checked
// before the fix; the fix's results as replies.
TEST_F(ImportRoutes, AForeignKeyFixChecksBothTables) {
  StartWith(kCatalogue);
  // The column names are raw JSON text, so a case can pass a number such as 5. A name given as
  // text must carry its quotes.
  auto body = [](const std::string& tid, const std::string& primary, const std::string& foreign) {
    return R"({"tid": ")" + tid + R"(", "primarycolname": )" + primary + R"(, "foreigncolname": )" + foreign + "}";
  };
  // The primary column borehole_name belongs to Holes, the owner. The foreign column col_from
  // belongs to Samples, the table itself.
  const std::string fix = body(kSamples, R"("borehole_name")", R"("col_from")");
  // Checks run in this order: tid present, tid a GUID, table exists, both names are texts, the
  // table has a table as owner, the foreign column exists on the table, and the primary column
  // exists on the owner.
  std::vector<RouteCase> cases = {
      {.what = "no tid",
       .method = "PUT",
       .path = "/file/import",
       .body = R"({"primarycolname": "a", "foreigncolname": "b"})",
       .status = 422,
       .expectedBody = ErrorBody("422", "Parameter is required: tid")},
      {.what = "tid not a GUID",
       .method = "PUT",
       .path = "/file/import",
       .body = body("x", R"("a")", R"("b")"),
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "Cannot get table x")},
      {.what = "no such table",
       .method = "PUT",
       .path = "/file/import",
       .body = body(kUnknownTable, R"("a")", R"("b")"),
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "")},
      {.what = "primary a number",
       .method = "PUT",
       .path = "/file/import",
       .body = body(kSamples, "5", R"("b")"),
       .status = 422,
       .expectedBody = ErrorBody("422", "primarycolname is incorrect")},
      {.what = "foreign missing",
       .method = "PUT",
       .path = "/file/import",
       .body = R"({"tid": ")" + kSamples + R"(", "primarycolname": "a"})",
       .status = 422,
       .expectedBody = ErrorBody("422", "foreigncolname is incorrect")},
      {.what = "a top-level table",
       .method = "PUT",
       .path = "/file/import",
       .body = body(kHoles, R"("borehole_name")", R"("depth")"),
       .status = 405,
       .expectedBody = ErrorBody("405 Kernel", "The table is a top-level table: its owner is a project, not a table")},
      {.what = "no foreign column",
       .method = "PUT",
       .path = "/file/import",
       .body = body(kSamples, R"("borehole_name")", R"("nope")"),
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "The table has no column nope")},
      {.what = "no primary column",
       .method = "PUT",
       .path = "/file/import",
       .body = body(kSamples, R"("nope")", R"("col_from")"),
       .status = 404,
       .expectedBody = ErrorBody("404 Kernel", "The owner table has no column nope")},
      {.what = "fixed", .method = "PUT", .path = "/file/import", .body = fix, .status = 204, .expectedType = kJsonType},
      {.what = "fix: a sequence fault",
       .method = "PUT",
       .path = "/file/import",
       .body = fix,
       .script = ScriptedAnswer("FixforeignKey", "E_SEQUENCE_OPERATIONS", "no pid"),
       .refused = "FixforeignKey",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_SEQUENCE_OPERATIONS", "no pid"),
       .expectedType = kJsonType},
      {.what = "fix: an exception",
       .method = "PUT",
       .path = "/file/import",
       .body = fix,
       .script = ScriptedAnswer("FixforeignKey", "E_EXCEPT", "sql"),
       .refused = "FixforeignKey",
       .status = 422,
       .expectedBody = ErrorBody("422 Kernel E_EXCEPT", "sql"),
       .expectedType = kJsonType},
      {.what = "fix: another code",
       .method = "PUT",
       .path = "/file/import",
       .body = fix,
       .script = ScriptedAnswer("FixforeignKey", "S_FALSE", "no"),
       .refused = "FixforeignKey",
       .status = 500,
       .expectedBody = ErrorBody("500 Kernel S_FALSE", "no"),
       .expectedType = kJsonType},
  };
  // The no-body case expands through UnreadableBodies like the preview's. The message here is
  // "does not have essential field".
  for (RouteCase& c : UnreadableBodies({.what = "no body",
                      .method = "PUT",
                      .path = "/file/import",
                      .body = "",
                      .status = 422,
                      .expectedBody = ErrorBody("422", "Request does not have essential field")}))
    cases.push_back(c);
  for (const RouteCase& c : cases) {
    Check(c);
    // Every refusal other than a scripted engine result must be given before FixforeignKey is
    // called.
    if (c.status != 204 && c.refused.empty()) {
      const std::vector<std::string> calls = engine.JournalCalls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "FixforeignKey"), 0) << c.what;
    }
  }
  // GET is not among this path's methods, so the reply is a 405 with an empty text body.
  ExpectReply(Send("GET", "/file/import"), 405, "", kTextType);
}

// An import that outlasts idle_connection_timeout still gets its reply, and the server
// answers other requests meanwhile: the import runs on the long-running lane.
TEST_F(ImportRoutes, ALongImportGetsItsReply) {
  Json::Value overrides;
  // The idle timeout is set to 1, while the scripted Import below sleeps 2500 ms.
  overrides["app"]["idle_connection_timeout"] = 1;
  StartWith(kCatalogue, overrides);
  const std::string fid = Uploaded("name\nB5\n");
  // Import sleeps 2500 ms before it answers.
  engine.Script(R"({"op": "Import", "sleep_ms": 2500})");
  // The import runs on its own thread so that a second request can be sent while it sleeps.
  std::future<Reply> import = std::async(std::launch::async, [&] {
    return Send("POST", "/file/import",
                R"({"fid": ")" + fid + R"(", "tid": ")" + kHoles +
                    R"(", "onerror": 1, "columns": [{"receiver": "borehole_name", "source": "name"}]})");
  });
  // Spins until the journal shows that Import has started, or until the import has already
  // answered. Either way the probe below is sent after Import was reached.
  while (engine.Journal().find("Import;") == std::string::npos &&
         import.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {}
  // A separate client connection. A 200 here, while Import still sleeps, shows that the server
  // keeps serving other requests.
  EXPECT_EQ(NewClient().Send("GET", "/server_info").status, 200);
  const Reply r = import.get();
  EXPECT_EQ(r.status, 200) << r.body;
  // Counts of 1, for the file's single data row "B5".
  EXPECT_EQ(r.body, R"({"message":"Ok","data":"Всего обработано: 1\nДобавлено: 1\n\n"})");
}

TEST_F(ImportRoutes, MalformedIdsAndOptions) {
  StartWith(kCatalogue);
  const std::string guid = "0A0A0A0A-0000-4000-8000-00000000000A";
  // One id with an extra "x" after the GUID, and one GUID missing its first character, in the
  // preview path. Each is checked for the POST method only.
  CheckMalformedIds({{"/file/" + guid + "x/raw/bycol", guid + "x", {"POST"}, ""},
                     {"/file/" + guid.substr(1) + "/raw/byrow", guid.substr(1) + "/", {"POST"}, ""}},
                    "{}");
  // The methods each path must list in its OPTIONS reply. The import path takes POST and PUT,
  // while the preview path takes POST only.
  CheckOptions({{"/file/import", "OPTIONS,POST,PUT"}, {"/file/" + guid + "/raw/bycol", "OPTIONS,POST"}}, "{}");
}

}  // namespace
