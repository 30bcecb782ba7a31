// The upload routes over loopback HTTP against the fake engine: multipart uploads stored as
// a data file and its record, the list, one upload's record with its header names, its
// first lines, deletions; and the upload store's lifetimes.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Components/Import/UploadStore.h"
#include "Components/Util/Util.h"
#include "lodegate/test/routes.h"
#include "lodegate/test/uploads.h"

using namespace lodegate::test;
namespace fs = std::filesystem;

namespace {

const std::string kCatalogue = R"({"projects": []})";

std::string Md5Upper(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < length; ++i) text += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return text;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class FilesRoutes : public FakeRouteTest {
 protected:
  fs::path Uploads() const { return dir() / "uploads"; }
  std::string Folder() const { return Uploads().string() + "/"; }
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Uploads())) names.insert(e.path().filename().string());
    return names;
  }
  Reply Upload(const std::string& body) { return Send("POST", "/uploads/newfile", body, kMultipart); }
  // Uploads content under the client name; answers the FID.
  std::string Uploaded(const std::string& content, const std::string& name = "data.csv") {
    const Reply r = Upload(FilePart(name, content) + Closing());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json["fid"].asString();
  }
};

// One upload through every route: the record as stored, the list, the record with its header
// names (also under the lower-case FID), the first lines, and the deletion.
TEST_F(FilesRoutes, AnUploadIsStoredListedReadAndDeleted) {
  StartWith(kCatalogue);
  const std::string content = "Name;Depth;Note\r\nH1;12.5;first\r\nH2;7;second\r\n";
  const Reply up = Upload(TextPart("comment", "ignored") + FilePart("holes.csv", content) + Closing());
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.header("Content-Type"), kJsonType);
  const std::string fid = up.json["fid"].asString();
  ASSERT_TRUE(fid.size() == 36 && fid == Util::GUIDToString(*Util::ParseGUID(fid))) << fid;
  EXPECT_EQ(up.json["filename"].asString(), "holes.csv");
  EXPECT_EQ(up.json["size"].asUInt64(), content.size());
  EXPECT_EQ(up.json["md5"].asString(), Md5Upper(content));
  EXPECT_EQ(up.json["user"].asString(), "geologist");
  EXPECT_TRUE(up.json["time"].isIntegral());
  EXPECT_EQ(up.json.getMemberNames(), (std::vector<std::string>{"fid", "filename", "md5", "size", "time", "user"}));
  EXPECT_EQ(ReadAll(Uploads() / (fid + ".csv")), content);
  EXPECT_EQ(ParseJson(ReadAll(Uploads() / (fid + ".json"))), up.json);
  EXPECT_EQ(Entries(), (std::set<std::string>{fid + ".csv", fid + ".json"}));

  Json::Value index(Json::objectValue);
  index["files"].append(up.json);
  const Reply list = Send("GET", "/uploads");
  ExpectReply(list, 200, WriteJson(index), kJsonType);

  for (const std::string& id : {fid, Lower(fid)}) {
    engine.ClearJournal();
    const Reply one = Send("GET", "/file/" + id + "?delimiter=%3B");
    Json::Value expected = up.json;
    for (const char* name : {"Name", "Depth", "Note"}) expected["columns"].append(name);
    ExpectReply(one, 200, WriteJson(expected), kJsonType);
    EXPECT_EQ(engine.Journal(), "NewCSVImport;SetEncoding(1);CSVFile(" + Folder() + fid +
                                    ".csv);SetDelimiter(59);SetQuotes();Preview(0,1);");
  }
  ExpectReply(Send("GET", "/file/" + fid + "/raw"), 200, "Name;Depth;Note\nH1;12.5;first\nH2;7;second\n",
              "text/plain; charset=utf-8");

  ExpectReply(Send("DELETE", "/file/" + Lower(fid)), 204, "", kTextType);
  ExpectReply(Send("DELETE", "/file/" + fid), 404, ErrorBody("404", "Not Found " + Folder() + fid + ".json"),
              kTextType);
  ExpectReply(Send("GET", "/file/" + fid + "/raw"), 404, ErrorBody("404", "Not Found " + Folder() + fid + ".json"),
              kTextType);
  ExpectReply(Send("GET", "/uploads"), 204, "", kTextType);
  EXPECT_EQ(Entries(), std::set<std::string>{});
}

