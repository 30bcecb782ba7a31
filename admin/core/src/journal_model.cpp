/*
 * Loads event journals from every connected database into a local SQLite cache table and serves
 * that cache in pages, with rollback, rollback depth, purge and CSV export over the connected
 * databases. JournalFilter turns the form's options into the filter that LoadJournals applies to
 * each database. LoadJournals must run first: JournalPaging, JournalPage and the exports read only
 * the cache and its v_CacheJournal view, and JournalRollback looks up categories in the per-host
 * lists LoadJournals stored. Paging has two steps: JournalPaging counts rows and clamps page
 * numbers, then JournalPage reads one LIMIT window.
 */
#include "vkadmin/journal_model.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <lode/ascii.h>

#include "lode/db/sqlite_connection.h"
#include "vkadmin/date_text.h"
#include "vkadmin/maintenance.h"

namespace vkadmin {
namespace {

using lode::db::SqliteConnection;

// Runs one statement and commits at once; used for the cache reset statements.
void Execute(const SettingsDB& settings, const std::string& sql) {
  lode::db::Query q(settings);
  q.SetSQL(sql);
  q.Execute();
  settings->Commit();
}

std::vector<std::string> Sorted(const std::set<std::string>& items) { return {items.begin(), items.end()}; }

// Accepts the text only when stol consumes all of it, clamping to plus or minus one billion: "42"
// gives 42, while "42x" or "" gives fallback, and an out-of-range value also falls back through
// the caught exception.
int ToInt(const std::string& text, int fallback) {
  try {
    size_t used = 0;
    const long v = std::stol(text, &used);
    return used == text.size() ? static_cast<int>(std::clamp(v, -1000000000L, 1000000000L)) : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

wardlock::RVKJournalEventFilter JournalFilter(const TJournalOptions& o,
                                              const wardlock::IVKLogEventObjectTypeList* categories) {
  wardlock::RVKJournalEventFilter f;
  if (o.insert) f.EventTypes |= wardlock::ActionBit(wardlock::atInsert);
  if (o.update) f.EventTypes |= wardlock::ActionBit(wardlock::atUpdate);
  if (o.remove) f.EventTypes |= wardlock::ActionBit(wardlock::atDelete);
  if (o.approve) f.EventTypes |= wardlock::ActionBit(wardlock::atObjectBlock);
  if (o.withdraw) f.EventTypes |= wardlock::ActionBit(wardlock::atObjectUnblock);
  // The category filter is set only for a named category that this database's list knows;
  // kAllCategories, an empty name, a null list or an unknown name all leave UseCat off.
  if (o.category != kAllCategories && !o.category.empty() && categories) {
    std::shared_ptr<wardlock::IVKLogEventObjectType> type;
    if (categories->FindByName(o.category, type) == 0 && type) {
      f.UseCat = true;
      f.ObjTypeId = type->GetID();
    }
  }
  if (o.usePeriod) {
    // The time field's time on the date field's day.
    auto join = [](double date, double time) {
      // For example, date 45000.75 and time 0.5 give 45000 + 0.5 = 45000.5, since the casts
      // truncate toward zero.
      return static_cast<double>(static_cast<long long>(date)) +
             (time - static_cast<double>(static_cast<long long>(time)));
    };
    f.UsePeriod = true;
    f.EventDateTimeFrom = join(o.dateFrom, o.timeFrom);
    f.EventDateTimeTo = join(o.dateTo, o.timeTo);
  }
  if (o.useProject) {
    f.UseProject = true;
    f.Project = o.project;
  }
  if (o.useUser) {
    f.UseUsername = true;
    f.Username = o.user;
  }
  if (o.useObjName) {
    f.UseObjName = true;
    f.ObjName = o.objName;
  }
  return f;
}

void LoadJournals(TConnectArray& list, const SettingsDB& settings, const TJournalOptions& options, bool keepLists,
                  TJournalLists& lists, const TRunStop* stop) {
  // The cache is emptied and its autoincrement counter reset before loading, so row ids restart
  // from 1 on each load.
  Execute(settings, "DELETE FROM CacheJournal");
  Execute(settings, "DELETE FROM SQLITE_SEQUENCE WHERE name='CacheJournal';");
  std::set<std::string> categories, users, projects;
  // With keepLists, the category, user and project lists from the last load stay as they are, and
  // only categoriesByHost and the cache are refreshed.
  if (!keepLists) lists = TJournalLists();
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    // A stop request ends the loop between steps; databases already processed stay in the cache,
    // and the lists are still rebuilt from what was gathered.
    if (Stopped(stop)) break;
    std::shared_ptr<wardlock::IVKLogEventObjectTypeList> types;
    if (entry.DB->GetLogEventObjectTypes(types) != 0) types.reset();
    if (!keepLists) {
      for (int32_t i = 0; types && i < types->Count(); ++i) {
        std::shared_ptr<wardlock::IVKLogEventObjectType> t;
        if (types->Get(i, t) == 0 && t) categories.insert(t->GetName());
      }
      std::shared_ptr<wardlock::IVKUserList> dbUsers;
      if (Stopped(stop)) break;
      if (entry.DB->GetUsers(0, dbUsers) == 0 && dbUsers)
        for (int32_t i = 0; i < dbUsers->Count(); ++i) {
          std::shared_ptr<wardlock::IVKUserInfo> u;
          if (dbUsers->Get(i, u) == 0 && u) users.insert(u->GetLogin());
        }
      wardlock::TJourProjectList names;
      if (Stopped(stop)) break;
      if (entry.DB->GetJournalProjects(names) == 0)
        for (const auto& n : names)
          if (!n.empty() && n != " ") projects.insert(n);
    }
    // Stored under entry.id even when the type list could not be read, in which case it is null;
    // JournalRollback later resolves a row's category from here.
    lists.categoriesByHost[entry.id] = types;

    auto filter = JournalFilter(options, types.get());
    if (Stopped(stop)) break;
    std::shared_ptr<wardlock::IVKEventJournalList> events;
    if (entry.DB->GetJournalEvents(filter, events) != 0 || !events || events->Count() == 0) continue;
    // Each database's events go in one transaction; any exception rolls it back and is rethrown,
    // leaving the rows of earlier databases committed.
    settings->StartTransaction();
    try {
      auto insert = SqliteConnection::Prepare(
          settings,
          "INSERT INTO CacheJournal (HostID, idAction, Acttype, UserName, ObjName, ActTime, Project, idObject, "
          "ObjType, ObjType_id, CanBeReverted, ObjGUID) VALUES(:HostID, :idAction, :Acttype, :UserName, :ObjName, "
          ":ActTime, :Project, :idObject, :ObjType, :ObjType_id, :CanBeReverted, :ObjGUID);");
      for (int32_t i = 0; i < events->Count(); ++i) {
        std::shared_ptr<wardlock::IVKEventJournalInfo> e;
        if (events->Get(i, e) != 0 || !e) continue;
        insert->BindText(0, std::to_string(entry.idRecord));
        insert->BindText(1, std::to_string(e->GetActionID()));
        insert->BindText(2, e->GetActType());
        insert->BindText(3, e->GetUserName());
        insert->BindText(4, e->GetObjName());
        insert->BindText(5, OleDateText(e->GetActTime()));
        insert->BindText(6, e->GetProject());
        insert->BindText(7, std::to_string(e->GetObjectID()));
        insert->BindText(8, e->GetObjType());
        insert->BindText(9, std::to_string(e->GetObjTypeID()));
        insert->BindText(10, e->GetCanBeReverted() ? "1" : "0");
        // A missing GUID is stored as SQL NULL so that JournalPage can fall back to idObject.
        if (e->GetObjGUIDIsNull())
          insert->BindNull(11);
        else
          insert->BindText(11, e->GetObjGUID());
        insert->Execute();
      }
      settings->Commit();
    } catch (...) {
      settings->Rollback();
      throw;
    }
  }
  if (!keepLists) {
    lists.categories = Sorted(categories);
    // The sets have already removed duplicates across databases and sorted the names; the
    // all-categories item goes first.
    lists.categories.insert(lists.categories.begin(), kAllCategories);
    lists.users = Sorted(users);
    lists.projects = Sorted(projects);
  }
}

int LastPage(int64_t n, int p) {
  // One page when the size is not positive or the count is below it, zero rows included; otherwise
  // the count is rounded up, e.g. 250 rows at 100 gives 2 + 1 = 3.
  if (p <= 0 || n < p) return 1;
  return static_cast<int>(n / p + (n % p ? 1 : 0));
}

// Page sizes run from 100 to 1000: "50" gives 100, "5000" gives 1000, and unparsable text gives
// 100.
int PageSizeOf(const std::string& text) { return std::clamp(ToInt(Trimmed(text), 100), 100, 1000); }

TPaging JournalPaging(const SettingsDB& settings, bool revertibleOnly, const std::string& pageText,
                      const std::string& pageSizeText, TCountMemo* memo) {
  TPaging p;
  std::string stamp;
  if (memo) {
    // data_version moves with other connections' commits, total_changes with this one's.
    lode::db::Query s(settings);
    s.SetSQL(
        "SELECT (SELECT data_version FROM pragma_data_version) || ':' || (SELECT schema_version FROM "
        "pragma_schema_version) || ':' || total_changes()");
    s.Open();
    stamp = s.Data().Fields(0).AsString();
  }
  // The memo's count is reused only when the memo is valid, for the same revertibleOnly choice and
  // an unchanged stamp; otherwise a fresh COUNT refills it.
  if (memo && memo->valid && memo->revertibleOnly == revertibleOnly && memo->stamp == stamp) {
    p.count = memo->count;
  } else {
    lode::db::Query q(settings);
    q.SetSQL(revertibleOnly ? "SELECT COUNT(*) FROM v_CacheJournal WHERE CanBeReverted = 1"
                            : "SELECT COUNT(*) as c FROM CacheJournal");
    q.Open();
    p.count = q.Data().Fields(0).AsInteger();
    if (memo) *memo = {true, revertibleOnly, stamp, p.count};
  }
  p.pageSize = PageSizeOf(pageSizeText);
  p.lastPage = LastPage(p.count, p.pageSize);
  // Example: 250 rows, page size 100 and page text "7" give lastPage 3, page 3 and skip 200; text
  // that does not parse gives page 1.
  p.page = std::clamp(ToInt(Trimmed(pageText), 1), 1, p.lastPage);
  p.skip = static_cast<int64_t>(p.page - 1) * p.pageSize;
  return p;
}

std::vector<TJournalRow> JournalPage(const SettingsDB& settings, bool revertibleOnly, const TPaging& paging) {
  lode::db::Query q(settings);
  // SQLite's LIMIT skip,count form passes over skip rows and returns at most pageSize.
  q.SetSQL(std::string(revertibleOnly ? "SELECT * FROM v_CacheJournal WHERE CanBeReverted = 1 LIMIT "
                                      : "SELECT * FROM v_CacheJournal LIMIT ") +
           std::to_string(paging.skip) + "," + std::to_string(paging.pageSize));
  q.Open();
  std::vector<TJournalRow> rows;
  for (auto& d = q.Data(); !d.Eof(); d.Next()) {
    TJournalRow r;
    auto text = [&](const char* name) { return d.FieldByName(name).AsString(); };
    r.id = text("id");
    r.idAction = text("idAction");
    r.actType = text("Acttype");
    r.userName = text("UserName");
    r.fullName = text("FullName");
    r.objName = text("ObjName");
    r.actTime = text("ActTime");
    r.project = text("Project");
    // A row with a GUID shows it as its object id; otherwise the numeric idObject is shown.
    r.objectId = d.FieldByName("ObjGUID").IsNull() ? text("idObject") : text("ObjGUID");
    r.ip = text("ip");
    r.dbName = text("DBName");
    r.objType = text("ObjType");
    r.canBeReverted = text("CanBeReverted");
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string JournalRollback(TConnectArray& list, const TJournalLists& lists, const TJournalRow& row,
                            const std::function<bool(const std::string&)>& confirm, const TEventWriteLogMsg& log) {
  // The row's category in the list of the row's own database.
  std::shared_ptr<wardlock::IVKLogEventObjectType> type;
  for (const auto& entry : list) {
    // A database matches a row when its server name equals the row's ip and its database name
    // equals the row's; the first match whose stored list finds the row's object type ends the
    // search.
    if (!IsConnectedEntry(entry) || entry.serverName != row.ip || entry.dbname != row.dbName) continue;
    const auto it = lists.categoriesByHost.find(entry.id);
    if (it != lists.categoriesByHost.end() && it->second && it->second->FindByObjectType(row.objType, type) == 0) break;
    // Reset so that a non-match cannot leave a stale type; type is null after the loop when no
    // database matched.
    type.reset();
  }
  if (!type) {
    if (log) log("Откатат невозможен...");
    return {};
  }
  std::string method;
  // A nonzero answer means the category has no restore method; snprintf cuts the returned text to
  // fit the 512-byte buffer.
  if (type->GetRestoreMethod(method) != 0) {
    type->GetRestoreMethod(method);
    char text[512];
    std::snprintf(text, sizeof text, "У Категории «%s» отсутствует метод восстановления.", method.c_str());
    return text;
  }
  char question[512];
  std::snprintf(question, sizeof question, "Вы действительно хотите откатить значения на %s (ID объекта: %s) ?",
                row.idAction.c_str(), row.objectId.c_str());
  // A null confirm callback runs the rollback without asking; a refusal returns an empty string,
  // as the missing-category case does.
  if (confirm && !confirm(question)) return {};
  std::string shown;
  // Every connected database matching the row is rolled back and each outcome is logged, but only
  // the message of the last one is returned.
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry) || entry.serverName != row.ip || entry.dbname != row.dbName) continue;
    std::shared_ptr<wardlock::IVKRollbackBackupInfo> info;
    // idAction text that is not a whole number becomes action 0.
    const int32_t r = entry.DB->RollbackAction(ToInt(row.idAction, 0), method, info);
    std::string message = info ? info->GetMessage() : std::string();
    if (!Trimmed(message).empty()) message = "\r\n Сообщение: " + message;
    if (r != 0)
      shown = "Возникла ошибка при откате бэкапа." + message;
    else if (info && info->GetRestored())
      shown = "Значения для \"" + row.project + "\" восстановлено на " + row.actTime + " успешно.";
    else
      shown = "Восстановление не выполнено." + message;
    if (log) log(shown);
  }
  return shown;
}

int32_t JournalRollbackDepth(TConnectArray& list, const TRunStop* stop) {
  // Returns the largest depth reported by any connected database; databases that fail are ignored,
  // and 0 comes back when none answers.
  int32_t most = 0;
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    if (Stopped(stop)) break;
    int32_t depth = 0;
    if (entry.DB->GetRollbackDepth(depth) == 0) most = std::max(most, depth);
  }
  return most;
}

std::vector<std::string> SetJournalRollbackDepth(TConnectArray& list, int32_t depth) {
  std::vector<std::string> shown;
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    // Failures add no line, so the result lists only the databases that accepted the depth.
    if (entry.DB->SetRollbackDepth(depth) == 0)
      shown.push_back("Глубина откатов в резервной копии задана в базе данных " + entry.serverName + ":" +
                      entry.dbname);
  }
  return shown;
}

