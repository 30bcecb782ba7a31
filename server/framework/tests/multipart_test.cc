// multipart/form-data: the parser on its own, and an upload over HTTP saved to disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using web::HttpRequestPtr;
using web::ResponseCallback;

// The boundary "XyZ" must match the delimiters that Part writes.
const std::string kType = "multipart/form-data; boundary=XyZ";

// Builds one part: the delimiter line, the disposition, an optional Content-Type, a blank line,
// the content and the CRLF that comes before the next delimiter. For example, Part("name=\"a\"",
// "1") gives "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n".
std::string Part(const std::string& disposition, const std::string& content, const std::string& type = "") {
  std::string part = "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n";
  if (!type.empty()) part += "Content-Type: " + type + "\r\n";
  return part + "\r\n" + content + "\r\n";
}

// parse returns 0 on success and -1 on failure. Every failing case leaves no files or parameters.
// A part with a filename counts as a file, any other part as a parameter. Text before the first
// delimiter is ignored, and a quoted boundary is accepted.
TEST(MultiPartParser, ParsesWellFormedBodiesAndRefusesBrokenOnes) {
  const std::string end = "--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int result;
    std::size_t files;
    std::size_t params;
  } cases[] = {
      {"no parts", kType, end, 0, 0, 0},
      {"one field", kType, Part("name=\"a\"", "1") + end, 0, 0, 1},
      {"one file", kType, Part("name=\"f\"; filename=\"a.csv\"", "x;y\r\n1;2", "text/csv") + end, 0, 1, 0},
      {"two files and a field", kType,
       Part("name=\"f\"; filename=\"a.csv\"", "a") + Part("name=\"g\"; filename=\"b.csv\"", "bb") +
           Part("name=\"note\"", "hi") + end,
       0, 2, 1},
      {"preamble", kType, "ignored\r\n" + Part("name=\"a\"", "1") + end, 0, 0, 1},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", Part("name=\"a\"", "1") + end, 0, 0, 1},
      {"no closing delimiter", kType, Part("name=\"a\"", "1"), -1, 0, 0},
      {"truncated part", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", -1, 0, 0},
      {"headers never end", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", -1, 0, 0},
      {"not form-data", kType, "--XyZ\r\nContent-Disposition: attachment\r\n\r\nx\r\n" + end, -1, 0, 0},
      {"no boundary", "multipart/form-data", Part("name=\"a\"", "1") + end, -1, 0, 0},
      {"other content type", "application/json", Part("name=\"a\"", "1") + end, -1, 0, 0},
      {"empty body", kType, "", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::MultiPartParser parser;
    EXPECT_EQ(parser.parse(c.contentType, c.body), c.result);
    EXPECT_EQ(parser.getFiles().size(), c.files);
    EXPECT_EQ(parser.getParameters().size(), c.params);
  }
}

TEST(MultiPartParser, KeepsFileNamesAndBytes) {
  // The explicit length keeps the embedded NUL. The content also holds CRLF and text that begins
  // like a delimiter, so the parser must not end the part there.
  std::string content("a\0b\r\n--XyZ-not-a-boundary", 26);
  web::MultiPartParser parser;
  // The closing delimiter has no CRLF after it and must still be accepted. The file name must come
  // back with \" unescaped and the ';' kept inside the quotes.
  ASSERT_EQ(
      parser.parse(kType, Part("name=\"file\"; filename=\"дан;ные \\\"1\\\".csv\"", content, "text/csv") + "--XyZ--"),
      0);
  ASSERT_EQ(parser.getFiles().size(), 1u);
  const web::HttpFile& file = parser.getFiles()[0];
  EXPECT_EQ(file.getFileName(), "дан;ные \"1\".csv");
  EXPECT_EQ(file.getItemName(), "file");
  EXPECT_EQ(file.getContentType(), "text/csv");
  EXPECT_EQ(file.fileLength(), content.size());
  EXPECT_EQ(file.fileContent(), content);
}

// The handler reports each file's name, size, MD5 and the result of saveAs. The expected MD5
// values are those of "hello" and of the empty string, in uppercase hex. "field" has no filename,
// so it does not appear among the files. The relative save path lands under
// document_root/upload_path, and "sub" is created on the way.
TEST(MultiPartUpload, FilesArriveWithNameLengthMd5AndAreSaved) {
  fs::path root = fs::temp_directory_path() / ("web_tests_upload_" + std::to_string(::getpid()));
  fs::remove_all(root);
  web::App app;
  app.registerHandler("/upload",
                      [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                        web::MultiPartParser parser;
                        Json::Value reply;
                        reply["result"] = parser.parse(req);
                        for (const auto& file : parser.getFiles()) {
                          Json::Value f;
                          f["name"] = file.getFileName();
                          f["size"] = static_cast<Json::UInt64>(file.fileLength());
                          f["md5"] = file.getMd5();
                          f["saved"] = file.saveAs("sub/" + file.getFileName());
                          reply["files"].append(f);
                        }
                        cb(web::HttpResponse::newHttpJsonResponse(reply));
                      },
                      {web::Post});
  Json::Value config;
  config["app"]["document_root"] = root.string();
  config["app"]["upload_path"] = "up";
  web::testing::TestServer server(config, app);
  // The upload directory exists before any request arrives.
  EXPECT_TRUE(fs::is_directory(root / "up"));  // created at start

  auto client = webtest::Client(server);
  httplib::MultipartFormDataItems items = {
      {"file", "hello", "a.csv", "text/csv"}, {"other", "", "empty.csv", "text/csv"}, {"field", "value", "", ""}};
  auto res = client.Post("/upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            R"({"files":[{"md5":"5D41402ABC4B2A76B9719D911017C592","name":"a.csv","saved":0,"size":5},)"
            R"({"md5":"D41D8CD98F00B204E9800998ECF8427E","name":"empty.csv","saved":0,"size":0}],"result":0})");
  std::ifstream saved(root / "up" / "sub" / "a.csv");
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello");

  // A body that is not multipart makes parse return -1, and the reply has no "files" key.
  res = client.Post("/upload", "not multipart", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":-1})");
  fs::remove_all(root);
}

}  // namespace