// Every body that is not exactly one file part is refused before anything is stored, and so
// is an upload whose user the engine cannot name.
TEST_F(FilesRoutes, RefusedUploadsStoreNothing) {
  StartWith(kCatalogue);
  const std::string file = FilePart("a.csv", "a;b\n1;2\n");
  const std::string refusal = ErrorBody("403", "Must only be one file");
  const struct {
    std::string what, body, contentType;
  } cases[] = {
      {"two files", file + FilePart("b.csv", "x\n") + Closing(), kMultipart},
      {"no part", Closing(), kMultipart},
      {"only a text field", TextPart("file", "a;b") + Closing(), kMultipart},
      {"not multipart", "a;b\n1;2\n", "text/csv"},
      {"JSON", R"({"file": "a;b"})", "application/json"},
      {"truncated", file, kMultipart},
      {"no boundary", file + Closing(), "multipart/form-data"},
      {"another boundary", file + Closing(), "multipart/form-data; boundary=other"},
      {"no body", "", kMultipart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectReply(Send("POST", "/uploads/newfile", c.body, c.contentType), 403, refusal, kTextType);
    EXPECT_EQ(Entries(), std::set<std::string>{});
  }
  // Without a login: 401 before the body is read.
  Client anonymous = NewClient();
  const Reply r = anonymous.Send("POST", "/uploads/newfile", file + Closing(), kMultipart);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(Entries(), std::set<std::string>{});
  engine.Script(ScriptedAnswer("GetUserInfo", "S_FALSE", "TgeoDB.GetUserInfo. refused. S_FALSE"));
  ExpectReply(Upload(file + Closing()), 500,
              ErrorBody("500 Kernel UnknownError", "TgeoDB.GetUserInfo. refused. S_FALSE"), kTextType);
  EXPECT_EQ(Entries(), std::set<std::string>{});
}

// An upload that would take the login past its disk quota, or the upload store past its
// limit, is refused 507 with its text; nothing of it stays and the earlier upload is kept.
TEST_F(FilesRoutes, UploadsPastTheDiskQuotaAreRefusedWithNothingStored) {
  const struct {
    std::string key, message;
  } cases[] = {
      {"disk_quota_per_login", "Disk quota exceeded: the login keeps "},
      {"upload_store_max_size", "Disk quota exceeded: the server's uploads hold "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Json::Value overrides;
    overrides["custom_config"][c.key] = "2K";
    StartWith(kCatalogue, overrides);
    const std::string fid = Uploaded(std::string(1000, 'a'));
    const Reply r = Upload(FilePart("b.csv", std::string(1000, 'b')) + Closing());
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.json["status"], "507");
    EXPECT_EQ(r.json["message"].asString().rfind(c.message, 0), 0u) << r.body;
    EXPECT_EQ(Entries(), (std::set<std::string>{fid + ".csv", fid + ".json"}));
    EXPECT_EQ(Send("DELETE", "/file/" + fid).status, 204);
    // The room is free again.
    const std::string again = Uploaded(std::string(1000, 'c'));
    EXPECT_EQ(Send("DELETE", "/file/" + again).status, 204);
  }
}

// The client's file name is a label: a name with a path or bytes that are not UTF-8 names no
// other file, and the data file is "<FID>.csv" in the upload folder whatever it says.
TEST_F(FilesRoutes, TheClientsFileNameIsOnlyALabel) {
  StartWith(kCatalogue);
  const struct {
    std::string sent, label;
  } cases[] = {
      {"../../escape.csv", "../../escape.csv"},
      {"/tmp/abs.json", "/tmp/abs.json"},
      {"bad\xFF\xFEname.csv", "bad\xEF\xBF\xBD\xEF\xBF\xBDname.csv"},
      {"index.json", "index.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const Reply r = Upload(FilePart(c.sent, "x\n") + Closing());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["filename"].asString(), c.label);
    const std::string fid = r.json["fid"].asString();
    EXPECT_TRUE(fs::exists(Uploads() / (fid + ".csv")));
    EXPECT_FALSE(fs::exists(dir() / "escape.csv"));
  }
  // Four records and their four data files; nothing else anywhere below.
  EXPECT_EQ(Entries().size(), 8u);
  EXPECT_EQ(Send("GET", "/uploads").json["files"].size(), 4u);
}

// The header line's names as the importer splits them: at "," without a delimiter, at the
// delimiter's first byte with one, quotes honoured, each name trimmed; [] for an empty file.
TEST_F(FilesRoutes, HeaderNamesFollowTheDelimiter) {
  StartWith(kCatalogue);
  const struct {
    std::string content, query;
    std::vector<std::string> columns;
  } cases[] = {
      {"a;b;c\n1;2;3\n", "?delimiter=%3B", {"a", "b", "c"}},
      {"a;b;c\n1;2;3\n", "", {"a;b;c"}},
      {"a;b;c\n", "?delimiter=%3B%3B", {"a", "b", "c"}},
      {"a,b,\"c,d\"\n", "", {"a", "b", "c,d"}},
      {" x ; y \n", "?delimiter=%3B", {"x", "y"}},
      {"'p;q';r\n", "?delimiter=%3B&quotation='", {"p;q", "r"}},
      {"", "?delimiter=%3B", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + c.query);
    const std::string fid = Uploaded(c.content);
    const Reply r = Send("GET", "/file/" + fid + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    Json::Value columns(Json::arrayValue);
    for (const std::string& name : c.columns) columns.append(name);
    EXPECT_EQ(r.json["columns"], columns);
  }
  // The encoding is 1, 2 or 3 when the parameter is exactly that digit, else 1; a preview of
  // another shape gives no names.
  const std::string fid = Uploaded("a,b\n");
  for (const auto& [query, code] : std::vector<std::pair<std::string, std::string>>{{"?encoding=2", "2"},
                                                                                    {"?encoding=3", "3"},
                                                                                    {"?encoding=4", "1"},
                                                                                    {"?encoding=02", "1"},
                                                                                    {"?encoding=", "1"}}) {
    SCOPED_TRACE(query);
    engine.ClearJournal();
    engine.Script(ScriptedAnswer("Preview(0,1)", "S_OK", "", R"({"RowCount": 0})"));
    const Reply r = Send("GET", "/file/" + fid + query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["columns"], Json::Value(Json::arrayValue));
    EXPECT_NE(engine.Journal().find("SetEncoding(" + code + ")"), std::string::npos) << engine.Journal();
  }
  // A record that does not parse is the route's 500, not a crash.
  std::ofstream(Uploads() / (fid + ".json"), std::ios::trunc) << "{broken";
  ExpectReply(Send("GET", "/file/" + fid), 500, ErrorBody("500", " Can't open " + Folder() + fid + ".json"), kTextType);
}

// The raw read: at most 50 lines, each ended by one line feed, a carriage return before it
// dropped; a data file gone from under its record is the route's 500.
TEST_F(FilesRoutes, RawReadsTheFirstFiftyLines) {
  StartWith(kCatalogue);
  std::string content, expected;
  for (int i = 1; i <= 200; ++i) {
    content += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    if (i <= 50) expected += "line " + std::to_string(i) + "\n";
  }
  const std::string fid = Uploaded(content);
  ExpectReply(Send("GET", "/file/" + fid + "/raw"), 200, expected, "text/plain; charset=utf-8");
  const std::string lastWithout = Uploaded("one\r\ntwo");
  ExpectReply(Send("GET", "/file/" + lastWithout + "/raw"), 200, "one\ntwo\n", "text/plain; charset=utf-8");
  fs::remove(Uploads() / (fid + ".csv"));
  ExpectReply(Send("GET", "/file/" + fid + "/raw"), 500, ErrorBody("500", "Input error "), kTextType);
}

// A line longer than "csv_line_limit" characters is refused 422 naming it, by the raw read and
// by the header read; a line at the bound, and one past the lines read, are served.
TEST_F(FilesRoutes, ALineLongerThanTheBoundIsRefusedNamingIt) {
  Json::Value overrides;
  overrides["custom_config"]["csv_line_limit"] = 10;
  StartWith(kCatalogue, overrides);
  const std::string atBound = "ПППППППППП\r\n";  // ten characters in twenty bytes
  std::string tail;
  for (int i = 0; i < 60; ++i) tail += i == 55 ? std::string(11, 'x') + "\n" : "y\n";
  const std::string fine = Uploaded("a;b;c\n" + atBound + tail);
  const Reply raw = Send("GET", "/file/" + fine + "/raw");
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_TRUE(raw.body.starts_with("a;b;c\nПППППППППП\ny\n")) << raw.body;
  EXPECT_EQ(Send("GET", "/file/" + fine + "?delimiter=%3B").json["columns"].size(), 3u);

  const std::string refusal = ErrorBody("422", "Line 2 is longer than 10 characters");
  const std::string longSecond = Uploaded("a;b\n12345678901\r\nz\n");
  ExpectReply(Send("GET", "/file/" + longSecond + "/raw"), 422, refusal, kTextType);
  const std::string longFirst = Uploaded("abcdefghijk\n");
  ExpectReply(Send("GET", "/file/" + longFirst + "/raw"), 422, ErrorBody("422", "Line 1 is longer than 10 characters"),
              kTextType);
  ExpectReply(Send("GET", "/file/" + longFirst + "?delimiter=%3B"), 422,
              ErrorBody("422", "Line 1 is longer than 10 characters"), kTextType);
}

// A header of many names, some alike, some with a quote or a comma: every name in order,
// trimmed, in the bytes of the record's compact JSON.
TEST_F(FilesRoutes, AWideHeaderGivesEveryNameInOrder) {
  StartWith(kCatalogue);
  std::string header;
  Json::Value expected(Json::arrayValue);
  for (int i = 0; i < 5000; ++i) {
    const std::string name = i % 3 ? "c" + std::to_string(i % 7) : " n,\"" + std::to_string(i) + " ";
    header += (i ? ";" : "") + (i % 3 ? name : "'" + name + "'");
    std::string trimmed = name;
    Util::Trim(trimmed);
    expected.append(trimmed);
  }
  const std::string fid = Uploaded(header + "\n1;2\n");
  const Reply r = Send("GET", "/file/" + fid + "?delimiter=%3B&quotation='");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  Json::Value record = ParseJson(ReadAll(Uploads() / (fid + ".json")));
  record["columns"] = expected;
  EXPECT_EQ(r.body, WriteJson(record));
}

// The file of an upload that a stopped server was receiving is removed at the next start;
// other entries stay.
TEST_F(FilesRoutes, LeftoverPartsAreRemovedAtStart) {
  fs::create_directories(dir() / "uploads");
  std::ofstream(dir() / "uploads" / ".upload-AbC123.part") << "half";
  std::ofstream(dir() / "uploads" / "notes.part") << "kept";
  StartWith(kCatalogue);
  EXPECT_EQ(Entries(), std::set<std::string>{"notes.part"});
}

// DELETE "/uploads" takes every record with its data file; a data file without a record and
// other entries stay.
TEST_F(FilesRoutes, DeletingAllKeepsWhatIsNoUpload) {
  StartWith(kCatalogue);
  Uploaded("a\n");
  Uploaded("b\n");
  const std::string lone = "0A0A0A0A-0000-4000-8000-00000000000A.csv";
  std::ofstream(Uploads() / lone) << "kept";
  std::ofstream(Uploads() / "notes.txt") << "kept";
  ExpectReply(Send("DELETE", "/uploads"), 204, "", kTextType);
  EXPECT_EQ(Entries(), (std::set<std::string>{lone, "notes.txt"}));
  ExpectReply(Send("GET", "/uploads"), 204, "", kTextType);
}

// The upload and saved-filter folders lie under the document root, but nothing in them is
// served as a static file, whatever file_types lists.
TEST_F(FilesRoutes, StoredFilesAreNoStaticFiles) {
  Json::Value overrides;
  for (const char* type : {"csv", "json"}) overrides["app"]["file_types"].append(type);
  StartWith(kCatalogue, overrides);
  const std::string fid = Uploaded("secret;data\n");
  std::ofstream(dir() / "open.csv") << "public";
  fs::create_directories(dir() / "filters");
  std::ofstream(dir() / "filters" / "0A0A0A0A-0000-4000-8000-00000000000A.json") << "{}";
  ExpectReply(Send("GET", "/open.csv"), 200, "public", "text/csv; charset=utf-8");
  const std::vector<std::string> paths{"/uploads/" + fid + ".csv", "/uploads/" + fid + ".json", "/uploads/index.json",
                                       "/filters/0A0A0A0A-0000-4000-8000-00000000000A.json"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ExpectReply(Send("GET", path), 404, "Page not found", kTextType);
  }
}

TEST_F(FilesRoutes, MalformedIdsAndOptions) {
  StartWith(kCatalogue);
  const std::string guid = "0A0A0A0A-0000-4000-8000-00000000000A";
  CheckMalformedIds({{"/file/" + guid + "x", guid + "x", {"GET", "DELETE"}, ""},
                     {"/file/" + guid + "x/raw", guid + "x", {"GET"}, ""},
                     {"/file/{" + guid.substr(0, 34) + "}", "{" + guid.substr(0, 34) + "}", {"GET", "DELETE"}, ""}},
                    "");
  ExpectReply(Send("GET", "/file/" + guid), 404, ErrorBody("404", "Not Found " + Folder() + guid + ".json"), kTextType);
  CheckOptions({{"/uploads", "OPTIONS,GET,HEAD,DELETE"},
                {"/uploads/newfile", "OPTIONS,POST"},
                {"/file/" + guid, "OPTIONS,GET,HEAD,DELETE"},
                {"/file/" + guid + "/raw", "OPTIONS,GET,HEAD"}},
               "");
}

// Lifetimes from "upload_ttl" days: 0 or absent 10 days, negative never; a record exactly
// its lifetime old goes with its data file, one dated ahead of the clock stays.
// Eight logins upload, delete and list at once: every listing parses, every listed record has
// its data file, and in the end the folder holds exactly the uploads kept, each record with
// its data file, and no part file, and the listing names exactly them.
TEST_F(FilesRoutes, ConcurrentUploadsAndDeletionsKeepTheStoreWhole) {
  StartWith(kCatalogue);
  constexpr int kWriters = 8, kRounds = 12;
  std::vector<Client> clients;
  for (int t = 0; t <= kWriters; ++t) clients.push_back(LoggedInClient());
  std::atomic<bool> done{false};
  std::atomic<int> badLists{0}, orphans{0}, lists{0};
  std::thread lister([&] {
    while (!done) {
      const Reply r = clients[kWriters].Send("GET", "/uploads");
      ++lists;
      if (r.status == 204) continue;
      if (r.status != 200 || !r.json["files"].isArray()) {
        ++badLists;
        continue;
      }
      for (const Json::Value& record : r.json["files"]) {
        // A deletion removes the record before the data file, so a data file found missing
        // while its record still exists afterwards is a record without data.
        const std::string fid = record["fid"].asString();
        std::error_code ec;
        const bool noData = !fs::exists(Uploads() / (fid + ".csv"), ec);
        if (noData && fs::exists(Uploads() / (fid + ".json"), ec)) ++orphans;
      }
    }
  });
  std::vector<std::vector<std::string>> kept(kWriters);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      Client& client = clients[t];
      for (int i = 0; i < kRounds; ++i) {
        const std::string content = "n;t\n" + std::to_string(i) + ";" + std::to_string(t) + "\n";
        const Reply up = client.Send("POST", "/uploads/newfile", FilePart("c.csv", content) + Closing(), kMultipart);
        if (up.status != 200) {
          ++failures;
          continue;
        }
        const std::string fid = up.json["fid"].asString();
        if (i % 2 == 0) {
          kept[t].push_back(fid);
        } else if (client.Send("DELETE", "/file/" + fid).status != 204) {
          ++failures;
        }
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  lister.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(badLists, 0);
  EXPECT_EQ(orphans, 0);
  EXPECT_GT(lists, 0);

  std::set<std::string> expected, keptFids;
  for (const auto& fids : kept)
    for (const std::string& fid : fids) {
      expected.insert({fid + ".csv", fid + ".json"});
      keptFids.insert(fid);
    }
  EXPECT_EQ(Entries(), expected);
  const Reply list = Send("GET", "/uploads");
  ASSERT_EQ(list.status, 200);
  std::set<std::string> listed;
  for (const Json::Value& record : list.json["files"]) listed.insert(record["fid"].asString());
  EXPECT_EQ(listed, keptFids);
}

TEST(UploadStore, LifetimesFromDays) {
  using Components::Files::UploadTtlSeconds;
  EXPECT_EQ(UploadTtlSeconds(0), 864000);
  EXPECT_EQ(UploadTtlSeconds(1), 86400);
  EXPECT_EQ(UploadTtlSeconds(10), 864000);
  EXPECT_EQ(UploadTtlSeconds(-5), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(UploadTtlSeconds(10'000'000'000'000), 864'000'000'000'000'000);
  EXPECT_EQ(UploadTtlSeconds(200'000'000'000'000), std::numeric_limits<int64_t>::max());

  const int64_t now = 2'000'000'000;
  const struct {
    int64_t days;
    int64_t age;
    bool fresh;
  } cases[] = {{0, 864000 - 1, true}, {0, 864000, false}, {0, -1, true},      {1, 86399, true},
               {1, 86400, false},     {-5, now, true},    {-5, 864000, true}, {10'000'000'000'000, now, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.days) + " days, age " + std::to_string(c.age));
    Json::Value record(Json::objectValue);
    record["time"] = Json::Int64(now - c.age);
    EXPECT_EQ(Util::FileStore::IsFresh(record, UploadTtlSeconds(c.days), now), c.fresh);
  }
}

}  // namespace
