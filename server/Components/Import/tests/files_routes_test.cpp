// The upload routes over loopback HTTP against the fake engine: multipart uploads stored as
// a data file and its record, the list, one upload's record with its header names, its
// first lines, deletions; and the upload store's lifetimes.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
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

// An upload over a plain socket as curl sends a large one: the head with "Expect:
// 100-continue", the body only once the server has said to go on (interim 100), or not at
// all when the head got its final answer.
class RawUpload {
 public:
  RawUpload(uint16_t port, const std::string& session, uint64_t length) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string head =
        "POST /uploads/newfile HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + session +
        "\r\nContent-Type: " + kMultipart + "\r\nContent-Length: " + std::to_string(length) +
        "\r\nExpect: 100-continue\r\n\r\n";
    if (!Send(head)) return;
    while (received_.find("\r\n\r\n") == std::string::npos && Read()) {}
    if (received_.rfind("HTTP/1.1 ", 0) == 0) interim_ = std::atoi(received_.c_str() + 9);
    if (interim_ == 100) received_.erase(0, received_.find("\r\n\r\n") + 4);
  }
  ~RawUpload() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawUpload(const RawUpload&) = delete;
  RawUpload& operator=(const RawUpload&) = delete;

  // 100 to go on, else the status of the head's answer; 0 for none.
  int interim() const { return interim_; }
  // False once the server has closed the connection.
  bool Send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Whether an answer or the connection's end has come, without waiting.
  bool Answered() const {
    pollfd p{fd_, POLLIN, 0};
    return !received_.empty() || ::poll(&p, 1, 0) > 0;
  }
  // The status of the final answer once the server has closed; 0 when none came whole.
  int Status() {
    while (Read()) {}
    if (received_.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(received_.c_str() + 9);
  }
  const std::string& received() const { return received_; }

 private:
  bool Read() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  int interim_ = 0;
  std::string received_;
};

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
  // The bytes of the files in the upload folder, part files of bodies arriving included.
  uint64_t FolderBytes() const {
    uint64_t bytes = 0;
    std::error_code ec;
    for (fs::directory_iterator it(Uploads(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code sizeError;
      const uintmax_t size = it->file_size(sizeError);
      if (!sizeError) bytes += size;
    }
    return bytes;
  }
  // The part files of bodies arriving, by size.
  std::multiset<uint64_t> PartSizes() const {
    std::multiset<uint64_t> sizes;
    std::error_code ec;
    for (fs::directory_iterator it(Uploads(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code sizeError;
      const uintmax_t size = it->file_size(sizeError);
      if (!sizeError && it->path().filename().string().starts_with(".upload-")) sizes.insert(size);
    }
    return sizes;
  }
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
  ExpectReply(Send("DELETE", "/file/" + fid), 404, ErrorBody("404", "Not Found " + fid), kTextType);
  ExpectReply(Send("GET", "/file/" + fid + "/raw"), 404, ErrorBody("404", "Not Found " + fid), kTextType);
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
      // Refused as it starts, while the client (which writes its whole body before reading)
      // still writes: it gets the answer all the same.
      {"two files, the second of 6 MiB", file + FilePart("b.csv", std::string(6 << 20, 'b')) + Closing(), kMultipart},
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
  // More parts than an upload takes, 300,000 of them: 413 as they pass the bound.
  std::string manyParts;
  for (int i = 0; i < 300000; ++i) manyParts += TextPart("f", "v");
  const Reply many = Send("POST", "/uploads/newfile", manyParts + Closing(), kMultipart);
  EXPECT_EQ(many.status, 413);
  EXPECT_EQ(Entries(), std::set<std::string>{});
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

// An upload that would take the login past its disk quota, the upload store past its
// limit or the login past its share of that limit is refused 507 with its text; nothing of
// it stays and the earlier upload is kept. Another login still has its own room.
TEST_F(FilesRoutes, UploadsPastTheDiskQuotaAreRefusedWithNothingStored) {
  const struct {
    std::string key, value, message;
    bool otherLoginFits;
  } cases[] = {
      {"disk_quota_per_login", "2K", "Disk quota exceeded: the login keeps ", true},
      {"upload_store_max_size", "2K", "Disk quota exceeded: the server's uploads hold ", false},
      // A quarter of 8 KiB by default.
      {"upload_store_max_size", "8K", "Disk quota exceeded: the login keeps ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    Json::Value overrides;
    overrides["custom_config"][c.key] = c.value;
    if (c.value == "2K" && c.key == "upload_store_max_size") overrides["custom_config"]["store_share_per_login"] = 100;
    StartWith(kCatalogue, overrides);
    const std::string fid = Uploaded(std::string(1000, 'a'));
    const Reply r = Upload(FilePart("b.csv", std::string(1000, 'b')) + Closing());
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.json["status"], "507");
    EXPECT_EQ(r.json["message"].asString().rfind(c.message, 0), 0u) << r.body;
    // Refused by its declared length before its body is read, while the client (which
    // writes its whole body before reading) still writes: it gets the answer all the same.
    const Reply big = Upload(FilePart("big.csv", std::string(6 << 20, 'g')) + Closing());
    EXPECT_EQ(big.status, 507) << big.body;
    EXPECT_EQ(big.json["message"].asString().rfind("Disk quota exceeded: ", 0), 0u) << big.body;
    EXPECT_EQ(Entries(), (std::set<std::string>{fid + ".csv", fid + ".json"}));
    Client other = NewClient();
    other.authorization = NewSessionId();
    Json::Value surveyor = Credentials();
    surveyor["user"] = "surveyor";
    ASSERT_EQ(other.Login(surveyor).status, 200);
    const Reply theirs =
        other.Send("POST", "/uploads/newfile", FilePart("c.csv", std::string(1000, 'c')) + Closing(), kMultipart);
    EXPECT_EQ(theirs.status, c.otherLoginFits ? 200 : 507) << theirs.body;
    if (theirs.status == 200) {
      EXPECT_EQ(other.Send("DELETE", "/file/" + theirs.json["fid"].asString()).status, 204);
    }
    EXPECT_EQ(Send("DELETE", "/file/" + fid).status, 204);
    // The room is free again.
    const std::string again = Uploaded(std::string(1000, 'c'));
    EXPECT_EQ(Send("DELETE", "/file/" + again).status, 204);
  }
}

// Uploads whose records are large beside their data (long file names): a store bounded by
// its limit holds no more than that on disk, its records counted, and refuses only what
// would pass it.
TEST_F(FilesRoutes, AStoreHoldsNoMoreThanItsLimitItsRecordsIncluded) {
  constexpr uint64_t kLimit = 8192;
  Json::Value overrides;
  overrides["custom_config"]["upload_store_max_size"] = Json::UInt64(kLimit);
  overrides["custom_config"]["store_share_per_login"] = 100;
  StartWith(kCatalogue, overrides);
  const std::string name = std::string(300, 'n') + ".csv";
  auto folderBytes = [&] {
    uint64_t bytes = 0;
    for (const auto& e : fs::directory_iterator(Uploads())) bytes += e.file_size();
    return bytes;
  };
  int stored = 0;
  for (; stored < 100; ++stored) {
    const Reply r = Upload(FilePart(name, "a;b\n") + Closing());
    ASSERT_LE(folderBytes(), kLimit) << stored << " uploads";
    if (r.status == 507) break;
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_GT(stored, 0);
  // The next one would not have fit: one upload's files take more than is left.
  const uint64_t one = folderBytes() / static_cast<uint64_t>(stored);
  EXPECT_GT(folderBytes() + one, kLimit);
}

// Twenty uploads of one login at once whose sum passes its quota: ten fit. Each body's
// declared length is reserved before it is read, so the others are refused 507 at once, or
// as soon as their files would pass the quota; the folder never holds more than the
// quota, the ten are stored, and the room of the refused ones is free again for an upload
// that fits. Another login, with room of its own, still uploads.
TEST_F(FilesRoutes, ParallelUploadsOfOneLoginNeverPutMoreThanItsQuotaOnDisk) {
  constexpr uint64_t kFile = 2 * 1024 * 1024, kPerUpload = kFile + 1024;  // the file and its record
  constexpr uint64_t kQuota = 10 * kPerUpload + kFile / 2;
  constexpr int kUploads = 20;
  Json::Value overrides;
  overrides["custom_config"]["disk_quota_per_login"] = Json::UInt64(kQuota);
  StartWith(kCatalogue, overrides);
  const std::string body = FilePart("big.csv", std::string(kFile, 'q')) + Closing();
  // The body but its closing delimiter: the file's last bytes stay in the server's buffer
  // until it comes, in case they begin one.
  const std::string closing = "\r\n" + Closing();
  const std::string withheld = body.substr(0, body.size() - closing.size());
  const uint64_t partSize = kFile - ("\r\n--" + kBoundary).size() + 1;

  std::atomic<bool> done{false};
  std::atomic<uint64_t> most{0};
  std::thread watcher([&] {
    while (!done) most = std::max(most.load(), FolderBytes());
  });
  std::vector<std::unique_ptr<RawUpload>> uploads;
  int goOn = 0, refusedAtOnce = 0;
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<RawUpload>(port(), client->authorization, body.size()));
    const int interim = uploads.back()->interim();
    goOn += interim == 100;
    refusedAtOnce += interim == 507;
    EXPECT_TRUE(interim == 100 || interim == 507) << uploads.back()->received();
  }
  for (auto& upload : uploads)
    if (upload->interim() == 100) upload->Send(withheld);  // false for a body refused as it came
  // Every body is on disk but its last bytes, or refused.
  auto settled = [&] {
    int answered = 0;
    for (auto& upload : uploads) answered += upload->interim() != 100 || upload->Answered();
    const std::multiset<uint64_t> parts = PartSizes();
    return answered + static_cast<int>(parts.count(partSize)) == kUploads && parts.size() == parts.count(partSize);
  };
  EXPECT_TRUE(Eventually(settled, std::chrono::seconds(120)));
  EXPECT_LE(FolderBytes(), kQuota);
  EXPECT_EQ(PartSizes().size(), 10u);
  int stored = 0, refused = 0;
  for (auto& upload : uploads) {
    if (upload->interim() != 100) continue;
    if (!upload->Answered()) upload->Send(closing);
    const int status = upload->Status();
    stored += status == 200;
    refused += status != 200;
    EXPECT_TRUE(status == 200 || status == 507 || status == 0) << upload->received();  // 0: reset by the refusal
  }
  done = true;
  watcher.join();
  EXPECT_LE(most.load(), kQuota);
  EXPECT_EQ(stored, 10);
  EXPECT_EQ(stored + refused, goOn);
  EXPECT_GE(refusedAtOnce, 8);  // refused before their bodies, all but those the room might have held
  EXPECT_EQ(Send("GET", "/uploads").json["files"].size(), 10u);
  EXPECT_TRUE(PartSizes().empty());

  // What is left after the ten: the refused uploads hold none of it.
  EXPECT_EQ(Upload(FilePart("fits.csv", std::string(kFile / 2 - 4096, 'f')) + Closing()).status, 200);
  EXPECT_NE(Upload(FilePart("more.csv", std::string(16384, 'm')) + Closing()).status, 200);
  Client other = NewClient();
  other.authorization = NewSessionId();
  Json::Value surveyor = Credentials();
  surveyor["user"] = "surveyor";
  ASSERT_EQ(other.Login(surveyor).status, 200);
  EXPECT_EQ(other.Send("POST", "/uploads/newfile", body, kMultipart).status, 200);
}

// An upload's room is held while its body arrives and given back when its client goes
// away in the middle of it (noticed at the latest once the body has idled for
// request_body_idle_timeout).
TEST_F(FilesRoutes, AnUploadCutOffGivesItsRoomBack) {
  constexpr uint64_t kFile = 3 * 1024 * 1024;
  Json::Value overrides;
  overrides["custom_config"]["disk_quota_per_login"] = Json::UInt64(kFile + kFile / 2);
  overrides["app"]["request_body_idle_timeout"] = 2;
  StartWith(kCatalogue, overrides);
  const std::string body = FilePart("big.csv", std::string(kFile, 'q')) + Closing();
  {
    RawUpload cut(port(), client->authorization, body.size());
    ASSERT_EQ(cut.interim(), 100);
    ASSERT_TRUE(cut.Send(body.substr(0, body.size() / 2)));
    EXPECT_TRUE(Eventually([&] { return PartSizes().size() == 1; }));
    // Meanwhile another body of the same size has no room.
    RawUpload second(port(), client->authorization, body.size());
    EXPECT_EQ(second.interim(), 507) << second.received();
  }
  EXPECT_TRUE(Eventually([&] { return PartSizes().empty(); }));
  // The room comes back once the cut-off body's file is gone.
  EXPECT_TRUE(Eventually([&] { return Upload(body).status == 200; }));
  EXPECT_EQ(Entries().size(), 2u);  // its data file and record
}

// GET "/file/{FID}" and its raw read racing the upload's deletion, for many rounds: each
// answers the upload or 404, never 500, and no reply names a folder of the server.
TEST_F(FilesRoutes, ReadsRacingADeletionAnswerTheFileOr404AndNoPath) {
  StartWith(kCatalogue);
  // The header read takes a moment, so that deletions land in the middle of it too.
  engine.Script(R"x({"op": "Preview(0,1)", "sleep_ms": 2, "every": true})x");
  constexpr int kRounds = 60, kReaders = 6;
  std::vector<Client> readers;
  for (int r = 0; r < kReaders; ++r) readers.push_back(LoggedInClient());
  std::map<int, int> statuses;
  std::vector<std::string> leaks;
  for (int round = 0; round < kRounds; ++round) {
    const std::string fid = Uploaded("a;b\n1;2\n");
    std::vector<std::future<Reply>> reads;
    for (int r = 0; r < kReaders; ++r)
      reads.push_back(std::async(std::launch::async, [&, r] {
        return readers[r].Send("GET", "/file/" + fid + (r % 3 == 2 ? "/raw" : "?delimiter=%3B"));
      }));
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 8)));
    const Reply deleted = Send("DELETE", "/file/" + fid);
    EXPECT_EQ(deleted.status, 204) << deleted.body;
    for (auto& read : reads) {
      const Reply r = read.get();
      ++statuses[r.status];
      if (r.body.find(dir().string()) != std::string::npos || r.body.find("uploads/") != std::string::npos)
        leaks.push_back(r.body);
    }
    // After the deletion every read is 404, naming the upload only.
    ExpectReply(Send("GET", "/file/" + fid), 404, ErrorBody("404", "Not Found " + fid), kTextType);
    ExpectReply(Send("GET", "/file/" + fid + "/raw"), 404, ErrorBody("404", "Not Found " + fid), kTextType);
  }
  for (const auto& [status, count] : statuses) EXPECT_TRUE(status == 200 || status == 404) << status << " x" << count;
  EXPECT_EQ(leaks, std::vector<std::string>{});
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
  ExpectReply(Send("GET", "/file/" + fid), 500, ErrorBody("500", " Can't open " + fid), kTextType);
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
  ExpectReply(Send("GET", "/file/" + guid), 404, ErrorBody("404", "Not Found " + guid), kTextType);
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
