// Static files: only files inside document_root are served, however the path is written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// dir/root holds the served files; dir/beside.txt lies next to the root, reachable only
// by leaving it (by "..", an absolute path or a link).
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("web_static_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    root_ = dir_ / "root";
    fs::create_directories(root_ / "sub");
    WriteFile(root_ / "index.html", "<p>home</p>");
    WriteFile(root_ / "a.txt", "inside");
    WriteFile(root_ / "sub" / "b.txt", "nested");
    WriteFile(dir_ / "beside.txt", "outside");
    fs::create_symlink(dir_ / "beside.txt", root_ / "out.txt");
    fs::create_symlink(dir_, root_ / "up");
    fs::create_symlink(root_ / "a.txt", root_ / "in.txt");
    app_.setDefaultHandler([](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
      cb(webtest::TextReply("Page not found", web::k404NotFound));
    });
    app_.registerPostHandlingAdvice(
        [](const web::HttpRequestPtr&, const web::HttpResponsePtr& resp) { resp->addHeader("X-Advice", "on"); });
    Json::Value config;
    config["app"]["document_root"] = root_.string();
    server_ = std::make_unique<web::testing::TestServer>(config, app_);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // The path goes out exactly as written: no client library normalises it.
  std::string Get(const std::string& path) {
    return webtest::RawExchange(server_->port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  fs::path dir_, root_;
  web::App app_;
  std::unique_ptr<web::testing::TestServer> server_;
};

TEST_F(StaticFiles, ServesOnlyFilesInsideTheRoot) {
  const std::string outside = (dir_ / "beside.txt").string();  // "/tmp/.../beside.txt"
  struct Case {
    std::string path;
    const char* body;  // nullptr: refused with the default handler's 404
  } cases[] = {
      {"/a.txt", "inside"},
      {"/sub/b.txt", "nested"},
      {"/sub/./b.txt", "nested"},
      {"/sub/", nullptr},  // a folder without a home page
      {"/", "<p>home</p>"},
      {"/in.txt", "inside"},  // a link that stays inside
      {"/" + outside, nullptr},  // "//tmp/..."
      {"/%2f" + outside.substr(1), nullptr},
      {"/%2F" + outside.substr(1), nullptr},
      {"/sub%2fb.txt", nullptr},  // an encoded slash is no separator
      {"/sub%5cb.txt", nullptr},
      {"/sub\\b.txt", nullptr},
      {"/../beside.txt", nullptr},
      {"/sub/../../beside.txt", nullptr},
      {"/%2e%2e/beside.txt", nullptr},
      {"/sub/%2E%2E/%2e%2e/beside.txt", nullptr},
      {"/a.txt%00.html", nullptr},
      {"/out.txt", nullptr},  // a link that leads out of the root
      {"/up/beside.txt", nullptr},  // a folder link that leads out of the root
      {"/missing.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string reply = Get(c.path);
    EXPECT_TRUE(webtest::HasHeader(reply, "X-Advice", "on")) << reply.substr(0, 300);
    if (c.body) {
      EXPECT_EQ(webtest::StatusOf(reply), 200) << reply.substr(0, 300);
      EXPECT_EQ(webtest::BodyOf(reply), c.body);
    } else {
      EXPECT_EQ(webtest::StatusOf(reply), 404) << reply.substr(0, 300);
      EXPECT_EQ(webtest::BodyOf(reply), "Page not found");
    }
  }
}

// Folders the application keeps its own files in are never served, whatever file_types
// lists, also through a link or a path written another way.
TEST(StaticFileExclusions, NothingInsideAnExcludedFolderIsServed) {
  const fs::path root = fs::temp_directory_path() / ("web_static_kept_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "kept" / "deeper");
  WriteFile(root / "kept" / "a.csv", "private");
  WriteFile(root / "kept" / "deeper" / "b.json", "private");
  WriteFile(root / "open.csv", "public");
  fs::create_symlink(root / "kept", root / "alias");
  web::App app;
  app.excludeFromStaticFiles((root / "kept").string() + "/");
  Json::Value config;
  config["app"]["document_root"] = root.string();
  config["app"]["file_types"].append("csv");
  config["app"]["file_types"].append("json");
  web::testing::TestServer server(config, app);
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{{"/open.csv", 200},
                                                                             {"/kept/a.csv", 404},
                                                                             {"/KEPT/a.csv", 404},
                                                                             {"/kept/deeper/b.json", 404},
                                                                             {"/alias/a.csv", 404},
                                                                             {"/./kept/a.csv", 404}}) {
    SCOPED_TRACE(path);
    const std::string reply =
        webtest::RawExchange(server.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(webtest::StatusOf(reply), status) << reply.substr(0, 200);
  }
  fs::remove_all(root);
}

}  // namespace
