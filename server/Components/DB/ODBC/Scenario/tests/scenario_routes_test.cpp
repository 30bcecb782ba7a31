// The import scenario routes over loopback HTTP: a scenario's walk through every route, the
// body checks, identifiers that are no GUID, concurrent creations against a listing, the
// lifetime of scenarios, changes racing deletions, and the streamed list.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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
  std::string NotFound(const std::string& sid) const { return JsonError("404", "Not Found " + sid + ".json"); }
  // Dates the scenario's file back by some days, as if it was last changed then.
  void Age(const std::string& sid, int days) const {
    fs::last_write_time(Folder() / (sid + ".json"), fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  }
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
  const std::string path = sid + ".json";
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
    EXPECT_EQ(Entries(), std::set<std::string>{sid + ".json"});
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
      EXPECT_EQ(Entries(), std::set<std::string>{sid + ".json"});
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
  ExpectReply(Send("GET", "/odbc/scenario/" + guid), 500, JsonError("500", "Can't open " + guid + ".json"), kJsonType);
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

// Scenarios are kept until deleted unless scenario_ttl gives them days (saved filters' own
// lifetime plays no part); an expired one answers 404 to every route and is never brought
// back by a change.
TEST_F(ScenarioRoutes, ScenariosAreKeptUntilDeletedUnlessALifetimeIsSet) {
  const struct {
    Json::Value ttl;  // null: absent
    bool kept;
  } cases[] = {{Json::Value(), true}, {0, true}, {-3, true}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("scenario_ttl " + WriteJson(c.ttl));
    Json::Value overrides;
    overrides["custom_config"]["filter_ttl"] = 1;
    if (!c.ttl.isNull()) overrides["custom_config"]["scenario_ttl"] = c.ttl;
    StartWith(kCatalogue, overrides);
    const std::string body = R"({"name": "old", "data": {"columns": [1, 2]}})";
    if (c.kept) {
      const Reply made = Send("POST", "/odbc/newscenario", body);
      ASSERT_EQ(made.status, 201);
      const std::string sid = made.json["sid"].asString();
      Age(sid, 1000);
      ExpectReply(Send("GET", "/odbc/scenario/" + sid), 200, WriteJson(made.json), kJsonType);
      EXPECT_EQ(Send("GET", "/odbc").json["scenarios"][0], made.json);
      ExpectReply(Send("PUT", "/odbc/scenario/" + sid, R"({"name": "renamed"})"), 204, "", kJsonType);
      EXPECT_EQ(Send("GET", "/odbc/scenario/" + sid).json["name"], "renamed");
      ExpectReply(Send("DELETE", "/odbc/scenario/" + sid), 204, "", kJsonType);
    } else {
      // Each route meets a scenario that expired while its file still stands.
      const std::pair<std::string, std::string> requests[] = {
          {"GET", ""}, {"PUT", R"({"name": "again", "data": 2})"}, {"PUT", R"({"name": "again"})"}, {"DELETE", ""}};
      for (const auto& [method, request] : requests) {
        SCOPED_TRACE(method + " " + request);
        const Reply made = Send("POST", "/odbc/newscenario", body);
        ASSERT_EQ(made.status, 201);
        const std::string sid = made.json["sid"].asString();
        Age(sid, 2);
        ExpectReply(Send(method, "/odbc/scenario/" + sid, request), 404, NotFound(sid), kJsonType);
        EXPECT_EQ(Entries(), std::set<std::string>{});
      }
      ExpectReply(Send("GET", "/odbc"), 204, "", kJsonType);
    }
    EXPECT_EQ(Entries(), std::set<std::string>{});
  }
}

// A change and a deletion of one scenario sent at once, the deletion a little later round
// after round so that it falls before, inside and after the change: whichever comes first,
// the scenario ends deleted, and the change answers 204 or 404, never bringing it back.
TEST_F(ScenarioRoutes, AScenarioDeletedDuringAChangeStaysDeleted) {
  StartWith(kCatalogue);
  Client changer = LoggedInClient();
  Client deleter = LoggedInClient();
  const std::string change = R"({"name": "changed", "data": ")" + std::string(20000, 'c') + "\"}";
  std::map<int, int> changes;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const Reply made = Send("POST", "/odbc/newscenario", R"({"name": "s", "data": 1})");
    ASSERT_EQ(made.status, 201);
    const std::string path = "/odbc/scenario/" + made.json["sid"].asString();
    std::barrier start(2);
    Reply changed, deleted;
    std::thread put([&] {
      start.arrive_and_wait();
      changed = changer.Send("PUT", path, change);
    });
    start.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 16)));
    deleted = deleter.Send("DELETE", path);
    put.join();
    ++changes[changed.status];
    EXPECT_TRUE(changed.status == 204 || changed.status == 404) << changed.status << " " << changed.body;
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    EXPECT_EQ(Send("GET", path).status, 404);
    ASSERT_EQ(Entries(), std::set<std::string>{}) << "changed: " << changed.status;
  }
  std::string seen;
  for (const auto& [status, count] : changes) seen += " " + std::to_string(status) + " x" + std::to_string(count);
  std::cout << "changes racing deletions answered:" << seen << "\n";
}

