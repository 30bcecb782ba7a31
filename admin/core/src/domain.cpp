/*
 * Reads the current account and its domain record from a wardlock directory and runs domain
 * searches, turning the JSON text the directory returns into flat result structs. Every parse goes
 * through Parse and Member, so malformed or missing JSON yields empty strings instead of
 * exceptions. ReadDomainInformation fills its result in two stages. DomainRefreshRun re-fetches
 * the marked grid rows and stores each record it finds in that row's own database.
 * DomainListSearch and DomainPickUser serve a search list and the pick made from it, and a null
 * log callback is allowed everywhere through Log.
 */
#include "vkadmin/domain.h"

#include <nlohmann/json.hpp>

#include "vkadmin/user_admin.h"

namespace vkadmin {

namespace {

// A string member of a JSON object; "" when absent or not a string.
std::string Member(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return "";
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// With no callback and exceptions turned off, invalid text yields a discarded value rather than a
// throw; that value is not an object, so Member then returns "" for every name.
nlohmann::json Parse(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

void Log(const TEventWriteLogMsg& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace

TDomainInformation ReadDomainInformation(wardlock::IVKDirectory& directory, const TEventWriteLogMsg& log) {
  TDomainInformation d;
  std::string text, error;
  // On failure only the error is logged and the result stays default: userInformation false and no
  // domain fields.
  if (!directory.GetUserInformation(text, error)) {
    Log(log, error);
    return d;
  }
  d.userInformation = true;
  const nlohmann::json user = Parse(text);
  const std::string os = Member(user, "OS"), name = Member(user, "UserName"), domain = Member(user, "DomainName");
  d.adFormLines = {"OS: " + os, "UserName: " + name, "DomainName: " + domain};
  Log(log, "Операционная система: " + os);
  Log(log, "Имя пользователя: " + name);
  Log(log, "Рабочая группа/Домен: " + domain);
  d.GlobalADWG = domain;

  // This stage runs only after the first one succeeded; failing here leaves userInformation true
  // but DomainAvailable false, with the three user lines already in adFormLines.
  if (!directory.GetDomainInformation(text, error)) {
    Log(log, error);
    return d;
  }
  d.DomainData = text;
  d.adFormLines.push_back(text);
  const nlohmann::json j = Parse(text);
  d.FIO = Member(j, "FIO");
  d.UserLogin = Member(j, "UserLogin");
  d.EMail = Member(j, "EMail");
  d.Phone = Member(j, "Phone");
  d.Org = Member(j, "Org");
  d.Job = Member(j, "Job");
  d.Dep = Member(j, "Dep");
  d.Location = Member(j, "Location");
  d.GlobalLDAP = Member(j, "LDAP");
  d.DomainAvailable = true;
  d.hint = "Имеется подключение к домену " + d.GlobalADWG;
  d.glyph = 3;
  // The account's password (GetMyDomainData) is not fetched: nothing here uses it.
  return d;
}

TDomainRefreshResult DomainRefreshRun(std::vector<TDomainRefreshRow>& rows, TConnectArray& list,
                                      wardlock::IVKDirectory& directory, const std::string& GlobalLDAP,
                                      const TEventWriteLogMsg& log,
                                      const std::function<void(size_t row, int point)>& progress) {
  // The selection is taken and cleared for all rows before any search, so a row with both
  // samAccount and marked set ends up unmarked even if a later search fails and stops the run.
  std::vector<bool> refresh(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].samAccount.empty() && rows[i].marked) {
      refresh[i] = true;
      rows[i].samAccount.clear();
      rows[i].marked = false;
    }
  }
  auto point = [&](size_t row, int p) {
    if (progress) progress(row, p);
  };
  TDomainRefreshResult result;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!refresh[i]) continue;
    point(i, 33);
    std::string text, error;
    // A failed search ends the whole run: completed stays false and information carries the error,
    // while rows already stored keep their data.
    if (!directory.DomainSerch(GlobalLDAP, rows[i].login, true, text, error)) {
      result.information = error;
      return result;
    }
    result.DomainData = text;
    result.adFormLines.push_back(text);
    if (!Member(Parse(text), "UserLogin").empty()) {
      point(i, 66);
      // The row's own database, whichever row the grid has selected, under the row's own
      // login: the directory may spell it differently.
      std::string why = "база данных не подключена";
      bool stored = false;
      for (TConnectParams& entry : list) {
        // Only the first entry with the row's hostId is tried; if it is not connected, or no entry
        // matches, stored stays false and why keeps its default text.
        if (entry.id != rows[i].hostId) continue;
        if (IsConnectedEntry(entry)) stored = entry.DB->StoreDomainUserData(rows[i].login, text, why) == 0;
        break;
      }
      if (!stored) {
        ++result.failed;
        Log(log, "Данные домена пользователя " + rows[i].login + " не сохранены: " + why);
      }
    } else {
      Log(log,
          "Пользователь " + rows[i].login + " отсутствует в домене. Запущен процес удаления доступов в базе данных.");
    }
    point(i, 100);
  }
  result.completed = true;
  result.information = result.failed ? "Обновление завершено с ошибками: данные " + std::to_string(result.failed) +
                                           " пользователей не сохранены (см. журнал)."
                                     : "Обновление завершено.";
  return result;
}

TDomainSearchResult DomainListSearch(wardlock::IVKDirectory& directory, const std::string& GlobalLDAP,
                                     const std::string& text, const TEventWriteLogMsg& info) {
  TDomainSearchResult r;
  Log(info, "Поиск: " + text);
  std::string json, error;
  if (!directory.DomainSerch(GlobalLDAP, text, false, json, error)) {
    Log(info, "Поиск: " + error);
    return r;
  }
  // A two-character answer, such as an empty JSON object or array, counts as no match and only
  // sets the warning.
  if (json.size() == 2) {
    r.warning = "Пользователь не найден.";
    return r;
  }
  const nlohmann::json j = Parse(json);
  if (j.is_object())
    if (auto it = j.find("ADUserSerch"); it != j.end() && it->is_array())
      for (const auto& name : *it)
        if (name.is_string()) r.names.push_back(name.get<std::string>());
  return r;
}

TDomainPick DomainPickUser(wardlock::IVKDirectory& directory, const std::string& GlobalLDAP,
                           const std::string& clickedName, const TEventWriteLogMsg& info) {
  TDomainPick p;
  std::string json;
  // The error is written straight into p.error, so on failure the caller gets ok false with the
  // message and every other field empty.
  if (!directory.DomainSerch(GlobalLDAP, clickedName, true, json, p.error)) {
    Log(info, "lstDomainUserDblClick: " + p.error);
    return p;
  }
  p.ok = true;
  p.DomainData = json;
  const nlohmann::json j = Parse(json);
  p.login = Member(j, "UserLogin");
  p.fullName = Member(j, "FIO");
  p.email = Member(j, "EMail");
  p.samAccount = Member(j, "SamAccountName");
  p.password = directory.GetUserDomainPassword();
  return p;
}

}  // namespace vkadmin
