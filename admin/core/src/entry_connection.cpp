/*
 * Tests a new database connection entry, refusing it without opening anything when any entry in
 * the list has the same connection hash. Otherwise a connection is opened and closed at once. The
 * result carries a short message naming the database and server, and the driver's detail reaches
 * only the log.
 */
#include "vkadmin/entry_connection.h"

#include "lode/db/pg_connection.h"

namespace vkadmin {

TConResult TestEntryConnection(const TConnectParams& entry, const TConnectArray& list, const TEventWriteLogMsg& log) {
  TConResult r;
  const std::string hash = entry.ConnectHash();
  for (const TConnectParams& other : list) {
    if (other.ConnectHash() == hash) {
      r.EMessage = "Существует запись подключения к базе данных с данными параметрами.";
      return r;
    }
  }
  const std::string where = "`" + entry.dbname + "` на сервере " + entry.serverName;
  std::shared_ptr<lode::db::PgConnection> connection;
  const TConResult opened = OpenPGConnection(entry, connection);
  connection.reset();  // a test only: closed again at once
  r.DoneSuccess = opened.DoneSuccess;
  if (opened.DoneSuccess) {
    r.EMessage = "Успешное подключение к базе данных " + where;
    if (log) log(r.EMessage);
  } else {
    r.EMessage = "Ошибка подключения к базе данных " + where;
    if (log) log(r.EMessage + " " + opened.EMessage);
  }
  return r;
}

}  // namespace vkadmin
