// The folder of JSON records with its index in memory, on real temporary folders with real
// threads.
#include <gtest/gtest.h>
#include <json/json.h>
#include <web/log.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Util/FileStore.h"
#include "Components/Util/Util.h"

namespace fs = std::filesystem;
using Util::FileStore;

namespace {

// Configure gives every store a fixed clock value, so record ages in these tests are exact
// differences from it rather than readings of the system clock.
constexpr int64_t kNow = 1'800'000'000;
// The GUID is in upper case. The naming rules below accept the same GUID in lower case too.
constexpr char kGuid[] = "0F8A2C4E-1B3D-4E5F-8A9B-C0D1E2F3A4B5";

// Each test gets its own empty folder under the system's temporary directory, and the folder is
// removed again in TearDown.
class StoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep concurrent runs apart. remove_all clears whatever an
    // interrupted earlier run left behind.
    root = fs::temp_directory_path() / ("file_store_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // The default open mode truncates the file. The text is written unchanged, so tests can plant
  // malformed or indented content.
  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // The file is read in binary mode, so the comparison sees exact bytes.
  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The record has the shape of a saved filter. Its filter text depends on time % 100, e.g. kNow
  // gives "\"depth\" > 0", as the expected text of the compact-record test shows.
  static Json::Value Record(const std::string& guid, int64_t time) {
    Json::Value r;
    r["filter"] = "\"depth\" > " + std::to_string(time % 100);
    r["filterguid"] = guid;
    r["time"] = Json::Int64(time);
    return r;
  }
  // The default StreamWriterBuilder indents its output, so these files differ from the compact
  // single line the store writes itself.
  static std::string RecordText(const std::string& guid, int64_t time) {
    return Json::writeString(Json::StreamWriterBuilder(), Record(guid, time));
  }
  // Names lists the files really on disk, sorted, to compare with what the store reports.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Configure points the store at root and sets the lifetime in seconds. It fixes the clock at
  // kNow; tests that move time call SetClock again afterwards.
  void Configure(FileStore& store, int64_t lifetime) {
    store.SetFolder(root.string());
    store.SetLifetime(lifetime);
    store.SetClock([] { return kNow; });
  }

  fs::path root;
};

// Zero or negative days fall back to 864000 seconds (10 × 86400). Positive days are multiplied by
// 86400 and saturate: 10^13 days is 8.64e17 and fits, but 10^15 days would be 8.64e19, past int64,
// so the result is the maximum.
TEST(FileStoreRules, DaysBecomeSecondsWithoutWrapping) {
  const struct {
    int64_t days;
    int64_t seconds;
  } cases[] = {
      {0, 864000},
      {-3, 864000},
      {std::numeric_limits<int64_t>::min(), 864000},
      {1, 86400},
      {2, 172800},
      {10'000'000'000'000, 864'000'000'000'000'000},
      {1'000'000'000'000'000, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(FileStore::DaysToSeconds(c.days), c.seconds) << c.days;
}

// A record name is exactly a 36-character GUID in either case followed by a lower-case ".json".
// Braces, an extra suffix, a leading dot or a missing character all disqualify it.
TEST(FileStoreRules, RecordNamesAreGuidsWithJsonInAnyCase) {
  const struct {
    std::string name;
    bool record;
  } cases[] = {
      {std::string(kGuid) + ".json", true},
      {"0f8a2c4e-1b3d-4e5f-8a9b-c0d1e2f3a4b5.json", true},
      {std::string(kGuid) + ".JSON", false},
      {std::string(kGuid) + ".json.bak", false},
      {"old.json.bak", false},
      {"index.json", false},
      {"{" + std::string(kGuid) + "}.json", false},
      {"." + std::string(kGuid) + ".json.abc123", false},
      {std::string(kGuid).substr(1) + ".json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FileStore::IsRecordName(c.name), c.record) << c.name;
}

// The constructor takes the default folder and a label; the label shows up in the removal log
// message. SetFolder appends the missing '/', and an empty text leaves the folder as it was.
TEST(FileStoreRules, FolderGetsItsSlashAndEmptyTextKeepsIt) {
  FileStore store("filters/", "Saved filter");
  EXPECT_EQ(store.Folder(), "filters/");
  store.SetFolder("");
  EXPECT_EQ(store.Folder(), "filters/");
  store.SetFolder("data/filters");
  EXPECT_EQ(store.Folder(), "data/filters/");
  store.SetFolder("/srv/saved/");
  EXPECT_EQ(store.Folder(), "/srv/saved/");
}

// Each lifetime against records aged one second less, exactly, one second more, and dated
// one second ahead of the clock.
TEST_F(StoreFolder, RecordsExpireWhenTheirAgeReachesTheLifetime) {
  // Days 0 and -3 give the default of ten days and 2 gives two days. 10^13 days gives a lifetime
  // longer than kNow itself.
  for (const int64_t days : {int64_t{0}, int64_t{-3}, int64_t{2}, int64_t{10'000'000'000'000}}) {
    SCOPED_TRACE(days);
    const int64_t ttl = FileStore::DaysToSeconds(days);
    FileStore store("unused/", "Saved filter");
    Configure(store, ttl);
    const std::string younger = "00000000-0000-4000-8000-000000000001";
    const std::string exact = "00000000-0000-4000-8000-000000000002";
    const std::string older = "00000000-0000-4000-8000-000000000003";
    const std::string ahead = "00000000-0000-4000-8000-000000000004";
    // A lifetime beyond the clock cannot be reached by any record: the oldest possible one stays.
    const bool reachable = ttl <= kNow;
    // The younger record is ttl - 1 seconds old. When the lifetime is unreachable it is dated 0
    // instead: its age is kNow, still under ttl, so it stays.
    Write(root / (younger + ".json"), RecordText(younger, reachable ? kNow - (ttl - 1) : 0));
    // A record whose age equals the lifetime already counts as expired, just as an older one does.
    if (reachable) {
      Write(root / (exact + ".json"), RecordText(exact, kNow - ttl));
      Write(root / (older + ".json"), RecordText(older, kNow - ttl - 1));
    }
    // A record dated in the future has a negative age. It is kept, not refused.
    Write(root / (ahead + ".json"), RecordText(ahead, kNow + 1));

    // IndexFile returns the fresh records and removes the expired files from disk, as the folder
    // listing that follows checks.
    const std::vector<Json::Value> fresh = store.IndexFile();
    std::vector<std::string> guids;
    for (const Json::Value& r : fresh) guids.push_back(r["filterguid"].asString());
    std::sort(guids.begin(), guids.end());
    EXPECT_EQ(guids, (std::vector<std::string>{younger, ahead}));
    EXPECT_EQ(Names(), (std::vector<std::string>{younger + ".json", ahead + ".json"}));
    EXPECT_EQ(store.Names().size(), 2u);
    // The same GUIDs are reused on each pass, so the folder is emptied in between.
    fs::remove_all(root);
    fs::create_directories(root);
  }
}

// Only record-named regular files are parsed, and only expired records are deleted. Records that
// are not an object with a non-negative integer "time" are logged as skipped and left on disk. A
// directory with a record's name is left alone without a message.
TEST_F(StoreFolder, OnlyRecordsAreReadAndOnlyExpiredRecordsDeleted) {
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  std::vector<std::string> companionsOf;
  // The companion rule gets the folder, with its trailing slash, and the GUID of each deleted
  // record. Here that is only the expired one.
  store.SetCompanionRule([&](const std::string& folder, const std::string& name) {
    EXPECT_EQ(folder, root.string() + "/");
    companionsOf.push_back(name);
  });
  const std::string upper = "A0000000-0000-4000-8000-00000000000A";
  const std::string lower = "b0000000-0000-4000-8000-00000000000b";
  const std::string expired = "C0000000-0000-4000-8000-00000000000C";
  const std::string invalid = "D0000000-0000-4000-8000-00000000000D";
  const std::string array = "E0000000-0000-4000-8000-00000000000E";
  const std::string textTime = "F0000000-0000-4000-8000-00000000000F";
  const std::string negative = "10000000-0000-4000-8000-000000000010";
  const std::string folder = "20000000-0000-4000-8000-000000000020";
  const struct {
    std::string name;
    std::string content;  // "" for the folder
    bool stays;
    bool indexed;
    bool logged;
  } entries[] = {
      {upper + ".json", RecordText(upper, kNow - 5), true, true, false},
      {lower + ".json", RecordText(lower, kNow - 5), true, true, false},
      {expired + ".json", RecordText(expired, kNow - 500), false, false, false},
      {"old.json.bak", RecordText(upper, 0), true, false, false},
      {"index.json.bak", RecordText(upper, 0), true, false, false},
      {"notes.txt", "not JSON", true, false, false},
      {invalid + ".json", "{\"filter\": ", true, false, true},
      {array + ".json", "[1, 2]", true, false, true},
      {textTime + ".json", R"({"filter": "", "filterguid": "x", "time": "1700000000"})", true, false, true},
      {negative + ".json", R"({"filter": "", "filterguid": "x", "time": -1})", true, false, true},
      {folder + ".json", "", true, false, false},
  };
  for (const auto& e : entries) {
    if (e.content.empty())
      fs::create_directory(root / e.name);
    else
      Write(root / e.name, e.content);
  }
  web::LogCapture log;
  const std::vector<Json::Value> fresh = store.IndexFile();

  std::vector<std::string> indexed;
  for (const Json::Value& r : fresh) indexed.push_back(r["filterguid"].asString());
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed, (std::vector<std::string>{upper, lower}));
  // Every entry stays except the expired record. Exactly the four malformed record files are
  // logged as skipped.
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(fs::exists(root / e.name), e.stays);
    EXPECT_EQ(log.contains("skipped " + root.string() + "/" + e.name), e.logged);
  }
  EXPECT_TRUE(log.contains("Remove file " + root.string() + "/" + expired + ".json. Saved filter too old."));
  EXPECT_EQ(companionsOf, (std::vector<std::string>{expired}));
  std::vector<std::string> listed = store.Names();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{upper, lower.substr(0, 36)}));
}

// At age 0 the record loads intact. Once the clock moves on by the lifetime of 100 seconds, its
// age equals the lifetime, so Load returns nothing and the file is gone.
TEST_F(StoreFolder, ARecordIsLoadedWhileFreshAndDeletedOnceExpired) {
  int64_t now = kNow;
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  store.SetClock([&] { return now; });
  store.Save(kGuid, Record(kGuid, now));
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(kGuid) + ".json"});
  const std::optional<Json::Value> loaded = store.Load(kGuid);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Record(kGuid, now));

  now += 100;
  EXPECT_FALSE(store.Load(kGuid));
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

