// An upload's header, preview and raw lines on the real engine: a header of many names, alike
// ones included, read whole and in order; a line longer than the configured bound refused
// 422 naming it by each of the three reads.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "engine_routes.h"
#include "lodegate/test/uploads.h"

namespace lodegate::test {
namespace {

class UploadReadingEngine : public EngineRouteTest {
 protected:
  void StartWithLineLimit(int limit) {
    Json::Value overrides(Json::objectValue);
    overrides["custom_config"]["csv_line_limit"] = limit;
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

}  // namespace
}  // namespace lodegate::test
