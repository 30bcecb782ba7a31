#pragma once
// The framework's own configuration, read from the "listeners" and "app" sections.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web/log.h"

namespace web::detail {

struct ListenerSettings {
  std::string address = "0.0.0.0";
  std::uint16_t port = 0;
  bool https = false;
  std::string certFile;
  std::string keyFile;
};

struct LogSettings {
  std::string path;  // "" = standard output
  std::string baseName = "lodegate";
  std::uint64_t sizeLimit = 100000000;
  std::size_t maxFiles = 0;
  Logger::LogLevel level = Logger::kDebug;
  bool localTime = false;
};

struct Settings {
  std::vector<ListenerSettings> listeners;
  std::size_t threads = 1;
  std::size_t longRunningThreads = 0;  // 0: half of threads, at least 1
  // Long-running work that has run for a second steps aside, on up to this many threads more.
  std::size_t longRunningSlowThreads = 16;
  std::size_t readingThreads = 0;  // 0: as many as longRunningThreads
  std::size_t loginThreads = 64;  // logins mostly wait for a server: threads are cheap
  std::size_t loginQueue = 32;  // logins waiting for a thread; 0 = no bound
  std::size_t maxConnections = 100000;
  // Connections the transport holds at once: idle and slow ones cost a descriptor and a
  // little memory, no thread. Never fewer than maxConnections; 0 (or maxConnections 0): no limit.
  std::size_t connectionLimit = 4096;
  std::size_t maxConnectionsPerIp = 0;
  unsigned idleTimeout = 60;  // keep-alive: seconds without a byte
  unsigned headTimeout = 30;  // seconds for a whole request head; 0 = no deadline
  unsigned bodyIdleTimeout = 30;  // a request body: seconds without a byte
  // A request body must average at least this many bytes a second once its first
  // bodyIdleTimeout seconds are over (0 = no minimum): a client trickling a byte now and
  // then cannot hold a connection for long, while 1 GiB still has some 73 hours.
  std::uint64_t bodyMinRate = 4096;
  std::uint64_t maxBodySize = 1024 * 1024;
  std::uint64_t maxUploadSize = 256ull * 1024 * 1024;  // bodies of kStreamedUpload routes
  std::size_t maxUploadParts = 16;  // parts of one such body, its one file included
  std::string documentRoot = "./";
  std::string uploadPath = "./uploads";  // resolved against documentRoot
  std::string homePage = "index.html";
  std::vector<std::string> fileTypes = {"html", "js",  "css", "xml", "xsd",  "txt", "svg", "ttf", "otf", "woff2",
                                        "woff", "eot", "png", "jpg", "jpeg", "gif", "bmp", "ico", "icns"};
  bool sessionsDisabledInConfig = false;
  std::uint64_t sessionTimeout = 0;  // seconds idle; 0 = never
  std::string sessionCookieKey = "JSESSIONID";
  std::string sessionSameSite = "Null";
  std::int64_t sessionMaxAge = -1;
  int jsonStackLimit = 1000;
  bool unicodeEscapingInJson = true;
  bool handleSigTerm = true;
  LogSettings log;
};

// Reads the settings; throws ConfigError naming the key of a wrong type or value.
Settings ParseSettings(const Json::Value& root);
// "1M", "64K", "2G", "1024" or a JSON integer; throws ConfigError.
std::uint64_t ParseSize(const Json::Value& value, const std::string& key);

}  // namespace web::detail
