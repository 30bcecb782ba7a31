// Configuration: reading the file, types, sizes, derived paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <json/json.h>

#include "settings.h"
#include "web/app.h"

namespace {

namespace fs = std::filesystem;

// The file name carries the process id so test processes running side by side never share a file.
// The ofstream is a temporary, so it is flushed and closed at the end of the statement, before the
// path is returned and read.
fs::path WriteTemp(const std::string& name, const std::string& text) {
  fs::path path = fs::temp_directory_path() / ("web_tests_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(path) << text;
  return path;
}

// Goes through a real file and web::ReadConfigFile, so comment handling and that function's error
// messages are what the tests below see, unlike FromText.
Json::Value Parse(const std::string& text) {
  fs::path path = WriteTemp("cfg.json", text);
  Json::Value value = web::ReadConfigFile(path.string());
  fs::remove(path);
  return value;
}

// Parses in memory without ReadConfigFile, and parse errors are not reported. Callers pass only
// well-formed JSON, so the tests check what loadConfig or ParseSettings make of it.
Json::Value FromText(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

// Returns the message of a web::ConfigError thrown by f; any other exception type escapes and
// fails the test. "no error" contains none of the searched keys, so an EXPECT_NE on find fails
// when nothing is thrown.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const web::ConfigError& e) {
    return e.what();
  }
  return "no error";
}

// The text holds a block comment and a line comment, so reading must accept both.
// number_of_threads 0 is only checked to give at least one thread.
TEST(Config, FileWithCommentsIsRead) {
  Json::Value config = Parse(R"(/* sample */ {
    "listeners": [{"address": "127.0.0.1", "port": 8848}],  // plain HTTP
    "app": {"number_of_threads": 0, "max_connections": 5},
    "custom_config": {"session_ttl": 3}
  })");
  web::App app;
  app.loadConfig(config);
  EXPECT_EQ(app.getCustomConfig()["session_ttl"].asInt(), 3);
  EXPECT_EQ(app.getConfig()["app"]["max_connections"].asInt(), 5);
  EXPECT_GE(app.getThreadNum(), 1u);  // 0 = number of cores
}

TEST(Config, ClearMessagesForUnreadableFiles) {
  EXPECT_NE(ErrorOf([] {
              web::ReadConfigFile("/nonexistent/config.json");
            }).find("Cannot open the configuration file /nonexistent/config.json"),
            std::string::npos);
  // Truncated JSON and a valid JSON array must fail with different messages: one for text that
  // does not parse, one for a top-level value that is not an object.
  EXPECT_NE(ErrorOf([] { Parse("{\"app\": {"); }).find("is not valid JSON"), std::string::npos);
  EXPECT_NE(ErrorOf([] { Parse("[1, 2]"); }).find("is not a JSON object"), std::string::npos);
}

// Each case has exactly one bad value, and the message must name it by its dotted path, with an
// array index for listeners. The last case checks only the "listeners[0]." prefix, since the key
// it blames is left open.
TEST(Config, WrongTypesNameTheirKey) {
  struct Case {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"app": {"number_of_threads": "4"}})", "app.number_of_threads"},
      {R"({"app": {"enable_session": 1}})", "app.enable_session"},
      {R"({"app": {"client_max_body_size": "1X"}})", "app.client_max_body_size"},
      {R"({"app": {"request_head_timeout": -1}})", "app.request_head_timeout"},
      {R"({"app": {"request_body_idle_timeout": "30"}})", "app.request_body_idle_timeout"},
      {R"({"app": {"request_body_min_rate": "4K"}})", "app.request_body_min_rate"},
      {R"({"app": {"log": {"log_level": "LOUD"}}})", "app.log.log_level"},
      {R"({"app": []})", "app"},
      {R"({"listeners": [{"port": 70000}]})", "listeners[0].port"},
      {R"({"listeners": [{"port": 1, "https": true}]})", "listeners[0]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value config = FromText(c.json);
    web::App app;
    EXPECT_NE(ErrorOf([&] { app.loadConfig(config); }).find(c.key), std::string::npos);
  }
}