bool DeleteJournalOlderThan(TConnectArray& list, double date, const TEventWriteLogMsg& log) {
  for (auto& entry : list) {
    if (!IsConnectedEntry(entry)) continue;
    // Stops at the first database that fails and returns false; the databases before it have
    // already been purged.
    if (entry.DB->DeleteJournalOlderThan(date) != 0) {
      if (log)
        log("Возникла ошибка при удалении записей протокола старше " + OleDateText(date).substr(0, 10) +
            " в базе данных " + entry.serverName + ":" + entry.dbname);
      return false;
    }
  }
  return true;
}

bool ExportCacheReport(const SettingsDB& settings, const std::string& view,
                       const std::vector<std::pair<std::string, std::string>>& labels, const std::string& fileName) {
  try {
    lode::db::Query q(settings);
    // view is one of the program's fixed names, never input.
    q.SetSQL("SELECT * FROM " + view);
    q.Open();
    lode::db::Dataset& d = q.Data();
    std::vector<std::string> header;
    // Each field gets the label whose name matches it case-insensitively, so "IP" labels the
    // view's ip field; a field with no match gets an empty header.
    for (int f = 0; f < d.FieldCount(); ++f) {
      header.emplace_back();
      for (const auto& [name, label] : labels)
        if (lode::EqualsNoCaseAscii(d.Fields(f).Name(), name)) header.back() = label;
    }
    return ExportDataSetToCSV(fileName, d, header);
  } catch (const std::exception&) {
    return false;
  }
}

bool ExportJournalReport(const SettingsDB& settings, const std::string& fileName) {
  // Labels cover only these columns; the view's other fields, such as ObjType or CanBeReverted,
  // get empty headers.
  return ExportCacheReport(settings, "v_CacheJournal",
                           {{"id", "№"},
                            {"idAction", "Id действия"},
                            {"Acttype", "Действие"},
                            {"UserName", "Пользователь"},
                            {"FullName", "Полное имя"},
                            {"ObjName", "Объект"},
                            {"ActTime", "Дата и время"},
                            {"Project", "Проект"},
                            {"idObject", "Id объекта"},
                            {"IP", "Сервер"},
                            {"DBName", "База данных"}},
                           fileName);
}

}  // namespace vkadmin