// The disk quota's count that never waits: none before the folder was read, while another
// call holds the store (a deletion in the middle of its companions) or while an expired
// record awaits deletion; otherwise what UsageOf answers, each change counted.
TEST_F(StoreFolder, TheCountThatNeverWaitsAnswersOnlyWhenTheStoreIsFree) {
  int64_t now = kNow;
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  store.SetClock([&] { return now; });
  Json::Value record = Record(kGuid, now);
  record["user"] = "ann";
  Write(root / (std::string(kGuid) + ".json"), Json::writeString(Json::StreamWriterBuilder(), record));
  EXPECT_FALSE(store.TryUsageOf("ann"));  // the folder not read yet
  // UsageOf reads the folder. From then on TryUsageOf can answer.
  const Util::DiskQuota::Usage read = store.UsageOf("ann");
  EXPECT_GT(read.user, 0u);
  // same passes only when TryUsageOf answered and agrees with UsageOf on both the user's and the
  // total bytes.
  auto same = [&](const char* user) {
    const std::optional<Util::DiskQuota::Usage> tried = store.TryUsageOf(user);
    const Util::DiskQuota::Usage counted = store.UsageOf(user);
    return tried && tried->user == counted.user && tried->total == counted.total;
  };
  EXPECT_TRUE(same("ann"));
  const std::string other = "00000000-0000-4000-8000-000000000001";
  Json::Value bobs = Record(other, now + 50);
  bobs["user"] = "bob";
  store.Save(other, bobs);
  EXPECT_TRUE(same("bob"));
  // The total covers every owner: here ann's bytes plus bob's.
  EXPECT_EQ(store.TryUsageOf("ann")->total, store.UsageOf("ann").user + store.UsageOf("bob").user);

  now += 100;  // the first record expired, not yet deleted
  EXPECT_FALSE(store.TryUsageOf("ann"));
  EXPECT_EQ(store.UsageOf("ann").user, 0u);  // deletes it
  EXPECT_TRUE(same("bob"));

  std::promise<void> inside, release;
  // The rule blocks inside Delete, holding the store in the middle of a deletion until release is
  // set.
  store.SetCompanionRule([&](const std::string&, const std::string&) {
    inside.set_value();
    release.get_future().wait();
  });
  std::thread deleting([&] { store.Delete(other); });
  inside.get_future().wait();
  EXPECT_FALSE(store.TryUsageOf("bob"));  // answered at once, not after the deletion
  release.set_value();
  deleting.join();
  // Once the deletion finishes, TryUsageOf answers again, and bob owns nothing.
  EXPECT_EQ(store.TryUsageOf("bob")->user, 0u);
}

