// Routes with kStreamedUpload: multipart bodies written to the upload folder as they
// arrive, under client_max_upload_size, with the upload check run on the head.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "multipart_stream.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using web::HttpRequestPtr;
using web::ResponseCallback;
using webtest::TextReply;

const std::string kBoundary = "xYzBoundary";

std::string Md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < length; ++i) text += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return text;
}

std::string FilePart(const std::string& name, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}
std::string FieldPart(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
std::string Closing() { return "--" + kBoundary + "--\r\n"; }

// Bytes that hold near-boundaries: CRLF, "--" and the boundary's start without its end.
std::string Tricky(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  const std::string pieces[] = {"\r\n", "--", "\r\n--xYz", "\r\n--" + kBoundary + "X", "\r", "-", "a", "\0"};
  std::string text;
  while (text.size() < size) text += pieces[random() % std::size(pieces)];
  text.resize(size);
  return text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The stream on its own: a body cut into reads of every size parses as the whole body does.
TEST(MultipartStream, ABodySplitAtAnyPointParsesTheSame) {
  const fs::path folder = fs::temp_directory_path() / ("web_stream_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto path = std::make_shared<const std::string>(folder.string());
  const std::string first = Tricky(300, 1), second = Tricky(77, 2);
  const std::string body = "preamble\r\n" + FieldPart("a", "one\r\n--two") + FilePart("f1.bin", first) +
                           FilePart("empty.bin", "") + FilePart("f2.bin", second) + FieldPart("b", "") + Closing() +
                           "epilogue";
  const std::string type = "multipart/form-data; boundary=" + kBoundary;
  for (std::size_t chunk : {1, 2, 3, 5, 7, 13, 16, 17, 64, 1000, 100000}) {
    SCOPED_TRACE(chunk);
    auto stream = web::detail::MultipartStream::Start(type, path);
    ASSERT_TRUE(stream);
    for (std::size_t at = 0; at < body.size(); at += chunk)
      ASSERT_EQ(stream->feed(body.data() + at, std::min(chunk, body.size() - at)),
                web::detail::MultipartStream::Fed::kOk);
    stream->finish();
    const auto form = stream->form();
    ASSERT_TRUE(form->complete);
    EXPECT_EQ(form->params, (std::map<std::string, std::string>{{"a", "one\r\n--two"}, {"b", ""}}));
    ASSERT_EQ(form->files.size(), 3u);
    const std::string expected[] = {first, "", second};
    for (std::size_t i = 0; i < 3; ++i) {
      const web::HttpFile& file = form->files[i];
      EXPECT_EQ(file.fileLength(), expected[i].size());
      EXPECT_EQ(file.getMd5(), Md5(expected[i]));
      EXPECT_EQ(file.saveAs((folder / "saved").string()), 0);
      EXPECT_EQ(ReadFile(folder / "saved"), expected[i]);
    }
    // A body cut short is no form, and its files go.
    auto cut = web::detail::MultipartStream::Start(type, path);
    cut->feed(body.data(), body.size() / 2);
    cut->finish();
    EXPECT_FALSE(cut->form()->complete);
    stream.reset();
    cut.reset();
    EXPECT_EQ(Entries(folder), std::set<std::string>{"saved"});
  }
  EXPECT_EQ(web::detail::MultipartStream::Start("multipart/form-data", path), nullptr);
  EXPECT_EQ(web::detail::MultipartStream::Start("text/plain; boundary=x", path), nullptr);
  fs::remove_all(folder);
}

class StreamedUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("web_streamed_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Saves the one file as "stored.bin" and answers its length and MD5, or "parse -1".
    app_.registerHandler("/upload",
                         [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                           web::MultiPartParser parser;
                           if (parser.parse(req) != 0 || parser.getFiles().size() != 1)
                             return cb(TextReply("parse -1"));
                           const web::HttpFile& file = parser.getFiles().front();
                           const int saved = file.saveAs("stored.bin");
                           cb(TextReply(std::to_string(saved) + " " + std::to_string(file.fileLength()) + " " +
                                        file.getMd5() + " " + std::to_string(parser.getParameters().size())));
                         },
                         {web::Post, web::kLongRunning, web::kStreamedUpload});
    app_.registerHandler(
        "/len",
        [](const HttpRequestPtr& req, ResponseCallback&& cb) { cb(TextReply(std::to_string(req->body().size()))); },
        {web::Post});
    app_.registerHandler("/ok", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(TextReply("ok")); }, {web::Get});
    app_.setUploadCheck([](const HttpRequestPtr& req) { return req->getHeader("x-login") == "yes"; });
    app_.setUploadRefusal([](const HttpRequestPtr&) {
      auto resp = TextReply("one file only");
      resp->setStatusCode(web::k403Forbidden);
      return resp;
    });
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }
  void Start(Json::Value app = Json::Value(Json::objectValue), bool tls = false) {
    app["document_root"] = root_.string();
    app["upload_path"] = "up";
    Json::Value config;
    config["app"] = app;
    if (tls) {
      fs::create_directories(root_);
      config["listeners"].append(webtest::TlsListener(root_));
    }
    server_ = std::make_unique<web::testing::TestServer>(config, app_);
  }
  fs::path Folder() const { return root_ / "up"; }
  std::string Head(std::size_t length, bool login = true) const {
    return "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + std::string(login ? "X-Login: yes\r\n" : "") +
           "Content-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  uint16_t port() const { return server_->port(); }

  fs::path root_;
  web::App app_;
  std::unique_ptr<web::testing::TestServer> server_;
};

// 20 MB through a route whose body would otherwise be bounded by 1 KiB: stored whole, its
// length and MD5 those of the bytes sent, no temporary file left.
TEST_F(StreamedUpload, ALargeBodyIsStoredWholeBeyondTheBodyLimit) {
  Json::Value app;
  app["client_max_body_size"] = "1K";
  Start(app);
  const std::string content = Tricky(20 * 1000 * 1000, 7);
  const std::string body = FieldPart("note", "n") + FilePart("big.bin", content) + Closing();
  const std::string reply = webtest::RawExchange(port(), Head(body.size()) + body, std::chrono::seconds(60));
  ASSERT_EQ(webtest::StatusOf(reply), 200) << reply.substr(0, 200);
  EXPECT_EQ(webtest::BodyOf(reply), "0 " + std::to_string(content.size()) + " " + Md5(content) + " 1");
  EXPECT_TRUE(ReadFile(Folder() / "stored.bin") == content);
  EXPECT_EQ(Entries(Folder()), std::set<std::string>{"stored.bin"});
  // Other routes keep client_max_body_size.
  EXPECT_EQ(webtest::StatusOf(webtest::RawExchange(
                port(), "POST /len HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a'))),
            413);
}

// Refusals: no login (401 before the body), a Content-Length past client_max_upload_size
// (413 before the body); in the body, as soon as it happens: a chunked body passing the
// cap (413), fields, names counted, beyond 64 KiB (413), a part past
// client_max_upload_parts (413), a second file part (the upload refusal). The bodies below
// are cut off where the refusal must come, so a reply that waits for the body's end never
// comes. Each closes the connection and leaves nothing in the folder.
TEST_F(StreamedUpload, RefusalsComeAtOnceWriteNothingAndCloseTheConnection) {
  Json::Value app;
  app["client_max_upload_size"] = "100K";
  app["client_max_upload_parts"] = 4;
  Start(app);
  const std::string small = FilePart("a.bin", "abc") + Closing();
  std::string chunked =
      "POST /upload HTTP/1.1\r\nHost: x\r\nX-Login: yes\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string big = FilePart("b.bin", std::string(120000, 'y'));
  for (std::size_t at = 0; at < big.size(); at += 1000) {
    const std::string piece = big.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  std::string names;
  // Names of 60 000 bytes and values of 8 000: past 64 KiB only when both count.
  for (int i = 0; i < 4; ++i) names += FieldPart(std::string(15000, 'n') + std::to_string(i), std::string(2000, 'v'));
  const std::string values = FieldPart("a", std::string(40000, 'f')) + FieldPart("b", std::string(30000, 'g'));
  std::string parts;
  for (int i = 0; i < 5; ++i) parts += FieldPart("f" + std::to_string(i), "v");
  const std::string twoFiles = FilePart("one.bin", "first") + FilePart("two.bin", "");
  const std::size_t declared = 90000;  // more than any of these sends
  const struct {
    std::string what, request;
    int status;
    std::string body;
  } cases[] = {
      {"no login", Head(small.size(), false) + small, 401, ""},
      {"length past the cap", Head(200000) + std::string(200000, 'x'), 413, ""},
      {"chunked past the cap", chunked, 413, ""},
      {"field names and values past 64 KiB", Head(declared) + names, 413, ""},
      {"field values past 64 KiB", Head(declared) + values, 413, ""},
      {"a part past the bound", Head(declared) + parts, 413, ""},
      {"a second file part", Head(declared) + twoFiles, 403, "one file only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    const std::string reply = webtest::RawExchange(port(), c.request, std::chrono::seconds(10), &closed);
    EXPECT_EQ(webtest::StatusOf(reply), c.status) << reply;
    EXPECT_EQ(webtest::BodyOf(reply), c.body);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(webtest::HasHeader(reply, "Connection", "close")) << reply;
    EXPECT_EQ(Entries(Folder()), std::set<std::string>{});
  }
  // The server goes on taking uploads.
  const std::string one = FieldPart("note", "n") + FilePart("a.bin", "abc") + Closing();
  const std::string reply = webtest::RawExchange(port(), Head(one.size()) + one, std::chrono::seconds(10));
  EXPECT_EQ(webtest::BodyOf(reply), "0 3 " + Md5("abc") + " 1") << reply;
}

// A client that writes its whole body before it reads (a plain blocking socket, as many
// client libraries do) gets the refusal, not a reset in the middle of its writes: the rest
// of a refused body is read and dropped before the connection closes, and nothing is kept.
TEST_F(StreamedUpload, AClientThatSendsItsWholeBodyBeforeReadingGetsTheRefusal) {
  Json::Value app;
  app["client_max_upload_size"] = "64M";
  app["client_max_body_size"] = "1M";
  Start(app);
  std::string manyParts;
  for (int i = 0; i < 300000; ++i) manyParts += FieldPart("f", "v");
  manyParts += Closing();
  const std::string twoFiles = FilePart("one.bin", "first") + FilePart("two.bin", Tricky(6 << 20, 3)) + Closing();
  std::string chunked = "POST /len HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 * 1024, 'c');
  for (int i = 0; i < 28; ++i) chunked += "10000\r\n" + piece + "\r\n";  // 1.75 MiB
  chunked += "0\r\n\r\n";
  const struct {
    std::string what, request;
    int status;
    std::string body;
  } cases[] = {
      {"a second file part of 6 MiB", Head(twoFiles.size()) + twoFiles, 403, "one file only"},
      {"300,000 parts", Head(manyParts.size()) + manyParts, 413, ""},
      {"a chunked body past client_max_body_size", chunked, 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = webtest::Connect(port(), std::chrono::seconds(30));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(webtest::SendAll(fd, c.request)) << "the body was cut off";
    bool closed = false;
    const std::string reply = webtest::ReadAll(fd, &closed);
    ::close(fd);
    EXPECT_EQ(webtest::StatusOf(reply), c.status) << reply.substr(0, 200);
    EXPECT_EQ(webtest::BodyOf(reply), c.body);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Entries(Folder()), std::set<std::string>{});
  }
  // The server goes on taking uploads.
  const std::string one = FieldPart("note", "n") + FilePart("a.bin", "abc") + Closing();
  const std::string reply = webtest::RawExchange(port(), Head(one.size()) + one, std::chrono::seconds(10));
  EXPECT_EQ(webtest::BodyOf(reply), "0 3 " + Md5("abc") + " 1") << reply;
}

// Clients that write their whole body before they read, as client libraries do, each on a
// thread of its own, stalling while the others build their bodies: every refused one reads
// its reply. Its rest is read at the pace of an accepted body (request_body_idle_timeout),
// not cut off at a client's first pause of a second or two.
TEST_F(StreamedUpload, RefusedUploadsOfClientsThatStallNowAndThenEachReadTheirReply) {
  Json::Value app;
  app["client_max_upload_size"] = "4M";
  app["request_body_idle_timeout"] = 30;
  Start(app);
  const std::string twoFiles = FilePart("one.bin", "first") + FilePart("two.bin", "");
  const std::string piece(64 * 1024, 'p');
  constexpr int kPieces = 3, kClients = 18;
  std::atomic<int> cutOff{0}, answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      const int fd = webtest::Connect(port(), std::chrono::seconds(30));
      if (fd < 0) return;
      bool whole = webtest::SendAll(fd, Head(twoFiles.size() + kPieces * piece.size()) + twoFiles);
      for (int p = 0; p < kPieces && whole; ++p) {
        if (p < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // another thread's turn
        whole = webtest::SendAll(fd, piece);
      }
      const std::string reply = webtest::ReadAll(fd);
      ::close(fd);
      if (!whole) ++cutOff;
      if (webtest::StatusOf(reply) == 403 && webtest::BodyOf(reply) == "one file only") ++answered;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(cutOff, 0) << "refused bodies were cut off while their clients paused";
  EXPECT_EQ(answered, kClients);
  EXPECT_EQ(Entries(Folder()), std::set<std::string>{});
}

// A refused body still being read counts against its address's connection bound until its
// client has sent it all: a further connection of the address is refused meanwhile, and
// served once the refused one has ended.
TEST_F(StreamedUpload, ARefusedBodyBeingReadCountsAgainstItsAddress) {
  Json::Value app;
  app["client_max_upload_size"] = "4M";
  app["request_body_idle_timeout"] = 30;
  app["max_connections_per_ip"] = 1;
  Start(app);
  constexpr std::uint32_t kAddress = 0x7F000009;
  const std::string twoFiles = FilePart("one.bin", "first") + FilePart("two.bin", "");
  const std::string piece(64 * 1024, 'p');
  const int refused = webtest::Connect(port(), std::chrono::seconds(30), kAddress);
  ASSERT_GE(refused, 0);
  ASSERT_TRUE(webtest::SendAll(refused, Head(twoFiles.size() + piece.size()) + twoFiles));
  pollfd replied{refused, POLLIN, 0};
  ASSERT_EQ(::poll(&replied, 1, 30000), 1) << "no refusal";
  auto served = [&] {
    const int fd = webtest::Connect(port(), std::chrono::seconds(10), kAddress);
    if (fd < 0) return false;
    webtest::SendAll(fd, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string reply = webtest::ReadAll(fd);
    ::close(fd);
    return webtest::StatusOf(reply) == 200;
  };
  EXPECT_FALSE(served()) << "a further connection of the address was served while the refused body was read";
  ASSERT_TRUE(webtest::SendAll(refused, piece));
  const std::string reply = webtest::ReadAll(refused);
  ::close(refused);
  EXPECT_EQ(webtest::StatusOf(reply), 403) << reply;
  EXPECT_TRUE(webtest::Eventually(served, std::chrono::seconds(10)));
}

// What is drained has its bounds: a client that pauses after a refusal for longer than
// request_body_idle_timeout is closed, and one that sends on is cut off once as much again
// as the route takes has come after the refusal.
TEST_F(StreamedUpload, TheRestOfARefusedBodyIsDrainedWithinBounds) {
  Json::Value app;
  app["client_max_upload_size"] = "4M";
  app["request_body_idle_timeout"] = 1;
  Start(app);
  const std::string twoFiles = FilePart("one.bin", "first") + FilePart("two.bin", "");

  // Declared 1 MiB, then silent after the refusal: the reply and its end come at once, and
  // the server has closed its side when the client sends again after a pause.
  const int paused = webtest::Connect(port(), std::chrono::seconds(20));
  ASSERT_TRUE(webtest::SendAll(paused, Head(1 << 20) + twoFiles));
  bool closed = false;
  const std::string reply = webtest::ReadAll(paused, &closed);
  EXPECT_EQ(webtest::StatusOf(reply), 403) << reply;
  EXPECT_TRUE(closed);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string more(1024, 'm');
  bool reset = false;  // the first send after the close draws the reset, a later one fails
  for (int i = 0; i < 20 && !reset; ++i) {
    reset = ::send(paused, more.data(), more.size(), MSG_NOSIGNAL) < 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(paused);
  EXPECT_TRUE(reset) << "a client that paused after a refusal was still read from";

  // Declared 4 MiB (within the bound) but sending on and on: cut off after some 4 MiB more.
  const int endless = webtest::Connect(port(), std::chrono::seconds(20));
  ASSERT_TRUE(webtest::SendAll(endless, Head(4 << 20) + twoFiles));
  const std::string chunk(256 * 1024, 'z');
  std::size_t sent = 0;
  while (sent < (64u << 20) && ::send(endless, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) sent += chunk.size();
  ::close(endless);
  EXPECT_LT(sent, 32u << 20) << "a refused body was read on past its bound";
  EXPECT_EQ(Entries(Folder()), std::set<std::string>{});

  // The server stops while a refused body still drains.
  const int draining = webtest::Connect(port(), std::chrono::seconds(20));
  ASSERT_TRUE(webtest::SendAll(draining, Head(1 << 20) + twoFiles));
  EXPECT_EQ(webtest::StatusOf(webtest::ReadAll(draining)), 403);
  server_.reset();
  bool gone = false;
  for (int i = 0; i < 20 && !gone; ++i) {
    gone = ::send(draining, more.data(), more.size(), MSG_NOSIGNAL) < 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(draining);
  EXPECT_TRUE(gone) << "the stopped server left the connection open";
}

// Over TLS no reply can go out while a body arrives: a refusal comes once the body has ended
// and nothing of it is stored; a body that goes on past what the route takes at all (a
// chunked one never ends by itself) loses its connection instead of being read for ever.
TEST_F(StreamedUpload, OverTlsARefusalWaitsForTheBodysEndAndAnEndlessBodyIsCutOff) {
  Json::Value app;
  app["client_max_upload_size"] = "100K";
  Start(app, true);
  httplib::SSLClient client("127.0.0.1", port());
  client.enable_server_certificate_verification(false);
  client.set_read_timeout(30, 0);
  client.set_write_timeout(30, 0);
  const httplib::Headers login{{"X-Login", "yes"}};
  const std::string type = "multipart/form-data; boundary=" + kBoundary;

  const std::string twoFiles = FilePart("one.bin", "first") + FilePart("two.bin", "second") + Closing();
  auto res = client.Post("/upload", login, twoFiles, type);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "one file only");
  EXPECT_EQ(Entries(Folder()), std::set<std::string>{});

  // Chunked, passing the cap at 120 000 bytes and ending at 150 000: refused at its end.
  const std::string big = FilePart("b.bin", std::string(150000, 'y')) + Closing();
  res = client.Post(
      "/upload", login,
      [&big](size_t offset, httplib::DataSink& sink) {
        if (offset < big.size()) return sink.write(big.data() + offset, std::min<size_t>(1000, big.size() - offset));
        sink.done();
        return true;
      },
      type);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(Entries(Folder()), std::set<std::string>{});

  // Chunked without end: 128 MiB offered, the connection closed long before.
  const std::string piece(64 * 1024, 'z');
  const std::string head = FilePart("c.bin", "");
  std::size_t offered = 0;
  httplib::SSLClient endless("127.0.0.1", port());
  endless.enable_server_certificate_verification(false);
  endless.set_write_timeout(30, 0);
  res = endless.Post(
      "/upload", login,
      [&](size_t, httplib::DataSink& sink) {
        if (offered >= (128u << 20)) {
          sink.done();
          return true;
        }
        const std::string& next = offered == 0 ? head : piece;
        offered += next.size();
        return sink.write(next.data(), next.size());
      },
      type);
  EXPECT_FALSE(res) << "a reply after " << offered << " bytes";
  EXPECT_LT(offered, 32u << 20);
  EXPECT_EQ(Entries(Folder()), std::set<std::string>{});

  // The server goes on taking uploads over TLS.
  httplib::SSLClient after("127.0.0.1", port());
  after.enable_server_certificate_verification(false);
  const std::string one = FieldPart("note", "n") + FilePart("a.bin", "abc") + Closing();
  res = after.Post("/upload", login, one, type);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "0 3 " + Md5("abc") + " 1");
}

// The stream on its own refuses a part beyond its limits as the part starts, before any of
// it is stored: a file part past maxFiles, any part past maxParts, field names and values
// together past 64 KiB.
TEST(MultipartStream, APartBeyondTheLimitsIsRefusedBeforeItIsStored) {
  const fs::path folder = fs::temp_directory_path() / ("web_stream_limits_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  auto path = std::make_shared<const std::string>(folder.string());
  const std::string type = "multipart/form-data; boundary=" + kBoundary;
  using Fed = web::detail::MultipartStream::Fed;
  const std::string header =
      "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n";
  const struct {
    std::string what, body;
    web::detail::MultipartLimits limits;
    Fed fed;
  } cases[] = {
      {"second file", FilePart("a", "1") + header, {8, 1}, Fed::kTooManyFiles},
      {"third part", FieldPart("a", "1") + FieldPart("b", "2") + header, {2, 1}, Fed::kTooManyParts},
      {"long names",
       FieldPart(std::string(40000, 'a'), "") + FieldPart(std::string(30000, 'b'), ""),
       {8, 1},
       Fed::kFieldsTooLarge},
      {"names and values", FieldPart(std::string(40000, 'a'), std::string(30000, 'v')), {8, 1}, Fed::kFieldsTooLarge},
      {"within",
       FieldPart(std::string(30000, 'a'), std::string(30000, 'v')) + FilePart("a", "1") + Closing(),
       {2, 1},
       Fed::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = web::detail::MultipartStream::Start(type, path, c.limits);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->feed(c.body.data(), c.body.size()), c.fed);
    // A refused part left no file of its own: only the allowed first file has one.
    if (c.fed == Fed::kTooManyFiles) {
      EXPECT_EQ(Entries(folder).size(), 1u);
    }
    if (c.fed != Fed::kOk) {
      stream->abandon();
    } else {
      stream->finish();
      EXPECT_TRUE(stream->form()->complete);
    }
    stream.reset();
    EXPECT_EQ(Entries(folder), std::set<std::string>{});
  }
  fs::remove_all(folder);
}

// A body that stalls past request_body_idle_timeout, and a client that goes away in the
// middle of a part, leave no file; the server goes on serving.
TEST_F(StreamedUpload, StalledAndAbandonedBodiesLeaveNoFile) {
  Json::Value app;
  app["request_body_idle_timeout"] = 1;
  Start(app);
  const std::string body = FilePart("a.bin", std::string(100000, 'q')) + Closing();
  const std::string partial = Head(body.size()) + body.substr(0, 50000);

  const int stalled = webtest::Connect(port(), std::chrono::seconds(10));
  ASSERT_TRUE(webtest::SendAll(stalled, partial));
  bool closed = false;
  webtest::ReadAll(stalled, &closed);
  EXPECT_TRUE(closed) << "a stalled upload held its connection";
  ::close(stalled);
  EXPECT_TRUE(webtest::Eventually([&] { return Entries(Folder()).empty(); }));

  const int gone = webtest::Connect(port());
  ASSERT_TRUE(webtest::SendAll(gone, partial));
  // The part's file exists while the body arrives...
  EXPECT_TRUE(webtest::Eventually([&] { return Entries(Folder()).size() == 1; }));
  ::close(gone);
  // ...and goes with the connection.
  EXPECT_TRUE(webtest::Eventually([&] { return Entries(Folder()).empty(); }));
  auto client = webtest::Client(*server_);
  auto res = client.Get("/ok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

// A meter that gives room up to a bound and records what it was asked; at its end it notes
// whether the body's files were gone by then.
struct Meter final : web::UploadMeter {
  Meter(std::uint64_t room, fs::path folder, std::shared_ptr<std::atomic<int>> endedWithFiles)
      : room(room), folder(std::move(folder)), endedWithFiles(std::move(endedWithFiles)) {}
  ~Meter() override {
    for (const std::string& name : Entries(folder))
      if (name.starts_with(".upload-")) ++*endedWithFiles;
  }
  bool expect(std::uint64_t length) override {
    expected = length;
    return length <= room + 1000;  // what a body holds besides its file: at most 1000 bytes here
  }
  bool take(std::uint64_t bytes) override {
    if (taken + bytes > room) return false;
    taken += bytes;
    return true;
  }
  web::HttpResponsePtr refusal() override {
    auto resp = TextReply("no room");
    resp->setStatusCode(static_cast<web::HttpStatusCode>(507));
    return resp;
  }
  const std::uint64_t room;
  const fs::path folder;
  const std::shared_ptr<std::atomic<int>> endedWithFiles;
  std::uint64_t expected = 0, taken = 0;
};

// With a meter, a body is refused 507 as soon as its file would pass the room: at once when
// its declared length cannot fit, else as the file arrives (a chunked body too), none of the
// refused bytes written and nothing left. A file that fits is stored, the meter asked for
// exactly its bytes. Every meter ends only once its body's files are gone.
TEST_F(StreamedUpload, AMeterRefusesWhatItHasNoRoomForAsSoonAsItKnows) {
  constexpr std::uint64_t kRoom = 50000;
  auto endedWithFiles = std::make_shared<std::atomic<int>>(0);
  auto meters = std::make_shared<std::vector<std::shared_ptr<Meter>>>();
  std::mutex metersMutex;
  app_.setUploadMeter([&, endedWithFiles, meters](const HttpRequestPtr&) -> std::shared_ptr<web::UploadMeter> {
    auto meter = std::make_shared<Meter>(kRoom, Folder(), endedWithFiles);
    std::lock_guard lock(metersMutex);
    meters->push_back(meter);
    return meter;
  });
  Json::Value app;
  app["request_body_idle_timeout"] = 2;  // by when a client gone in the middle of a body is noticed
  Start(app);
  auto lastMeter = [&] {
    std::lock_guard lock(metersMutex);
    std::shared_ptr<Meter> meter = meters->back();
    meters->clear();  // the server's hold decides when it ends
    return meter;
  };
  std::string chunked =
      "POST /upload HTTP/1.1\r\nHost: x\r\nX-Login: yes\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string big = FilePart("b.bin", std::string(80000, 'y'));
  for (std::size_t at = 0; at < big.size(); at += 1000) {
    const std::string piece = big.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  const std::string tooLong = FilePart("c.bin", std::string(kRoom + 2000, 'z')) + Closing();
  const std::string passing = FilePart("d.bin", std::string(kRoom + 1, 'w')) + Closing();
  const struct {
    std::string what, request;
    std::uint64_t expected, taken;  // what the meter was told, and at most gave
  } cases[] = {
      {"declared length past the room", Head(tooLong.size()) + tooLong, tooLong.size(), 0},
      {"a file one byte past the room", Head(passing.size()) + passing, passing.size(), kRoom},
      {"a chunked body past the room", chunked, 0, kRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    const std::string reply = webtest::RawExchange(port(), c.request, std::chrono::seconds(10), &closed);
    EXPECT_EQ(webtest::StatusOf(reply), 507) << reply.substr(0, 300);
    EXPECT_EQ(webtest::BodyOf(reply), "no room");
    EXPECT_TRUE(closed);
    EXPECT_EQ(Entries(Folder()), std::set<std::string>{});
    const std::shared_ptr<Meter> meter = lastMeter();
    EXPECT_EQ(meter->expected, c.expected);
    EXPECT_LE(meter->taken, c.taken);
  }
  // A file that fits exactly.
  const std::string content = Tricky(kRoom, 3);
  const std::string fits = FieldPart("note", "n") + FilePart("a.bin", content) + Closing();
  const std::string reply = webtest::RawExchange(port(), Head(fits.size()) + fits, std::chrono::seconds(10));
  EXPECT_EQ(webtest::BodyOf(reply), "0 " + std::to_string(kRoom) + " " + Md5(content) + " 1") << reply;
  const std::shared_ptr<Meter> meter = lastMeter();
  EXPECT_EQ(meter->expected, fits.size());
  EXPECT_EQ(meter->taken, kRoom);

  // A client that goes away in the middle of its file.
  const int gone = webtest::Connect(port());
  ASSERT_TRUE(webtest::SendAll(gone, Head(fits.size()) + fits.substr(0, fits.size() / 2)));
  EXPECT_TRUE(webtest::Eventually([&] { return Entries(Folder()).size() == 2; }));  // stored.bin and the part
  ::close(gone);
  lastMeter();
  EXPECT_TRUE(webtest::Eventually([&] { return Entries(Folder()) == std::set<std::string>{"stored.bin"}; }));
  server_.reset();
  EXPECT_EQ(endedWithFiles->load(), 0);
}

// While an upload trickles in, other requests are answered.
TEST_F(StreamedUpload, OtherRequestsAreServedWhileAnUploadArrives) {
  Start();
  const std::string body = FilePart("a.bin", std::string(3000, 'r')) + Closing();
  const int slow = webtest::Connect(port(), std::chrono::seconds(10));
  ASSERT_TRUE(webtest::SendAll(slow, Head(body.size()) + body.substr(0, 1000)));
  auto client = webtest::Client(*server_);
  auto res = client.Get("/ok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  ASSERT_TRUE(webtest::SendAll(slow, body.substr(1000)));
  const std::string reply = webtest::ReadAll(slow);
  ::close(slow);
  EXPECT_EQ(webtest::StatusOf(reply), 200) << reply;
  EXPECT_EQ(webtest::BodyOf(reply), "0 3000 " + Md5(std::string(3000, 'r')) + " 0");
}

}  // namespace
