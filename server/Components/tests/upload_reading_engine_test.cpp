// An upload's header, preview and raw lines on the real engine: a header of many names, alike
// ones included, read whole and in order; a line longer than the configured bound refused
// 422 naming it by each of the three reads, a preview longer than its bound by the preview
// and the header read; a failed preview answered as an error.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <web/log.h>

#include <cstdlib>
#include <string>

#include "engine_routes.h"
#include "lodegate/test/uploads.h"

namespace lodegate::test {
namespace {

class UploadReadingEngine : public EngineRouteTest {
 protected:
  void StartWithLineLimit(int limit) { StartWith("csv_line_limit", limit); }
  void StartWith(const std::string& key, int value) {
    Json::Value overrides(Json::objectValue);
    overrides["custom_config"][key] = value;
    Start(overrides);
    client = LoggedInClient();
  }
  std::string Uploaded(const std::string& content) {
    const Reply r = client->Send("POST", "/uploads/newfile", FilePart("data.csv", content) + Closing(), kMultipart);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["fid"].asString();
  }
};

TEST_F(UploadReadingEngine, AWideHeaderGivesEveryNameInOrder) {
  StartServer();
  std::string header;
  Json::Value columns(Json::arrayValue);
  for (int i = 0; i < 20000; ++i) {
    const std::string name = i % 4 ? "c" + std::to_string(i % 5) : "\"n;" + std::to_string(i) + "\"";
    header += (i ? ";" : "") + name;
    columns.append(i % 4 ? name : "n;" + std::to_string(i));
  }
  const std::string fid = Uploaded(header + "\n1;2\n");
  const Reply r = Send("GET", "/file/" + fid + "?delimiter=%3B");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.json["columns"], columns);
  const Reply preview = Send("POST", "/file/" + fid + "/raw/bycol", R"({"delimiter": ";"})");
  ASSERT_EQ(preview.status, 200) << preview.body.substr(0, 300);
  EXPECT_EQ(preview.json["RowCount"].asInt(), 20000);
  EXPECT_EQ(preview.json["Data"]["col20000"], ParseJson(R"(["c4", "-"])"));
  EXPECT_EQ(preview.json["Data"]["col2"], ParseJson(R"(["c1", "2"])"));
}

TEST_F(UploadReadingEngine, ALineLongerThanTheBoundIsRefusedNamingIt) {
  StartWithLineLimit(16);
  const std::string fid = Uploaded("name;depth\nH1;1\nH2;" + std::string(14, '7') + "\nH3;3\n");
  ASSERT_EQ(Send("GET", "/file/" + fid + "?delimiter=%3B").json["columns"], ParseJson(R"(["name", "depth"])"));
  const std::string refusal = "Line 3 is longer than 16 characters";
  for (const std::string layout : {"bycol", "byrow", "byobj", "byarray", "byarrayobj"}) {
    SCOPED_TRACE(layout);
    const Reply r = Send("POST", "/file/" + fid + "/raw/" + layout, R"({"delimiter": ";"})");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["status"].asString(), "422");
    EXPECT_EQ(r.json["message"].asString(), refusal);
  }
  const Reply raw = Send("GET", "/file/" + fid + "/raw");
  EXPECT_EQ(raw.status, 422) << raw.body;
  EXPECT_EQ(raw.json["message"].asString(), refusal);

  // A quoted cell whose line breaks carry the record past the bound: the line it starts on.
  const std::string quoted = Uploaded("\"a\nb\nc\nd\ne\nf\ng\nh\ni\";x\n1;2\n");
  const Reply header = Send("GET", "/file/" + quoted + "?delimiter=%3B");
  EXPECT_EQ(header.status, 422) << header.body;
  EXPECT_EQ(header.json["message"].asString(), "Line 1 is longer than 16 characters");
}

// A preview whose text would pass "csv_preview_limit" is refused 422 naming the bound, by
// the preview and by the header read; one at the bound is the engine's text.
TEST_F(UploadReadingEngine, APreviewPastTheBoundIsRefusedNamingIt) {
  const std::string byArray = R"({ "RowCount" : 3, "Data" : [["x", "y"], ["1", "2"], ["3", "-"]] })";
  StartWith("csv_preview_limit", static_cast<int>(byArray.size()));
  const std::string fid = Uploaded("x;y\n1;2\n3\n");
  const std::string refusal = "The preview is longer than " + std::to_string(byArray.size()) + " bytes";
  for (const std::string layout : {"bycol", "byrow", "byobj", "byarray", "byarrayobj"}) {
    SCOPED_TRACE(layout);
    const Reply r = Send("POST", "/file/" + fid + "/raw/" + layout, R"({"delimiter": ";"})");
    if (layout == "byarray") {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, byArray);
      continue;
    }
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(r.json["status"].asString(), "422");
    EXPECT_EQ(r.json["message"].asString(), refusal);
  }
  EXPECT_EQ(Send("GET", "/file/" + fid + "?delimiter=%3B").json["columns"], ParseJson(R"(["x", "y"])"));
  const std::string wide = Uploaded(std::string(40, 'h') + ";" + std::string(40, 'i') + "\n1\n");
  const Reply header = Send("GET", "/file/" + wide + "?delimiter=%3B");
  EXPECT_EQ(header.status, 422) << header.body;
  EXPECT_EQ(header.json["message"].asString(),
            "The preview is longer than " + std::to_string(byArray.size()) + " bytes");
}

// A preview the engine could not write is an error reply with a log line, never 200: a file
// too short to hold a line 422, a failure of the engine's own (here an unknown ANSI code
// page) 500, neither naming the server's path. The header read of the short file keeps its
// names empty.
TEST_F(UploadReadingEngine, AFailedPreviewIsAnErrorWithALogLine) {
  const char* charset = std::getenv("LODEBASE_ANSI_CHARSET");
  const std::string saved = charset ? charset : "";
  ::setenv("LODEBASE_ANSI_CHARSET", "NO-SUCH-CHARSET", 1);  // before the server's threads start
  StartServer();
  const std::string shortFile = Uploaded("a;b");
  const std::string fid = Uploaded("x;y\n1;2\n");
  const struct {
    std::string what, fid, body;
    int status;
    std::string tag, message, log;
  } cases[] = {
      {"three bytes", shortFile, "{}", 422, "422", "The file holds fewer than four bytes",
       "Response 422: Unprocessable Entity \nTCSVImport.Preview: the file holds fewer than four bytes: "},
      {"an unknown code page", fid, R"({"encoding": 3})", 500, "500 Kernel UnknownError",
       "The file could not be previewed",
       "Response 500: Internal Server Error \nThe preview failed: TCSVImport.Preview: unknown ANSI character set "
       "NO-SUCH-CHARSET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    web::LogCapture log;
    const Reply r = Send("POST", "/file/" + c.fid + "/raw/byrow", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json["status"].asString(), c.tag);
    EXPECT_EQ(r.json["message"].asString(), c.message);
    EXPECT_TRUE(log.contains(c.log));
  }
  const Reply header = Send("GET", "/file/" + shortFile);
  EXPECT_EQ(header.status, 200) << header.body;
  EXPECT_EQ(header.json["columns"], ParseJson("[]"));
  Stop();
  if (charset)
    ::setenv("LODEBASE_ANSI_CHARSET", saved.c_str(), 1);
  else
    ::unsetenv("LODEBASE_ANSI_CHARSET");
}

}  // namespace
}  // namespace lodegate::test