// A record is one line without indentation, whatever its depth (an indented one grew with
// the square of its depth), written inside the configured folder.
TEST_F(StoreFolder, RecordsAreCompactAndWrittenInsideTheConfiguredFolder) {
  // The nested folder does not exist beforehand; Save has to create both levels.
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  store.SetFolder((root / "nested" / "filters").string());
  Json::Value record = Record(kGuid, kNow);
  Json::Value* deep = &record["data"];
  // The record is nested 200 levels deep and ends in a non-ASCII string, which the expected text
  // shows written as UTF-8 without escapes.
  for (int i = 0; i < 200; ++i) deep = &(*deep)["a"];
  *deep = "Кварц";
  store.Save(kGuid, record);
  const fs::path folder = root / "nested" / "filters";
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += R"({"a":)";
  // The keys come out sorted, with no spaces or line breaks. 200 opening objects close with 200
  // braces, and the time is kNow.
  EXPECT_EQ(ReadText(folder / (std::string(kGuid) + ".json")),
            R"({"data":)" + nested + R"("Кварц")" + std::string(200, '}') +
                R"(,"filter":"\"depth\" > 0","filterguid":")" + kGuid + R"(","time":1800000000})");
  // Nothing else is written beside it.
  std::vector<std::string> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{std::string(kGuid) + ".json"});
  EXPECT_EQ(store.Load(kGuid), record);
}