TEST(Config, SizesAndUploadPath) {
  struct SizeCase {
    Json::Value value;
    std::uint64_t bytes;
  } sizes[] = {{"1M", 1u << 20}, {"64K", 64u << 10}, {"2g", 2ull << 30}, {"100", 100}, {Json::Value(4096), 4096}};
  for (const auto& c : sizes) EXPECT_EQ(web::detail::ParseSize(c.value, "k"), c.bytes) << c.value.toStyledString();

  // With no document_root the default is "./uploads". A relative upload_path is joined to
  // document_root without doubling its trailing slash ("/srv/www/" and "up" give "/srv/www/up").
  // An absolute one is kept as is.
  struct PathCase {
    const char* json;
    const char* uploadPath;
  } paths[] = {
      {"{}", "./uploads"},
      {R"({"app": {"document_root": "/srv/www"}})", "/srv/www/uploads"},
      {R"({"app": {"document_root": "/srv/www/", "upload_path": "up"}})", "/srv/www/up"},
      {R"({"app": {"upload_path": "/var/lode/uploads"}})", "/var/lode/uploads"},
  };
  for (const auto& c : paths) {
    Json::Value config = FromText(c.json);
    web::App app;
    app.loadConfig(config);
    EXPECT_EQ(app.getUploadPath(), c.uploadPath) << c.json;
  }
}

TEST(Config, DisabledSessionsStayOnWithAWarning) {
  Json::Value config;
  config["app"]["enable_session"] = false;
  // The capture is made before the App, so messages logged during loadConfig are caught.
  // loadConfig must not throw here.
  web::LogCapture log;
  web::App app;
  app.loadConfig(config);
  EXPECT_TRUE(log.contains("sessions"));
}

}  // namespace

TEST(Config, NegativeConnectionLimitMeansNoLimit) {
  // The server reads app.max_connections as its login limit, where negative is "no limit".
  struct Case {
    const char* json;
    std::size_t limit;
  } cases[] = {{R"({"app": {"max_connections": -1}})", 0},
               {R"({"app": {"max_connections": 0}})", 0},
               {R"({"app": {"max_connections": 7}})", 7},
               {"{}", 100000}};
  // -1 and 0 both give 0, 7 stays 7, and a missing key gives 100000.
  for (const auto& c : cases) EXPECT_EQ(web::detail::ParseSettings(FromText(c.json)).maxConnections, c.limit) << c.json;
}

// With no settings there is 1 long-running thread, 64 login threads and a login queue of 32.
// number_of_threads 4 or 5 both give 2 long-running threads, and an explicit long_running_threads
// wins.
TEST(Config, LaneSizes) {
  struct Case {
    const char* json;
    std::size_t longRunning, loginThreads, loginQueue;
  } cases[] = {{"{}", 1, 64, 32},
               {R"({"app": {"number_of_threads": 4}})", 2, 64, 32},
               {R"({"app": {"number_of_threads": 5}})", 2, 64, 32},
               {R"({"app": {"number_of_threads": 8, "long_running_threads": 6}})", 6, 64, 32},
               {R"({"app": {"login_threads": 3, "login_queue": 0}})", 1, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const web::detail::Settings s = web::detail::ParseSettings(FromText(c.json));
    EXPECT_EQ(s.longRunningThreads, c.longRunning);
    EXPECT_EQ(s.loginThreads, c.loginThreads);
    EXPECT_EQ(s.loginQueue, c.loginQueue);
  }
  // A lane needs a thread.
  for (const char* json : {R"({"app": {"long_running_threads": 0}})", R"({"app": {"login_threads": 0}})",
                           R"({"app": {"login_queue": -1}})", R"({"app": {"login_threads": "8"}})"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(web::detail::ParseSettings(FromText(json)), web::ConfigError);
  }
}
