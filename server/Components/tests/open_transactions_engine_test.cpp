// The routes that write, on the real engine: after each reply, refusals included, no session
// of the server sits inside a transaction, where it would hold its locks on the tables it
// touched (and its snapshot) until its next request.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_routes.h"
#include "lodegate/test/uploads.h"

namespace lodegate::test {
namespace {

class OpenTransactions : public EngineRouteTest {};

// Steps run in array order, and later steps use IDs that earlier ones store: the table steps need
// pid, the column steps need holes, and the row steps need row from "new row". Steps therefore
// cannot be reordered freely. After every reply, whatever its status, the count read with
// kSessionsInATransaction must be "0".
TEST_F(OpenTransactions, NoWriteRouteLeavesItsSessionInATransaction) {
  StartServer();
  // These start empty. The keep callbacks fill pid, holes, au, grade, classes and row, and the
  // uploads before the loop fill fidLarge and fidSmall. The path and body lambdas capture them by
  // reference, so each value is read when its step runs, not when steps[] is built.
  std::string pid, holes, au, grade, classes, row, fidLarge, fidSmall;
  // Builds a semicolon-separated file with a header and rows numbered from 0. For example, file(3,
  // "4") gives "B0;0;1;4", "B1;1;1;4" and "B2;2;1;4". Both uploads reuse the names B0 onwards, so
  // the small file's rows are already stored after the large import. That is why its mode-1 import
  // expects 422 and its mode-2 import expects 200.
  const auto file = [](int rows, const std::string& value) {
    std::string content = "borehole_name;x;col_length;au\n";
    for (int i = 0; i < rows; ++i) content += "B" + std::to_string(i) + ";" + std::to_string(i) + ";1;" + value + "\n";
    return content;
  };
  // Links each of the four file columns to the receiver of the same name; onError is sent as the
  // import's "onerror" mode.
  const auto import = [&](const std::string& fid, int onError) {
    return R"({"fid": ")" + fid + R"(", "tid": ")" + holes + R"(", "onerror": )" + std::to_string(onError) +
           R"(, "delimiter": ";", "columns": [{"receiver": "borehole_name", "source": "borehole_name"},
           {"receiver": "x", "source": "x"}, {"receiver": "col_length", "source": "col_length"},
           {"receiver": "au", "source": "au"}]})";
  };
  // id(x) makes a keep callback that stores the reply's "ID" into x by reference. The variables
  // are locals of the test and outlive steps[].
  const auto id = [](std::string& into) { return [&into](const Reply& r) { into = r.json["ID"].asString(); }; };
  // path and body are functions so they are evaluated only when the step runs, after the earlier
  // steps have filled the IDs; keep may be nullptr.
  const struct Step {
    const char* what;
    std::string method;
    std::function<std::string()> path, body;
    int status;
    std::function<void(const Reply&)> keep;
  } steps[] = {
      {"new project", "POST", [] { return "/projects/newproject"; }, [] { return R"({"newname": "Writes"})"; }, 201,
       id(pid)},
      {"new table", "POST", [&] { return "/project/" + pid + "/newtable"; },
       [] { return R"({"grouptable": 20, "nametable": "Boreholes"})"; }, 201, id(holes)},
      {"new column", "POST", [&] { return "/table/" + holes + "/newcolumn"; },
       [] { return R"({"newname": "Au", "colname": "au", "typedata": 1, "typecolumn": 101})"; }, 201, id(au)},
      {"column renamed", "PUT", [&] { return "/table/" + holes + "/column/" + au; },
       [] { return R"({"newname": "Gold"})"; }, 204, nullptr},
      {"column name taken", "POST", [&] { return "/table/" + holes + "/newcolumn"; },
       [] { return R"({"newname": "Gold", "colname": "au", "typedata": 1, "typecolumn": 101})"; }, 422, nullptr},
      {"formula column", "POST", [&] { return "/table/" + holes + "/newcolumn"; },
       [] {
         // The test later replaces this formula with "nickel * 2", which names no column of the
         // table; after that, the refresh step is expected to answer 422.
         return R"({"newname": "Grade", "colname": "grade", "typedata": 1, "typecolumn": 111, "formula": "au * 2"})";
       },
       201, id(grade)},
      {"list column", "POST", [&] { return "/table/" + holes + "/newcolumn"; },
       [] { return R"({"newname": "Class", "colname": "cls", "typedata": 0, "typecolumn": 121})"; }, 201, id(classes)},
      {"list item", "POST", [&] { return "/table/" + holes + "/column/" + classes + "/newitem"; },
       [] { return R"({"num": 10, "name": "Rich", "formula": "au >= 3"})"; }, 201, nullptr},
      {"import of 2,000 rows", "POST", [] { return "/file/import"; }, [&] { return import(fidLarge, 1); }, 200,
       nullptr},
      {"import stopped by a duplicate", "POST", [] { return "/file/import"; }, [&] { return import(fidSmall, 1); }, 422,
       nullptr},
      {"replace import", "POST", [] { return "/file/import"; }, [&] { return import(fidSmall, 2); }, 200, nullptr},
      {"formula refresh", "PUT", [&] { return "/table/" + holes + "/column/" + grade + "/refresh"; }, [] { return ""; },
       204, nullptr},
      {"list refresh", "PUT", [&] { return "/table/" + holes + "/column/" + classes + "/refresh"; }, [] { return ""; },
       204, nullptr},
      {"failed refresh", "PUT", [&] { return "/table/" + holes + "/column/" + grade; },
       [] { return R"({"formula": "nickel * 2"})"; }, 204, nullptr},
      {"refresh refused", "PUT", [&] { return "/table/" + holes + "/column/" + grade + "/refresh"; }, [] { return ""; },
       422, nullptr},
      {"new row", "POST", [&] { return "/table/" + holes + "/newline"; }, [] { return ""; }, 201,
       [&](const Reply& r) { row = std::to_string(r.json["id"].asInt()); }},
      {"row changed", "PUT", [&] { return "/table/" + holes + "/data/" + row; },
       [] { return R"({"borehole_name": "N1", "x": 5})"; }, 204, nullptr},
      {"row refused", "PUT", [&] { return "/table/" + holes + "/data/" + row; },
       [] { return R"({"borehole_name": "B1"})"; }, 422, nullptr},
      {"rows changed", "PUT", [&] { return "/table/" + holes + "/multidata"; },
       [&] { return R"({"y": 7, "PK": [)" + row + "]}"; }, 204, nullptr},
      {"row deleted", "DELETE", [&] { return "/table/" + holes + "/data/" + row; }, [] { return ""; }, 204, nullptr},
      {"column deleted", "DELETE", [&] { return "/table/" + holes + "/column/" + classes; }, [] { return ""; }, 204,
       nullptr},
      {"table renamed", "PUT", [&] { return "/table/" + holes; }, [] { return R"({"newname": "Holes"})"; }, 204,
       nullptr},
  };
  // Posts a multipart file and returns the reply's "fid". A non-200 status is recorded without
  // stopping the test, and the returned fid is whatever the reply holds.
  const auto upload = [&](const std::string& content) {
    const Reply r = client->Send("POST", "/uploads/newfile", FilePart("data.csv", content) + Closing(), kMultipart);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["fid"].asString();
  };
  // Both uploads run before the loop because the import steps read fidLarge and fidSmall when
  // their bodies are built.
  fidLarge = upload(file(2000, "1.5"));
  fidSmall = upload(file(3, "4"));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Reply r = Send(step.method, step.path(), step.body());
    // ASSERT ends the test at the first unexpected status, since every later step may depend on
    // IDs the failed step would have kept.
    ASSERT_EQ(r.status, step.status) << r.body;
    if (step.keep) step.keep(r);
    // Runs after refused steps too (the 422 ones), so a refusal must also leave no session inside
    // a transaction.
    EXPECT_EQ(Scalar(kSessionsInATransaction), "0");
  }
}

}  // namespace
}  // namespace lodegate::test