// A record whose compact text passes the bound is refused before anything is written; one
// of exactly the bound is saved.
TEST_F(StoreFolder, ARecordPastTheBoundIsRefusedAndNothingWritten) {
  // size is the compact text with an empty filter. A filter of 1000 'x' adds exactly 1000 bytes,
  // so the bound size + 999 refuses the record and size + 1000 accepts it.
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  Json::Value record = Record(kGuid, kNow);
  record["filter"] = "";
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  const size_t size = Json::writeString(compact, record).size();
  record["filter"] = std::string(1000, 'x');
  store.SetMaxRecordBytes(size + 999);
  EXPECT_THROW(store.Save(kGuid, record), Util::RecordTooLarge);
  EXPECT_EQ(Names(), std::vector<std::string>{});
  store.SetMaxRecordBytes(size + 1000);
  store.Save(kGuid, record);
  EXPECT_EQ(Names(), (std::vector<std::string>{std::string(kGuid) + ".json"}));
}

// The index in memory follows every save, change and delete, and whatever is done to the
// folder by hand: the listing holds exactly the fresh records, and each owner's bytes are
// those of its record files.
TEST_F(StoreFolder, TheIndexFollowsEveryChangeAndWhatIsDoneByHand) {
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  // owned pads the filter to a chosen length so each record's file size differs, and it sets the
  // owner in "user".
  auto owned = [](const std::string& guid, const std::string& user, size_t filterBytes) {
    Json::Value r = Record(guid, kNow);
    r["filter"] = std::string(filterBytes, 'f');
    r["user"] = user;
    return r;
  };
  auto listed = [&] {
    std::vector<std::string> names = store.Names();
    std::sort(names.begin(), names.end());
    return names;
  };
  // A record file's size on disk is the unit UsageOf counts in.
  auto bytes = [&](const std::string& guid) { return static_cast<uint64_t>(fs::file_size(root / (guid + ".json"))); };
  std::vector<std::string> g;
  for (int i = 0; i < 4; ++i) g.push_back("00000000-0000-4000-8000-00000000000" + std::to_string(i));

  store.Save(g[0], owned(g[0], "ann", 10));
  store.Save(g[1], owned(g[1], "bob", 10));
  store.Save(g[2], owned(g[2], "ann", 50000));  // past the bytes a record's owner is looked for in
  EXPECT_EQ(listed(), (std::vector<std::string>{g[0], g[1], g[2]}));
  EXPECT_EQ(store.UsageOf("ann").user, bytes(g[0]) + bytes(g[2]));
  EXPECT_EQ(store.UsageOf("bob").user, bytes(g[1]));
  EXPECT_EQ(store.UsageOf("ann").total, bytes(g[0]) + bytes(g[1]) + bytes(g[2]));

  store.Save(g[1], owned(g[1], "ann", 300));  // changed: another owner, another size
  EXPECT_EQ(store.UsageOf("bob").user, 0u);
  EXPECT_EQ(store.UsageOf("ann").user, bytes(g[0]) + bytes(g[1]) + bytes(g[2]));
  // Delete answers true when it removed the record and false when nothing was there.
  EXPECT_TRUE(store.Delete(g[2]));
  EXPECT_FALSE(store.Delete(g[2]));
  EXPECT_EQ(listed(), (std::vector<std::string>{g[0], g[1]}));
  EXPECT_EQ(store.UsageOf("ann").total, bytes(g[0]) + bytes(g[1]));

  // By hand: one record removed, one changed, one put in.
  fs::remove(root / (g[0] + ".json"));
  Json::StreamWriterBuilder styled;  // indented, as other writers may leave it
  Write(root / (g[1] + ".json"), Json::writeString(styled, owned(g[1], "bob", 20000)));
  Write(root / (g[3] + ".json"), Json::writeString(styled, owned(g[3], "cid", 7)));
  EXPECT_EQ(store.Load(g[3]), owned(g[3], "cid", 7));  // seen by a call that names it
  // After the changes by hand, g0 is gone, g3 is in, and the rewritten g1 now belongs to bob at
  // its new size.
  EXPECT_EQ(listed(), (std::vector<std::string>{g[1], g[3]}));
  EXPECT_EQ(store.UsageOf("ann").user, 0u);
  EXPECT_EQ(store.UsageOf("bob").user, bytes(g[1]));
  EXPECT_EQ(store.UsageOf("cid").user, bytes(g[3]));
  EXPECT_EQ(store.UsageOf("cid").total, bytes(g[1]) + bytes(g[3]));
}

