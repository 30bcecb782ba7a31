/*
 * Answers two GET routes. One reports the server's version, the engine version, host name,
 * operating system, the current time as seconds and as local text, and two switches. The other
 * asks the request's session connector for the logged-in user's id and name. InitCommon stores the
 * switches in atomics before registering the handlers, so that handlers running on any worker
 * thread can read them. "/auth" runs behind CommonFilter and only sees requests that have a login
 * session; "/server_info" has only the debug filter and answers without a login.
 */
#include "Components/Common.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include <lodebase/ref.h>
#include <lodebase/session.h>
#include <web/app.h>
#include <web/log.h>

#include "Components/Constants.h"
#include "Components/DB/Connector.h"
#include "Components/Util/Reply.h"
#include "Components/Util/Util.h"
#include "Models/LoginGate.h"

namespace Components::Common {

namespace {

std::atomic<bool> gAutoClear{false};
std::atomic<bool> gActiveDirectory{false};

std::string HostName() {
  char name[256] = {};
  // Passing one byte less than the zeroed buffer leaves a final NUL even if a long name is
  // truncated; a failing call yields an empty name.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// "%Y-%m-%d %X UTC%z" in the classic locale, local time.
std::string LocalTimeText(std::time_t now) {
  // localtime_r is not required to re-read TZ, so tzset picks up a zone changed since start-up.
  tzset();  // follow TZ as it is now
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream text;
  // The classic locale keeps %X and the digits independent of the process locale; %z gives the
  // offset as +hhmm, so a zone three hours east ends in "UTC+0300".
  text.imbue(std::locale::classic());
  text << std::put_time(&local, "%Y-%m-%d %X UTC%z");
  return text.str();
}

void ServerInfoHandler(const web::HttpRequestPtr&, web::ResponseCallback&& callback) {
  LOG_INFO << "---SERVER INFO REQUEST RECEIVED---";
  const std::time_t now = std::time(nullptr);
  Json::Value info(Json::objectValue);
  info[Constants::Key::kVersion] = Constants::kServerVersion;
  info[Constants::Key::kLodebaseDll] = Components::DB::EngineVersion();
  // The address is the fixed loopback text and is not looked up.
  info[Constants::Key::kHostIp] = "127.0.0.1";
  info[Constants::Key::kHostName] = HostName();
  info[Constants::Key::kOsName] = OsName();
  info[Constants::Key::kCurrentTime] = Json::UInt64(now);
  info[Constants::Key::kCurrentTimeText] = LocalTimeText(now);
  info[Constants::Key::kAllowDeletionWithoutClearing] = gAutoClear.load();
  info[Constants::Key::kActiveDirectory] = gActiveDirectory.load();
  Util::Reply(callback).json(web::k200OK, info, "");
}

void UserInfoHandler(const web::HttpRequestPtr& req, web::ResponseCallback&& callback) {
  LOG_INFO << "---USER INFO REQUEST RECEIVED---";
  Util::Reply reply(callback);
  reply.jsonContentType();
  const Models::SessionPtr session = Models::GeoSession(req);
  // A missing session, or one without a connector, is answered 500 before any user lookup.
  if (!session || !session->getConnector()) return reply.error(web::k500InternalServerError, "Cannot get session.");
  lode::Ref<IGeoUserInfo> user;
  if (session->getConnector()->GetUserInfo(user.out()) != S_OK || !user)
    return reply.error(web::k500InternalServerError, "Cannot getuser info.", "Cannot get user info");
  lode::BStr name;
  user->GetUserName(name.out());
  Json::Value answer(Json::objectValue);
  answer[Constants::Key::kId] = user->GetUserID();
  answer[Constants::Key::kName] = Util::BstrToString(name.get());
  reply.json(web::k200OK, answer, "");
}

}  // namespace

std::string OsName() {
  utsname system{};
  if (uname(&system) != 0) return "Unknown";
  return std::string(system.sysname) + " " + system.release;
}

void InitCommon(bool enableTableAutoClear, bool activeDirectory) {
  gAutoClear = enableTableAutoClear;
  gActiveDirectory = activeDirectory;
  auto& app = web::app();
  app.registerHandler(Constants::Route::kAuth, &UserInfoHandler,
                      {web::Get, web::Options, Constants::Filter::kDebug, Constants::Filter::kCommon});
  app.registerHandler(Constants::Route::kServerInfo, &ServerInfoHandler,
                      {web::Get, web::Options, Constants::Filter::kDebug});
}

}  // namespace Components::Common
