// The import scenario routes over loopback HTTP: a scenario's walk through every route, the
// body checks, identifiers that are no GUID, and concurrent creations against a listing.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lodegate/test/routes.h"

using namespace lodegate::test;
namespace fs = std::filesystem;

namespace {

const std::string kCatalogue = R"({"projects": []})";

std::string JsonError(const std::string& status, const std::string& message) {
  Json::Value error;
  error["message"] = message;
  error["status"] = status;
  return WriteJson(error);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class ScenarioRoutes : public FakeRouteTest {
 protected:
  fs::path Folder() const { return dir() / "scenarios"; }
  std::string FolderText() const { return Folder().string() + "/"; }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder())) names.insert(e.path().filename().string());
    return names;
  }
};

// Create, list, read, change with and without "data", delete: each reply whole, the files
// as they stand after each step.
TEST_F(ScenarioRoutes, AScenarioWalksThroughEveryRoute) {
  StartWith(kCatalogue);
  const Reply created =
      Send("POST", "/odbc/newscenario", R"({"name": " Holes ", "data": {"map": [1, "a"]}, "source": "src "})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.header("Content-Type"), kJsonType);
  const std::string sid = created.json["sid"].asString();
  Json::Value expected = ParseJson(R"({"data": {"map": [1, "a"]}, "name": "Holes", "receiver": "", "source": "src"})");
  expected["sid"] = sid;
  EXPECT_EQ(created.json, expected);
  std::ifstream stored(Folder() / (sid + ".json"));
  Json::Value onDisk = ParseJson(std::string(std::istreambuf_iterator<char>(stored), {}));
  // The login's user name, whose disk quota the scenario counts against; in no reply.
  EXPECT_TRUE(onDisk["user"].isString() && !onDisk["user"].asString().empty()) << onDisk;
  onDisk.removeMember("user");
  EXPECT_EQ(onDisk, expected);

  Json::Value index;
  index["scenarios"].append(expected);
  ExpectReply(Send("GET", "/odbc"), 200, WriteJson(index), kJsonType);
  for (const std::string& id : {sid, Lower(sid)})
    ExpectReply(Send("GET", "/odbc/scenario/" + id), 200, WriteJson(expected), kJsonType);

  // Without "data" only the name changes; with it every member comes from the body.
  ExpectReply(Send("PUT", "/odbc/scenario/" + Lower(sid), R"({"name": "Renamed"})"), 204, "", kJsonType);
  expected["name"] = "Renamed";
  ExpectReply(Send("GET", "/odbc/scenario/" + sid), 200, WriteJson(expected), kJsonType);
  ExpectReply(Send("PUT", "/odbc/scenario/" + sid, R"({"name": "N", "data": null, "receiver": "r"})"), 204, "",
              kJsonType);
  expected = ParseJson(R"({"data": null, "name": "N", "receiver": "r", "source": ""})");
  expected["sid"] = sid;
  ExpectReply(Send("GET", "/odbc/scenario/" + sid), 200, WriteJson(expected), kJsonType);

  ExpectReply(Send("DELETE", "/odbc/scenario/" + sid), 204, "", kJsonType);
  const std::string path = FolderText() + sid + ".json";
  for (const char* method : {"GET", "DELETE"})
    ExpectReply(Send(method, "/odbc/scenario/" + sid), 404, JsonError("404", "Not Found " + path), kJsonType);
  ExpectReply(Send("PUT", "/odbc/scenario/" + sid, R"({"name": "x"})"), 404, JsonError("404", "Not Found " + path),
              kJsonType);
  ExpectReply(Send("GET", "/odbc"), 204, "", kJsonType);
  EXPECT_EQ(Entries(), std::set<std::string>{});
}

// The body checks of POST and PUT, each 422 with nothing stored.
TEST_F(ScenarioRoutes, BodiesAreCheckedBeforeAnythingIsStored) {
  StartWith(kCatalogue);
  const struct {
    std::string method, body, message;
  } cases[] = {
      {"POST", "", "Body is required"},
      {"POST", "[1]", "Body is required"},
      {"POST", R"({"data": 1})", "name is incorrect"},
      {"POST", R"({"name": 5, "data": 1})", "name is incorrect"},
      {"POST", R"({"name": "n"})", "data is required!"},
      {"POST", R"({"name": "n", "data": 1, "source": 5})", "source is incorrect"},
      {"POST", R"({"name": "n", "data": 1, "receiver": [1]})", "receiver is incorrect"},
      {"POST", R"({"name": "n", "data": 1, "source": null})", "source is incorrect"},
      {"PUT", R"({"data": 1})", "name is incorrect"},
      {"PUT", R"({"name": "n", "source": {}})", "source is incorrect"},
  };
  const Reply made = Send("POST", "/odbc/newscenario", R"({"name": "kept", "data": 1})");
  ASSERT_EQ(made.status, 201);
  const std::string sid = made.json["sid"].asString();
  const std::string stored = WriteJson(made.json);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    const std::string path = c.method == "POST" ? "/odbc/newscenario" : "/odbc/scenario/" + sid;
    ExpectReply(Send(c.method, path, c.body), 422, JsonError("422", c.message), kJsonType);
    EXPECT_EQ(Entries(), (std::set<std::string>{sid + ".json", "index.json"}));
    EXPECT_EQ(WriteJson(Send("GET", "/odbc/scenario/" + sid).json), stored);
  }
  // "data": null is a value.
  const Reply nullData = Send("POST", "/odbc/newscenario", R"({"name": "n", "data": null})");
  ASSERT_EQ(nullData.status, 201);
  EXPECT_TRUE(nullData.json.isMember("data") && nullData.json["data"].isNull());
}

