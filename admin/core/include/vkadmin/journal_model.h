// The event journal window's data without widgets: every connected database's journal read
// into CacheJournal of Settings.db, the filter built from the window's options, counting
// and paging, the page rows, rollback, the rollback depth and deleting older events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/run_stop.h"
#include "vkadmin/user_admin.h"

namespace vkadmin {

inline constexpr const char* kAllCategories = "Все";

// The filter controls of the window. Dates and times are OLE dates; a period joins each
// date with its time.
struct TJournalOptions {
  std::string category = kAllCategories;
  bool insert = true, update = true, remove = true, approve = true, withdraw = true;
  bool usePeriod = false;
  double dateFrom = 0, timeFrom = 0, dateTo = 0, timeTo = 0;
  bool useProject = false;
  std::string project;
  bool useUser = false;
  std::string user;
  bool useObjName = false;
  std::string objName;
};

// The filter lists: the union over the databases read, distinct and sorted ("Все" first
// among the categories), and each database's own categories by entry id.
struct TJournalLists {
  std::vector<std::string> categories, users, projects;
  std::map<int32_t, std::shared_ptr<wardlock::IVKLogEventObjectTypeList>> categoriesByHost;
};

// The record GetJournalEvents takes; the category is looked up in categories (a database's
// own list) and used only when found.
wardlock::RVKJournalEventFilter JournalFilter(const TJournalOptions& options,
                                              const wardlock::IVKLogEventObjectTypeList* categories);

// Empties CacheJournal and reads every connected entry in list order (an empty journal does
// not end the reading). keepLists: the lists stay as they are (a refresh); otherwise they
// are read again. Settings.db's errors throw lode::db::Error. Once stop is stopped, no
// connection is called again: the read ends with what it has.
void LoadJournals(TConnectArray& list, const SettingsDB& settings, const TJournalOptions& options, bool keepLists,
                  TJournalLists& lists, const TRunStop* stop = nullptr);

struct TPaging {
  int64_t count = 0;
  int pageSize = 100;
  int page = 1;
  int lastPage = 1;
  int64_t skip = 0;
};
// The last page for n rows at page size p: 1 when n < p.
int LastPage(int64_t n, int p);
// The page-size field's value: below 100 or empty 100, above 1000 1000.
int PageSizeOf(const std::string& text);
// Counts the cache (revertible rows only, or all) and places the page field's value
// between 1 and the last page.
// With a memo, a count of the same rows is reused while Settings.db holds the same data (no
// commit by another connection, no change by this one, the same schema): a page switch
// then costs one tiny query instead of a count of the whole cache.
struct TCountMemo {
  bool valid = false;
  bool revertibleOnly = false;
  std::string stamp;
  int64_t count = 0;
};
TPaging JournalPaging(const SettingsDB& settings, bool revertibleOnly, const std::string& pageText,
                      const std::string& pageSizeText, TCountMemo* memo = nullptr);

// One grid row of the journal: the view's columns by name, "ID Объекта" the GUID when there is one.
struct TJournalRow {
  std::string id, idAction, actType, userName, fullName, objName, actTime, project, objectId, ip, dbName, objType,
      canBeReverted;
};
std::vector<TJournalRow> JournalPage(const SettingsDB& settings, bool revertibleOnly, const TPaging& paging);

// Rolls the row's action back in the row's database (the entries whose server and database
// are the row's), with the restore method of the row's category in that database's list.
// confirm gets the question and answers whether to go on. The answer is the text shown.
std::string JournalRollback(TConnectArray& list, const TJournalLists& lists, const TJournalRow& row,
                            const std::function<bool(const std::string&)>& confirm, const TEventWriteLogMsg& log);

// The largest depth over the connected entries (0 when none answers); none is asked once
// stop is stopped.
int32_t JournalRollbackDepth(TConnectArray& list, const TRunStop* stop = nullptr);
// Sets the depth in every connected entry; the information text of each that took it.
std::vector<std::string> SetJournalRollbackDepth(TConnectArray& list, int32_t depth);
// Deletes older events in every connected entry, stopping at the first failure (logged);
// true when all succeeded.
bool DeleteJournalOlderThan(TConnectArray& list, double date, const TEventWriteLogMsg& log);

// "Экспорт отчёта": the whole of v_CacheJournal as a CSV report (ExportDataSetToCSV) with the
// window's labels. False ("Ошибка экспорта") when the cache cannot be read or the file
// written.
bool ExportJournalReport(const SettingsDB& settings, const std::string& fileName);

// The same for a view of the cache with labels by field name (compared without regard to
// case); a field without a label keeps its name.
bool ExportCacheReport(const SettingsDB& settings, const std::string& view,
                       const std::vector<std::pair<std::string, std::string>>& labels, const std::string& fileName);

}  // namespace vkadmin
