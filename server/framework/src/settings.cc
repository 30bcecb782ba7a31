/*
 * Loads a JSON configuration file, with comments allowed, and turns its "ssl", "listeners" and
 * "app" sections into a Settings value. Small readers handle one key each: an absent or null key
 * keeps the default, and a wrong type or out-of-range value throws ConfigError naming the dotted
 * key, such as "listeners[0].port". ParseSize takes integers or strings with a K/M/G/T binary
 * suffix. Once the sections are read, thread counts still at zero are derived from one another.
 */
#include "settings.h"

#include <json/reader.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "web/app.h"

namespace web {

Json::Value ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("Cannot open the configuration file " + path);
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  Json::Value root;
  std::string errors;
  bool ok = false;
  // parseFromStream may throw instead of returning false, so its message is caught and reported
  // through the same ConfigError.
  try {
    ok = Json::parseFromStream(builder, in, &root, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
  }
  if (!ok) throw ConfigError("The configuration file " + path + " is not valid JSON: " + errors);
  if (!root.isObject()) throw ConfigError("The configuration file " + path + " is not a JSON object");
  return root;
}

namespace detail {
namespace {

[[noreturn]] void WrongType(const std::string& key, const char* expected) {
  throw ConfigError("Configuration key \"" + key + "\" must be " + expected);
}

// A member set to null is treated as absent, so "key": null keeps the default.
const Json::Value* Member(const Json::Value& obj, const char* name) {
  const Json::Value* v = obj.find(name, name + std::strlen(name));
  return (v && !v->isNull()) ? v : nullptr;
}

void ReadBool(const Json::Value& obj, const std::string& section, const char* name, bool& out) {
  if (auto* v = Member(obj, name)) {
    if (!v->isBool()) WrongType(section + name, "true or false");
    out = v->asBool();
  }
}

void ReadString(const Json::Value& obj, const std::string& section, const char* name, std::string& out) {
  if (auto* v = Member(obj, name)) {
    if (!v->isString()) WrongType(section + name, "a string");
    out = v->asString();
  }
}

template <typename T>
void ReadInt(const Json::Value& obj, const std::string& section, const char* name, T& out, std::int64_t min,
             std::int64_t max) {
  if (auto* v = Member(obj, name)) {
    // Also accepts a double with an integral value: 8080.0 passes because asInt64 gives 8080 back,
    // while 8080.5 fails because 8080 != 8080.5.
    if (!v->isIntegral() && !(v->isDouble() && v->asDouble() == static_cast<double>(v->asInt64())))
      WrongType(section + name, "an integer");
    std::int64_t n = v->asInt64();
    // The range is checked on the int64 before the narrowing cast, so a port of 70000 throws
    // instead of wrapping.
    if (n < min || n > max) throw ConfigError("Configuration key \"" + section + name + "\" is out of range");
    out = static_cast<T>(n);
  }
}

// A missing or null section yields a static null value that callers test with isNull; the error
// for a wrong type names only the section's own key.
const Json::Value& Section(const Json::Value& root, const char* name, Json::ValueType type) {
  static const Json::Value kNull;
  const Json::Value* v = Member(root, name);
  if (!v) return kNull;
  if (v->type() != type) WrongType(name, type == Json::objectValue ? "an object" : "an array");
  return *v;
}

}  // namespace

// Worked example: "64K" has 2 digits and a one-character suffix, n = 64, and 64 << 10 = 65536;
// "1024" has no suffix and returns 1024. The suffix is uppercased, so "64k" gives the same result.
std::uint64_t ParseSize(const Json::Value& value, const std::string& key) {
  if (value.isUInt64()) return value.asUInt64();
  if (!value.isString()) WrongType(key, "a size such as \"1M\"");
  const std::string text = value.asString();
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Allows at most 15 digits, so stoull cannot fail, and at most one trailing character; "1.5M" is
  // refused because ".5M" is three characters.
  if (digits == 0 || digits > 15 || text.size() - digits > 1) WrongType(key, "a size such as \"1M\"");
  std::uint64_t n = std::stoull(text.substr(0, digits));
  if (digits == text.size()) return n;
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': return n << 10;
    case 'M': return n << 20;
    case 'G': return n << 30;
    case 'T': return n << 40;
    // WrongType never returns, so an unknown suffix such as "5X" ends here with a throw.
    default: WrongType(key, "a size such as \"1M\"");
  }
}

Settings ParseSettings(const Json::Value& root) {
  Settings s;
  if (!root.isObject()) throw ConfigError("The configuration is not a JSON object");

  const Json::Value& ssl = Section(root, "ssl", Json::objectValue);
  // The ssl section's cert and key act only as fallbacks for https listeners that lack their own.
  std::string globalCert, globalKey;
  if (!ssl.isNull()) {
    ReadString(ssl, "ssl.", "cert", globalCert);
    ReadString(ssl, "ssl.", "key", globalKey);
  }
  const Json::Value& listeners = Section(root, "listeners", Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < listeners.size(); ++i) {
    const Json::Value& l = listeners[i];
    std::string section = "listeners[" + std::to_string(i) + "].";
    if (!l.isObject()) WrongType(section, "an object");
    ListenerSettings ls;
    ReadString(l, section, "address", ls.address);
    ReadInt(l, section, "port", ls.port, 0, 65535);
    ReadBool(l, section, "https", ls.https);
    ReadString(l, section, "cert", ls.certFile);
    ReadString(l, section, "key", ls.keyFile);
    // A listener's own cert or key takes precedence; a missing one comes from ssl. A listener that
    // sets only "cert" takes "key" from ssl.key, and an https listener still missing either one
    // throws.
    if (ls.https) {
      if (ls.certFile.empty()) ls.certFile = globalCert;
      if (ls.keyFile.empty()) ls.keyFile = globalKey;
      if (ls.certFile.empty() || ls.keyFile.empty())
        throw ConfigError("The https listener " + section + " needs \"cert\" and \"key\"");
    }
    s.listeners.push_back(std::move(ls));
  }

  const Json::Value& app = Section(root, "app", Json::objectValue);
  if (!app.isNull()) {
    const std::string a = "app.";
    ReadInt(app, a, "number_of_threads", s.threads, 0, 1024);
    // The minimum of 1 means the 0 default, which is derived at the end, survives only when the
    // key is absent.
    ReadInt(app, a, "long_running_threads", s.longRunningThreads, 1, 1024);
    ReadInt(app, a, "long_running_slow_threads", s.longRunningSlowThreads, 0, 1024);
    ReadInt(app, a, "reading_threads", s.readingThreads, 1, 1024);
    ReadInt(app, a, "login_threads", s.loginThreads, 1, 1024);
    ReadInt(app, a, "login_queue", s.loginQueue, 0, 1000000);
    // The server also reads this key as its login limit, where a negative value means
    // "no limit"; for the transport a negative value likewise means no connection limit.
    std::int64_t maxConnections = static_cast<std::int64_t>(s.maxConnections);
    ReadInt(app, a, "max_connections", maxConnections, INT32_MIN, INT32_MAX);
    s.maxConnections = maxConnections < 0 ? 0 : static_cast<std::size_t>(maxConnections);
    ReadInt(app, a, "max_connections_per_ip", s.maxConnectionsPerIp, 0, INT32_MAX);
    ReadInt(app, a, "connection_limit", s.connectionLimit, 0, INT32_MAX);
    ReadInt(app, a, "idle_connection_timeout", s.idleTimeout, 0, INT32_MAX);
    ReadInt(app, a, "request_head_timeout", s.headTimeout, 0, INT32_MAX);
    ReadInt(app, a, "request_body_idle_timeout", s.bodyIdleTimeout, 0, INT32_MAX);
    ReadInt(app, a, "request_body_min_rate", s.bodyMinRate, 0, INT32_MAX);
    if (auto* v = Member(app, "client_max_body_size")) s.maxBodySize = ParseSize(*v, a + "client_max_body_size");
    if (auto* v = Member(app, "client_max_upload_size")) s.maxUploadSize = ParseSize(*v, a + "client_max_upload_size");
    ReadInt(app, a, "client_max_upload_parts", s.maxUploadParts, 1, 100000);
    ReadString(app, a, "document_root", s.documentRoot);
    // This must come after document_root is read. An absolute path is kept as is; a relative one
    // is joined to the root with a slash added, so document_root "/srv/www" and upload_path
    // "files" give "/srv/www/files", and an empty root gives "./files".
    std::string upload = "uploads";
    ReadString(app, a, "upload_path", upload);
    if (upload.starts_with('/')) {
      s.uploadPath = upload;
    } else {
      std::string root = s.documentRoot.empty() ? "./" : s.documentRoot;
      if (!root.ends_with('/')) root += '/';
      s.uploadPath = root + upload;
    }
    ReadString(app, a, "home_page", s.homePage);
    // A given list replaces the defaults entirely instead of adding to them, and an empty array
    // leaves no types.
    if (auto* v = Member(app, "file_types")) {
      if (!v->isArray()) WrongType(a + "file_types", "an array of strings");
      s.fileTypes.clear();
      for (const auto& t : *v) {
        if (!t.isString()) WrongType(a + "file_types", "an array of strings");
        s.fileTypes.push_back(t.asString());
      }
    }
    bool enableSession = true;
    ReadBool(app, a, "enable_session", enableSession);
    s.sessionsDisabledInConfig = !enableSession;
    // Capped at INT64_MAX / 1000 so that the conversion to milliseconds in
    // SessionManager::setTimeout cannot overflow.
    ReadInt(app, a, "session_timeout", s.sessionTimeout, 0, INT64_MAX / 1000);
    ReadString(app, a, "session_cookie_key", s.sessionCookieKey);
    // An explicit empty string falls back to the default name as well.
    if (s.sessionCookieKey.empty()) s.sessionCookieKey = "JSESSIONID";
    ReadString(app, a, "session_same_site", s.sessionSameSite);
    ReadInt(app, a, "session_max_age", s.sessionMaxAge, INT64_MIN, INT64_MAX);
    ReadInt(app, a, "json_parser_stack_limit", s.jsonStackLimit, 1, 1000000);
    ReadBool(app, a, "enable_unicode_escaping_in_json", s.unicodeEscapingInJson);
    ReadBool(app, a, "handle_sig_term", s.handleSigTerm);

    const Json::Value& log = Section(app, "log", Json::objectValue);
    if (!log.isNull()) {
      const std::string l = "app.log.";
      ReadString(log, l, "log_path", s.log.path);
      ReadString(log, l, "logfile_base_name", s.log.baseName);
      if (s.log.baseName.empty()) s.log.baseName = "lodegate";
      ReadInt(log, l, "log_size_limit", s.log.sizeLimit, 0, INT64_MAX);
      ReadInt(log, l, "max_files", s.log.maxFiles, 0, INT32_MAX);
      std::string level;
      ReadString(log, l, "log_level", level);
      // An empty or absent level keeps the default; any other text must be accepted by
      // Logger::parseLevel.
      if (!level.empty() && !Logger::parseLevel(level, s.log.level))
        throw ConfigError(
            "Configuration key \"app.log.log_level\" must be one of TRACE, DEBUG, "
            "INFO, WARN, ERROR, FATAL");
      ReadBool(log, l, "display_local_time", s.log.localTime);
    }
  }
  // These run even when the "app" section is absent, and in this order because each step uses the
  // one before. hardware_concurrency may report 0, hence the floor of 1. For example, 8 threads
  // give 4 long-running threads, and 1 thread gives 1.
  if (s.threads == 0) s.threads = std::max(1u, std::thread::hardware_concurrency());
  if (s.longRunningThreads == 0) s.longRunningThreads = std::max<std::size_t>(1, s.threads / 2);
  if (s.readingThreads == 0) s.readingThreads = s.longRunningThreads;
  return s;
}

}  // namespace detail
}  // namespace web