// Texts that are not UTF-8 in any member, or a name, source or receiver with a NUL, are
// refused 422 by POST and PUT, and nothing is stored or changed; any UTF-8 text is taken and
// given back as sent.
TEST_F(ScenarioRoutes, TextsThatAreNotUtf8AreRefusedAndNothingStored) {
  StartWith(kCatalogue);
  const std::string honest =
      "{\"name\": \"\xD0\x9A\xD0\xB2\xD0\xB0\xD1\x80\xD1\x86 \xF0\x9F\x92\x8E\", \"data\": {\"\xD0\xBA\": "
      "[\"\xE2\x9B\x8F\", \"\\u00e9\\ud83d\\udc8e\"]}, \"source\": \"\xC3\xA9\", \"receiver\": \"r\"}";
  const Reply made = Send("POST", "/odbc/newscenario", honest);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string sid = made.json["sid"].asString();
  Json::Value expected = ParseJson(honest);
  expected["sid"] = sid;
  EXPECT_EQ(made.json, expected);
  ExpectReply(Send("GET", "/odbc/scenario/" + sid), 200, WriteJson(expected), kJsonType);

  const struct {
    std::string body, member;
  } cases[] = {
      {"{\"name\": \"\xFF\xFE\", \"data\": 1}", "name"},
      {"{\"name\": \"a\\u0000b\", \"data\": 1}", "name"},
      {"{\"name\": \"n\", \"data\": \"\xC3\"}", "data"},
      {"{\"name\": \"n\", \"data\": {\"k\xFF\": 1}}", "data"},
      {"{\"name\": \"n\", \"data\": [1, [\"\xED\xA0\x80\"]]}", "data"},
      {"{\"name\": \"n\", \"data\": \"\\udc00\"}", "data"},
      {"{\"name\": \"n\", \"data\": 1, \"source\": \"\xFF\"}", "source"},
      {"{\"name\": \"n\", \"data\": 1, \"receiver\": \"a\xC0\xAF\"}", "receiver"},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"POST", "PUT"}) {
      SCOPED_TRACE(method + " " + c.body);
      const std::string path = method == "POST" ? "/odbc/newscenario" : "/odbc/scenario/" + sid;
      ExpectReply(Send(method, path, c.body), 422, JsonError("422", c.member + " is incorrect"), kJsonType);
      EXPECT_EQ(Entries(), std::set<std::string>{sid + ".json"});
      ExpectReply(Send("GET", "/odbc/scenario/" + sid), 200, WriteJson(expected), kJsonType);
    }
  }
}

// "data" is kept as the client sent it, without its white space: members in their order,
// numbers as written, whatever their size.
TEST_F(ScenarioRoutes, DataIsKeptAsSent) {
  StartWith(kCatalogue);
  const std::string data = R"({"z":1,"a":{"y":123456789012345678901234567890,"x":1.50,"w":-0,"v":1E5},"t":"\u0041\n"})";
  const Reply made = Send("POST", "/odbc/newscenario", "{\"name\": \"n\",\n \"data\": " + data + " }");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string sid = made.json["sid"].asString();
  const std::string record = R"({"data":)" + data + R"(,"name":"n","receiver":"","sid":")" + sid + R"(","source":""})";
  EXPECT_EQ(made.body, record);
  ExpectReply(Send("GET", "/odbc/scenario/" + sid), 200, record, kJsonType);
  ExpectReply(Send("PUT", "/odbc/scenario/" + sid, R"({"name": "m"})"), 204, "", kJsonType);
  ExpectReply(Send("GET", "/odbc/scenario/" + sid), 200,
              R"({"data":)" + data + R"(,"name":"m","receiver":"","sid":")" + sid + R"(","source":""})", kJsonType);
}