// A store started on a folder of records (a restart) takes each record's owner and date from
// the record, whatever its length and layout, and counts each owner's bytes exactly; a record
// it cannot date is counted but never listed.
TEST_F(StoreFolder, AStoreStartedOnAFolderReadsEachRecordsOwnerAndDate) {
  // A 100000-character filter puts the owner far from the start of the file.
  const std::string big(100000, 'x');
  std::string escapes;  // quotes and backslashes all the way to the owner, as a condition may hold
  // When i % 3 is zero the piece is an escaped backslash, otherwise an escaped quote. That makes
  // 20000 escapes, none of which may end the string early.
  for (int i = 0; i < 20000; ++i) escapes += i % 3 ? "\\\"" : "\\\\";
  const struct {
    std::string owner;  // "" for none
    std::string text;  // with G for the GUID, T for a fresh time
    bool listed;
    bool counted;
  } cases[] = {
      {"ann", R"({"filter":"x","filterguid":"G","time":T,"user":"ann"})", true, true},
      {"bob", R"({"filter":")" + big + R"(","filterguid":"G","time":T,"user":"bob"})", true, true},
      {"cid",
       "{\n\t\"filter\" : \"" + big + "\",\n\t\"filterguid\" : \"G\",\n\t\"time\" : T,\n\t\"user\" : \"cid\"\n}\n",
       true, true},
      {"dan", R"({"user":"dan","filter":")" + big + R"(","filterguid":"G","time":T})", true, true},
      {"eve", R"({"filter":")" + escapes + R"(","filterguid":"G","time":T,"user":"eve"})", true, true},
      {"fay", R"({"data":[)" + std::string(5000, '[') + std::string(5000, ']') + R"(],"time":T,"user":"f\u0061y"})",
       true, true},
      {"", R"({"filter":")" + big + R"(","filterguid":"G","time":T})", true, true},
      {"gus", R"({"filter":")" + big + R"(","filterguid":"G","time":1000,"user":"gus"})", false, false},
      {"", R"({"filter":")" + big + R"(","filterguid":"G","time":"T","user":"hal"})", false, true},
      {"", R"({"filter":")" + big + R"(","filterguid":"G","time":T,"user":"ivy")", false, true},
      {"", R"({"filter":")" + big + R"(","filterguid":"G","time":T,"user":"ivy"}})", false, true},
  };
  std::map<std::string, uint64_t> owners;
  uint64_t total = 0;
  std::vector<std::string> fresh;
  // Numbering from 10 gives two-digit suffixes "10" to "20", keeping each GUID at 36 characters.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string guid = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
    std::string text = cases[i].text;
    // The placeholders are capitals, so the lower-case key names and the 'x' padding are left
    // untouched.
    for (size_t at; (at = text.find('G')) != std::string::npos;) text.replace(at, 1, guid);
    for (size_t at; (at = text.find('T')) != std::string::npos;) text.replace(at, 1, std::to_string(kNow - 5));
    Write(root / (guid + ".json"), text);
    if (cases[i].listed) fresh.push_back(guid);
    // The expected byte counts are the lengths of the texts exactly as written.
    if (cases[i].counted) total += text.size();
    if (cases[i].counted && !cases[i].owner.empty()) owners[cases[i].owner] += text.size();
  }
  // The capture starts before Configure, so messages from the folder's first reading are caught
  // whenever it happens.
  FileStore store("unused/", "Saved filter");
  web::LogCapture log;
  Configure(store, 100);
  for (const auto& [owner, bytes] : owners) EXPECT_EQ(store.UsageOf(owner).user, bytes) << owner;
  EXPECT_EQ(store.UsageOf("gus").user, 0u);
  EXPECT_EQ(store.UsageOf("ann").total, total);
  std::vector<std::string> listed = store.Names();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, fresh);
  // Three cases are counted but not listed: the string "time" and the two damaged texts of ivy.
  // gus is expired and is neither listed nor counted.
  EXPECT_EQ(std::count_if(std::begin(cases), std::end(cases), [&](const auto& c) { return c.counted && !c.listed; }),
            3);
  EXPECT_TRUE(log.contains("\"time\" is not a non-negative integer"));
}