// A scenario past the record bound is refused 413, one past the login's disk quota or the
// store's limit 507, each with its text and nothing stored or changed.
TEST_F(ScenarioRoutes, ScenariosPastTheirBoundsAreRefusedAndNothingStored) {
  const struct {
    std::string key;
    int status;
    std::string message;
  } cases[] = {
      {"store_record_max_size", 413, "Scenario of "},
      {"disk_quota_per_login", 507, "Disk quota exceeded: the login keeps "},
      {"scenario_store_max_size", 507, "Disk quota exceeded: the server's scenarios hold "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json::Value overrides;
    overrides["custom_config"][c.key] = 2000;
    overrides["custom_config"]["store_share_per_login"] = 100;  // the store's limit, not one login's share of it
    StartWith(kCatalogue, overrides);
    const Reply made =
        Send("POST", "/odbc/newscenario", R"({"name": "kept", "data": ")" + std::string(1000, 'd') + "\"}");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string sid = made.json["sid"].asString();
    const std::string big = R"({"name": "big", "data": ")" + std::string(2500, 'd') + "\"}";
    for (const std::string& path : {std::string("/odbc/newscenario"), "/odbc/scenario/" + sid}) {
      const Reply r = Send(path == "/odbc/newscenario" ? "POST" : "PUT", path, big);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.json["message"].asString().rfind(c.message, 0), 0u) << r.body;
      EXPECT_EQ(Entries(), (std::set<std::string>{sid + ".json", "index.json"}));
      EXPECT_EQ(Send("GET", "/odbc/scenario/" + sid).json["name"], "kept");
    }
    fs::remove_all(Folder());
    fs::create_directories(Folder());
  }
}

// Identifiers that are no GUID name no file; a stored file that does not parse is a 500.
TEST_F(ScenarioRoutes, PathsNameOnlyScenarioRecords) {
  StartWith(kCatalogue);
  const std::string guid = "0A0A0A0A-0000-4000-8000-00000000000A";
  CheckMalformedIds({{"/odbc/scenario/x", "x", {"GET", "DELETE"}, ""},
                     {"/odbc/scenario/" + guid + "0", guid + "0", {"GET", "DELETE"}, ""},
                     {"/odbc/scenario/..", "..", {"GET", "DELETE"}, ""}},
                    "");
  ExpectReply(Send("GET", "/odbc/scenario/..%2F..%2Fconfig"), 404, "Page not found", kTextType);
  fs::create_directories(Folder());
  std::ofstream(Folder() / (guid + ".json")) << "{broken";
  ExpectReply(Send("GET", "/odbc/scenario/" + guid), 500,
              JsonError("500", "Can't open " + FolderText() + guid + ".json"), kJsonType);
  std::ofstream(Folder() / "old.json.bak") << "{}";
  std::ofstream(Folder() / "myindex.json") << "{}";
  ExpectReply(Send("GET", "/odbc"), 204, "", kJsonType);  // the broken record is skipped, the rest is no record
  CheckOptions({{"/odbc", "OPTIONS,GET,HEAD"},
                {"/odbc/newscenario", "OPTIONS,POST"},
                {"/odbc/scenario/" + guid, "OPTIONS,GET,HEAD,PUT,DELETE"}},
               "");
}

// Eight clients create 50 scenarios each while another lists: every listing parses, and all
// 400 are listed at the end.
TEST_F(ScenarioRoutes, ConcurrentCreationsKeepEveryScenario) {
  StartWith(kCatalogue);
  std::atomic<bool> done{false};
  std::atomic<int> badLists{0};
  std::vector<Client> clients;
  for (int t = 0; t < 9; ++t) clients.push_back(LoggedInClient());
  std::thread lister([&] {
    Client& client = clients[8];
    while (!done) {
      const Reply r = client.Send("GET", "/odbc");
      if (r.status == 204) continue;
      if (r.status != 200 || !r.json["scenarios"].isArray()) ++badLists;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> created{0};
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      Client& client = clients[t];
      for (int i = 0; i < 50; ++i) {
        const Reply r = client.Send("POST", "/odbc/newscenario",
                                    R"({"name": "s)" + std::to_string(t * 50 + i) + R"(", "data": 1})");
        if (r.status == 201) ++created;
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  lister.join();
  EXPECT_EQ(created, 400);
  EXPECT_EQ(badLists, 0);
  const Reply list = Send("GET", "/odbc");
  ASSERT_EQ(list.status, 200);
  std::set<std::string> names;
  for (const Json::Value& s : list.json["scenarios"]) names.insert(s["name"].asString());
  EXPECT_EQ(names.size(), 400u);
}

}  // namespace