// "data" may nest 64 arrays and objects deep; deeper is refused 422 before the body is
// parsed, also past what the parser takes at all, and nothing is stored.
TEST_F(ScenarioRoutes, DataNestedPastTheBoundIsRefused) {
  StartWith(kCatalogue);
  auto nested = [](int depth) {
    std::string data = "1";
    for (int i = 0; i < depth; ++i) data = (i % 2 ? "{\"k\": " : "[") + data + (i % 2 ? "}" : "]");
    return R"({"name": "deep", "data": )" + data + "}";
  };
  const Reply made = Send("POST", "/odbc/newscenario", nested(64));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string sid = made.json["sid"].asString();
  EXPECT_EQ(made.json["data"], ParseJson(nested(64))["data"]);
  EXPECT_EQ(Send("GET", "/odbc/scenario/" + sid).json, made.json);
  const std::string refusal = JsonError("422", "data is nested deeper than 64 levels");
  for (const int depth : {65, 5000}) {
    for (const std::string method : {"POST", "PUT"}) {
      SCOPED_TRACE(method + " " + std::to_string(depth));
      const std::string path = method == "POST" ? "/odbc/newscenario" : "/odbc/scenario/" + sid;
      ExpectReply(Send(method, path, nested(depth)), 422, refusal, kJsonType);
      EXPECT_EQ(Entries(), std::set<std::string>{sid + ".json"});
      EXPECT_EQ(Send("GET", "/odbc/scenario/" + sid).json, made.json);
    }
  }
  // The bound is on "data": another member nested as deep is the body's own fault.
  ExpectReply(Send("POST", "/odbc/newscenario", R"({"name": [[[[1]]]], "data": 1})"), 422,
              JsonError("422", "name is incorrect"), kJsonType);
}

// The list goes out record by record as it is read (chunked, never built whole), each
// record as its own route gives it; the folder holds the records only, and a copy of them
// all left there by an earlier version is removed.
TEST_F(ScenarioRoutes, TheListIsSentRecordByRecord) {
  fs::create_directories(Folder());
  std::ofstream(Folder() / "index.json") << R"({"scenarios": [{"name": "stale"}]})";
  StartWith(kCatalogue);
  std::map<std::string, Json::Value> made;
  for (int i = 0; i < 30; ++i) {
    const std::string body = "{\"name\": \"\xD0\xA1\xD1\x85\xD0\xB5\xD0\xBC\xD0\xB0 " + std::to_string(i) +
                             "\", \"data\": {\"rows\": \"" + std::string(40000 + i, 'r') + "\"}, \"source\": \"s\"}";
    const Reply r = Send("POST", "/odbc/newscenario", body);
    ASSERT_EQ(r.status, 201) << r.body;
    made[r.json["sid"].asString()] = r.json;
  }
  const Reply list = Send("GET", "/odbc");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type"), kJsonType);
  EXPECT_EQ(list.header("Transfer-Encoding"), "chunked");
  ASSERT_EQ(list.json["scenarios"].size(), made.size());
  std::set<std::string> entries;
  for (const Json::Value& record : list.json["scenarios"]) {
    const std::string sid = record["sid"].asString();
    EXPECT_EQ(record, made[sid]);
    const Reply one = Send("GET", "/odbc/scenario/" + sid);
    EXPECT_NE(list.body.find(one.body), std::string::npos) << "listed otherwise than read: " << sid;
    entries.insert(sid + ".json");
  }
  EXPECT_EQ(Entries(), entries);

  // After a restart the index is read from the records alone: the same list, and each
  // login's scenarios still count against its quota.
  uintmax_t stored = 0;
  for (const std::string& entry : entries) stored += fs::file_size(Folder() / entry);
  Json::Value overrides;
  overrides["custom_config"]["disk_quota_per_login"] = static_cast<Json::UInt64>(stored + 1000);
  StartWith(kCatalogue, overrides);
  const Reply again = Send("GET", "/odbc");
  EXPECT_EQ(again.json, list.json);
  const Reply full =
      Send("POST", "/odbc/newscenario", R"({"name": "one more", "data": ")" + std::string(40000, 'x') + "\"}");
  EXPECT_EQ(full.status, 507) << full.body;
}

}  // namespace
