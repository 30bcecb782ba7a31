// The session protocol window's data without widgets: every connected database's protocol
// read into CacheProtocol of Settings.db, the filter, the lists, paging and deleting older
// records.
#pragma once

#include <string>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/journal_model.h"
#include "vkadmin/user_admin.h"

namespace vkadmin {

// The filter controls; the period joins each date with its time.
struct TProtocolOptions {
  bool useUser = false;
  std::string user;
  bool useProject = false;
  std::string project;
  bool useDate = false;
  double dateFrom = 0, timeFrom = 0, dateTo = 0, timeTo = 0;
};

wardlock::RVKProtocolEventFilter ProtocolFilter(const TProtocolOptions& options);

// Empties CacheProtocol and reads every connected entry in list order (an empty protocol
// does not end the reading). Settings.db's errors throw lode::db::Error. Once stop is
// stopped, no connection is called again.
void LoadProtocols(TConnectArray& list, const SettingsDB& settings, const TProtocolOptions& options,
                   const TRunStop* stop = nullptr);

// The filter lists from the cache: users sorted, projects distinct, empty names left out.
void ProtocolLists(const SettingsDB& settings, std::vector<std::string>& users, std::vector<std::string>& projects);

TPaging ProtocolPaging(const SettingsDB& settings, const std::string& pageText, const std::string& pageSizeText);

struct TProtocolRow {
  std::string id, runSeans, stopSeans, sessionTime, nameUser, fullName, apName, projectName, ip, dbName;
};
std::vector<TProtocolRow> ProtocolPage(const SettingsDB& settings, const TPaging& paging);

// Deletes older sessions in every connected entry, logging " [OK] %s " or " [ERROR] %s"
// for each (its info string) and going on past failures.
void DeleteProtocolOlderThan(TConnectArray& list, double date, const TEventWriteLogMsg& log);

// "Экспорт отчёта": the whole of v_CacheProtocol as a CSV report with the window's labels;
// false ("Ошибка экспорта") when the cache cannot be read or the file written.
bool ExportProtocolReport(const SettingsDB& settings, const std::string& fileName);

}  // namespace vkadmin
