// Schema migration: the chain of step scripts in the archive and running them.
#include <filesystem>

#include <lode/schema_version.h>

#include "lode/db/pg_connection.h"
#include "vkadmin/data_module.h"
#include "vkadmin/script_archive.h"

namespace vkadmin {

namespace {

constexpr int32_t kBaseVersion = 49;

std::string StepEntry(int32_t n) { return "sqlPG/migration_" + std::to_string(n) + ".sql"; }

std::string Where(const TConnectParams& p) {
  return p.dbname + " [" + p.serverName + ":" + std::to_string(p.serverPort) + "]";
}

std::string OpeningLine(const TConnectParams& p) { return "Обновление структуры БД " + Where(p); }

}  // namespace

TConResult TdataMForm::CheckMigrationChain(const TConnectParams&, int32_t BaseVer, const std::string& archive,
                                           const TRunLog& log) {
  TConResult r;
  log.Both("Проверка цепочки обновлений структуры БД");
  if (BaseVer < kBaseVersion) {
    r.EMessage = "Возникла ошибка при проверке версии базы:  Версия базы: " + std::to_string(BaseVer) +
                 ". Требуется: " + std::to_string(kBaseVersion);
    log.Both(r.EMessage);
    return r;
  }
  log.Module("Базовая версия структуры БД: " + std::to_string(BaseVer));
  log.Main("Версия структуры БД: " + std::to_string(BaseVer));
  for (int32_t n = BaseVer + 1; n <= lode::kSchemaVersion; ++n) {
    log.Both("Проверка обновления версии " + std::to_string(n) + "...");
    // The archive's directory tells; nothing needs extracting.
    if (!ArchiveEntryExists(archive, StepEntry(n))) {
      r.EMessage = "Не удалось извлечь файл обновления [" + StepEntry(n) + "] схемы версии " + std::to_string(n);
      log.Both(r.EMessage);
      return r;
    }
    log.Both("версия " + std::to_string(n) + "... выполнено");
  }
  r.DoneSuccess = true;
  log.Both("Проверка цепочки обновлений структуры БД завершена.");
  return r;
}

TConResult TdataMForm::MigrateDBSchema(const TConnectParams& fConParams, const std::string& archive,
                                       const TENQueryInProgress& AProgress, const TRunLog& log,
                                       const TEventUpdateDBList& versionsChanged) {
  log.Both(OpeningLine(fConParams));
  // One connection for the run's version reads; the steps run through psql.
  std::shared_ptr<lode::db::PgConnection> connection;
  const TConResult connected = ConnectDB(fConParams, connection);
  if (!connected.DoneSuccess) {
    log.Module(connected.EMessage);
    return connected;
  }
  return Migrate(fConParams, connection, archive, AProgress, log, versionsChanged);
}

TConResult TdataMForm::MigrateDBSchema(const TConnectParams& fConParams,
                                       const std::shared_ptr<lode::db::PgConnection>& connection,
                                       const std::string& archive, const TENQueryInProgress& AProgress,
                                       const TRunLog& log, const TEventUpdateDBList& versionsChanged) {
  log.Both(OpeningLine(fConParams));
  return Migrate(fConParams, connection, archive, AProgress, log, versionsChanged);
}

TConResult TdataMForm::Migrate(const TConnectParams& fConParams,
                               const std::shared_ptr<lode::db::PgConnection>& connection, const std::string& archive,
                               const TENQueryInProgress& AProgress, const TRunLog& log,
                               const TEventUpdateDBList& versionsChanged) {
  const std::string where = Where(fConParams);
  TConResult r = GetDBVer(connection);
  if (!r.DoneSuccess) r.DBVer = -100;  // the version could not be read
  if (r.DBVer < kBaseVersion) {
    r.DoneSuccess = false;
    r.EMessage = "Возникла ошибка при получении версии базы " + where + ": Версия базы: " + std::to_string(r.DBVer) +
                 ". Требуется: " + std::to_string(kBaseVersion);
    log.Both(r.EMessage);
    return r;
  }
  log.Both("Версия структуры БД: " + std::to_string(r.DBVer));
  if (r.DBVer >= lode::kSchemaVersion) {
    log.Both("Обновление структуры БД не требуется.");
    r.DoneSuccess = true;
    return r;
  }
  RunFolder folder;
  for (int32_t n = r.DBVer + 1; n <= lode::kSchemaVersion; ++n) {
    log.Module("Обновление структуры на версию " + std::to_string(n) + "...");
    std::string script = StepEntry(n);
    if (!ExtractArchiveEntry(archive, script, folder.path())) {
      r.DoneSuccess = false;
      r.EMessage = "Возникла ошибка извлечения файла обновления схема версии " + std::to_string(n);
      log.Both(r.EMessage);
      return r;
    }
    const TConResult ran = RunScript(fConParams, script, AProgress);
    std::error_code ec;
    std::filesystem::remove(script, ec);
    if (!ran.DoneSuccess) {
      r.DoneSuccess = false;
      r.EMessage = "В процессе обновления схемы на сервере " + fConParams.serverName + " базы " + fConParams.dbname +
                   " возникла ошибка:\r\n" + ran.EMessage;
      log.Both(r.EMessage);
      return r;
    }
    const TConResult after = GetDBVer(connection);
    if (!after.DoneSuccess || after.DBVer != n) {
      r.DoneSuccess = false;
      r.DBVer = after.DBVer;
      r.EMessage = "Версия структуры не обновилась. Версия базы: " + std::to_string(after.DBVer) +
                   "Ожидается версия: " + std::to_string(n);
      log.Both(r.EMessage);
      return r;
    }
    r.DBVer = n;
  }
  log.Both(OpeningLine(fConParams));
  if (versionsChanged) versionsChanged();
  r.DoneSuccess = true;
  r.DBVer = lode::kSchemaVersion;
  return r;
}

}  // namespace vkadmin