// A record that cannot be read stands until it is deleted or replaced: it is neither listed
// nor served, and its bytes count.
TEST_F(StoreFolder, ARecordThatCannotBeReadStandsUntilDeletedOrReplaced) {
  // "{broken" is 7 bytes, which is the total the unreadable record counts for.
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  Write(root / (std::string(kGuid) + ".json"), "{broken");
  EXPECT_TRUE(store.Contains(kGuid));
  EXPECT_EQ(store.ReadText(kGuid).found, FileStore::Found::kUnreadable);
  EXPECT_FALSE(store.Load(kGuid));
  EXPECT_TRUE(store.Names().empty());
  EXPECT_EQ(store.UsageOf("").total, 7u);
  // A Prepare followed by a Commit with kReplace overwrites even an unreadable record.
  FileStore::Pending pending = store.Prepare(kGuid, Record(kGuid, kNow));
  EXPECT_TRUE(store.Commit(pending, FileStore::Put::kReplace));
  EXPECT_EQ(store.Load(kGuid), Record(kGuid, kNow));
  // "[]" is unreadable as a record, yet Delete still removes it.
  Write(root / (std::string(kGuid) + ".json"), "[]");
  EXPECT_TRUE(store.Delete(kGuid));
  EXPECT_FALSE(store.Contains(kGuid));
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

// A write that replaces a record puts nothing in place of one deleted or expired after it was
// prepared, and leaves no temporary file behind.
TEST_F(StoreFolder, AReplaceNeverBringsBackADeletedOrExpiredRecord) {
  // The first pass deletes the record after Prepare and the second lets it expire. Either way the
  // kReplace commit returns false.
  int64_t now = kNow;
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  store.SetClock([&] { return now; });
  for (const bool expire : {false, true}) {
    SCOPED_TRACE(expire ? "expired" : "deleted");
    store.Save(kGuid, Record(kGuid, now));
    FileStore::Pending pending = store.Prepare(kGuid, Record(kGuid, now + 1));
    if (expire)
      now += 100;
    else
      EXPECT_TRUE(store.Delete(kGuid));
    EXPECT_FALSE(store.Commit(pending, FileStore::Put::kReplace));
    EXPECT_FALSE(store.Contains(kGuid));
    EXPECT_EQ(store.ReadText(kGuid).found, FileStore::Found::kAbsent);
    // No bytes remain counted and no file remains, so the prepared text left nothing behind.
    EXPECT_EQ(store.UsageOf("").total, 0u);
  }
  EXPECT_EQ(Names(), std::vector<std::string>{});
  // kCreateOrReplace writes even though no record is there.
  FileStore::Pending pending = store.Prepare(kGuid, Record(kGuid, now));
  EXPECT_TRUE(store.Commit(pending, FileStore::Put::kCreateOrReplace));
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(kGuid) + ".json"});
}

