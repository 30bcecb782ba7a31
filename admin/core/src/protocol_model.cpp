#include "vkadmin/protocol_model.h"

#include <algorithm>
#include <set>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/date_text.h"

namespace vkadmin {
namespace {

void Execute(const SettingsDB& settings, const std::string& sql) {
  lode::db::Query q(settings);
  q.SetSQL(sql);
  q.Execute();
  settings->Commit();
}

double Join(double date, double time) {
  return static_cast<double>(static_cast<long long>(date)) + (time - static_cast<double>(static_cast<long long>(time)));
}

}  // namespace

wardlock::RVKProtocolEventFilter ProtocolFilter(const TProtocolOptions& o) {
  wardlock::RVKProtocolEventFilter f;
  if (o.useUser && !o.user.empty()) {
    f.UseUsername = true;
    f.Username = o.user;
  }
  if (o.useProject && !o.project.empty()) {
    f.UseProject = true;
    f.Project = o.project;
  }
  if (o.useDate) {
    f.UseDate = true;
    f.RunDateTime = Join(o.dateFrom, o.timeFrom);
    f.StopDateTime = Join(o.dateTo, o.timeTo);
  }
  return f;
}

void LoadProtocols(TConnectArray& list, const SettingsDB& settings, const TProtocolOptions& options,
                   const TRunStop* stop) {
  Execute(settings, "DELETE FROM CacheProtocol");
  Execute(settings, "DELETE FROM SQLITE_SEQUENCE WHERE name='CacheProtocol';");
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    if (Stopped(stop)) break;
    auto filter = ProtocolFilter(options);
    std::shared_ptr<wardlock::IVKProtocolSessionList> sessions;
    if (entry.DB->GetProtocolSessions(filter, sessions) != 0 || !sessions || sessions->Count() == 0) continue;
    settings->StartTransaction();
    try {
      auto insert = lode::db::SqliteConnection::Prepare(
          settings,
          "INSERT INTO CacheProtocol (HostID, Name_User, RunSeans, StopSeans, SessionTime, ApName, ProjectName) "
          "VALUES(:HostID, :Name_User, :RunSeans, :StopSeans, :SessionTime, :ApName, :ProjectName);");
      for (int32_t i = 0; i < sessions->Count(); ++i) {
        std::shared_ptr<wardlock::IVKProtocolSession> s;
        if (sessions->Get(i, s) != 0 || !s) continue;
        insert->BindText(0, std::to_string(entry.idRecord));
        insert->BindText(1, s->GetUserName());
        insert->BindText(2, OleDateText(s->GetRunTime()));
        insert->BindText(3, s->GetStopTime() == 0 ? std::string() : OleDateText(s->GetStopTime()));
        insert->BindText(4, s->GetSessionTime());
        insert->BindText(5, s->GetAppName());
        insert->BindText(6, s->GetProjectName());
        insert->Execute();
      }
      settings->Commit();
    } catch (...) {
      settings->Rollback();
      throw;
    }
  }
}

void ProtocolLists(const SettingsDB& settings, std::vector<std::string>& users, std::vector<std::string>& projects) {
  auto read = [&](const char* sql, std::vector<std::string>& out) {
    out.clear();
    lode::db::Query q(settings);
    q.SetSQL(sql);
    q.Open();
    for (auto& d = q.Data(); !d.Eof(); d.Next())
      if (!d.Fields(0).IsNull() && !d.Fields(0).AsString().empty()) out.push_back(d.Fields(0).AsString());
  };
  read("SELECT DISTINCT Name_User FROM v_CacheProtocol ORDER by Name_User ASC", users);
  read("SELECT DISTINCT ProjectName FROM v_CacheProtocol GROUP by ProjectName", projects);
}

TPaging ProtocolPaging(const SettingsDB& settings, const std::string& pageText, const std::string& pageSizeText) {
  TPaging p;
  lode::db::Query q(settings);
  q.SetSQL("SELECT count(*) as c FROM CacheProtocol");
  q.Open();
  p.count = q.Data().Fields(0).AsInteger();
  p.pageSize = PageSizeOf(pageSizeText);
  p.lastPage = LastPage(p.count, p.pageSize);
  int page = 1;
  try {
    page = std::stoi(pageText);
  } catch (const std::exception&) {}
  p.page = std::clamp(page, 1, p.lastPage);
  p.skip = static_cast<int64_t>(p.page - 1) * p.pageSize;
  return p;
}

std::vector<TProtocolRow> ProtocolPage(const SettingsDB& settings, const TPaging& paging) {
  lode::db::Query q(settings);
  q.SetSQL("SELECT * FROM v_CacheProtocol LIMIT " + std::to_string(paging.skip) + "," +
           std::to_string(paging.pageSize));
  q.Open();
  std::vector<TProtocolRow> rows;
  for (auto& d = q.Data(); !d.Eof(); d.Next()) {
    auto text = [&](const char* name) { return d.FieldByName(name).AsString(); };
    rows.push_back({text("id"), text("RunSeans"), text("StopSeans"), text("SessionTime"), text("Name_User"),
                    text("FullName"), text("ApName"), text("ProjectName"), text("ip"), text("DBName")});
  }
  return rows;
}

void DeleteProtocolOlderThan(TConnectArray& list, double date, const TEventWriteLogMsg& log) {
  auto logLine = [&](const std::string& line) {
    if (log) log(line);
  };
  logLine("Удаление записей протокола старше " + OleDateText(date).substr(0, 10));
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    if (entry.DB->DeleteProtocolOlderThan(date) != 0)
      logLine(" [ERROR] " + entry.GetInfoString());
    else
      logLine(" [OK] " + entry.GetInfoString() + " ");
  }
  logLine("Удаление записей завершено.");
}

bool ExportProtocolReport(const SettingsDB& settings, const std::string& fileName) {
  return ExportCacheReport(settings, "v_CacheProtocol",
                           {{"id", "№"},
                            {"RunSeans", "Начало сеанса"},
                            {"StopSeans", "Конец сеанса"},
                            {"SessionTime", "Время работы"},
                            {"Name_User", "Имя пользователя"},
                            {"FullName", "Полное имя "},
                            {"ApName", "Приложение"},
                            {"ProjectName", "Проект"},
                            {"IP", "Сервер"},
                            {"DBName", "База данных"}},
                           fileName);
}

}  // namespace vkadmin