// A store dated by file time (scenarios) needs no "time" and expires a record once its
// file's last change is a lifetime old.
TEST_F(StoreFolder, RecordsDatedByFileTimeExpireByTheirFilesAge) {
  // The files are written now: the clock starts at the system's.
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The record has no "time"; SetDatedByFileTime makes the file's last write time its date.
  FileStore store("unused/", "Scenario");
  store.SetDatedByFileTime();
  Configure(store, 100);
  store.SetClock([&] { return now; });
  const std::string young = "00000000-0000-4000-8000-000000000001";
  const std::string old = "00000000-0000-4000-8000-000000000002";
  Json::Value record(Json::objectValue);
  record["name"] = "scenario";
  store.Save(young, record);
  store.Save(old, record);
  // at turns seconds since the epoch into the file clock's time, via system time.
  const auto at = [](int64_t seconds) {
    return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  };
  // young is 99 seconds old. old is exactly the lifetime of 100, so IndexFile deletes it.
  fs::last_write_time(root / (young + ".json"), at(now - 99));
  fs::last_write_time(root / (old + ".json"), at(now - 100));
  EXPECT_EQ(store.IndexFile().size(), 1u);
  EXPECT_TRUE(store.Load(young));
  EXPECT_FALSE(fs::exists(root / (old + ".json")));
  // Now young's file is 100 seconds old too, so Load deletes it.
  now += 1;
  EXPECT_FALSE(store.Load(young));
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

// Reading a missing folder yields nothing and does not create it. A path under a regular file
// cannot become a folder, so saving there throws. A plain file used as the folder makes even Load
// throw.
TEST_F(StoreFolder, AMissingFolderHoldsNothingAndAnUnusableOneThrows) {
  FileStore store("unused/", "Saved filter");
  Configure(store, 100);
  store.SetFolder((root / "never").string());
  EXPECT_FALSE(store.Load(kGuid));
  EXPECT_TRUE(store.IndexFile().empty());
  EXPECT_FALSE(fs::exists(root / "never"));

  Write(root / "plain", "a file");
  store.SetFolder((root / "plain" / "sub").string());
  EXPECT_THROW(store.Save(kGuid, Record(kGuid, kNow)), Util::StorageError);
  EXPECT_THROW(store.CreateFolder(), Util::StorageError);
  store.SetFolder((root / "plain").string());
  EXPECT_THROW(store.Load(kGuid), Util::StorageError);
}

// Eight threads each save and load records of their own owner while a ninth lists the
// store: every record listed can be read, and at the end every record is listed and counted.
TEST_F(StoreFolder, ConcurrentSavesLoadsAndListingsKeepEveryRecord) {
  // Eight threads each save 50 records, 400 in all.
  constexpr unsigned kPerThread = 50;
  FileStore store("unused/", "Saved filter");
  store.SetFolder(root.string());
  // No SetClock here: the store's real clock dates the records, and with a one-day lifetime none
  // expires during the test.
  store.SetLifetime(FileStore::DaysToSeconds(1));
  std::atomic<bool> done{false};
  std::atomic<int> wrongLoads{0}, unreadableListed{0}, listings{0};
  // Any listed name that does not read as fresh would mean a record was visible before its file
  // was complete or after it was gone.
  std::thread lister([&] {
    while (!done) {
      for (const std::string& name : store.Names())
        if (store.ReadText(name).found != FileStore::Found::kFresh) ++unreadableListed;
      ++listings;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      for (unsigned i = 0; i < kPerThread; ++i) {
        const std::string guid = Util::NewGUIDString();
        Json::Value record = Record(guid, store.Now());
        // The filter grows by 300 characters per record, up to 49 × 300 = 14700, so files differ
        // in size.
        record["filter"] = "worker " + std::to_string(t) + " record " + std::string(i * 300, 'r');
        record["user"] = "u" + std::to_string(t);
        store.Save(guid, record);
        const std::optional<Json::Value> loaded = store.Load(guid);
        if (!loaded || (*loaded)["filter"] != record["filter"]) ++wrongLoads;
      }
    });
  for (std::thread& w : workers) w.join();
  done = true;
  lister.join();
  EXPECT_EQ(wrongLoads, 0);
  EXPECT_EQ(unreadableListed, 0);
  EXPECT_GT(listings, 0);
  const std::vector<std::string> names = Names();
  EXPECT_EQ(names.size(), 8u * kPerThread);
  std::map<std::string, uint64_t> owners;
  uint64_t total = 0;
  for (const std::string& name : names) {
    // Temporary files start with a dot. Any such file left at the end is an error.
    ASSERT_NE(name.front(), '.') << "a temporary file remained: " << name;
    const uint64_t bytes = fs::file_size(root / name);
    total += bytes;
    // The first 36 characters of a file name are its GUID, without ".json".
    owners[(*store.Load(name.substr(0, 36)))["user"].asString()] += bytes;
  }
  EXPECT_EQ(store.Names().size(), 8u * kPerThread);
  EXPECT_EQ(store.UsageOf("").total, total);
  for (const auto& [owner, bytes] : owners) EXPECT_EQ(store.UsageOf(owner).user, bytes) << owner;
}

}  // namespace
