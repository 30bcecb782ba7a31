// Schema migration: the chain of step scripts in the archive and running them.

#include <lode/schema_version.h>

#include "lode/db/pg_connection.h"
#include "vkadmin/data_module.h"
#include "vkadmin/repair.h"
#include "vkadmin/script_archive.h"

namespace vkadmin {

namespace {

// Lowest schema version the step chain starts from. CheckMigrationChain, Migrate and
// MigrationRun::Finish refuse any database that reads below it.
constexpr int32_t kBaseVersion = 49;

// Step n of the chain is a fixed archive entry. For example, 50 gives "sqlPG/migration_50.sql".
std::string StepEntry(int32_t n) { return "sqlPG/migration_" + std::to_string(n) + ".sql"; }

// Location text used in messages. For example, dbname "acc", server "db1" and port 5432 give "acc
// [db1:5432]".
std::string Where(const TConnectParams& p) {
  return p.dbname + " [" + p.serverName + ":" + std::to_string(p.serverPort) + "]";
}

std::string OpeningLine(const TConnectParams& p) { return "Обновление структуры БД " + Where(p); }

// After every update that reaches the current version, also one that had no step to run:
// tables made before their kind's default order had its index get it now. Its lines only
// where it made or refused one; the update stands whatever it says, as the index only
// makes pages faster. An index of a large table takes a while: the progress shows it.
TConResult WithOrderIndexes(const TConnectParams& p, TConResult r, const TENQueryInProgress& progress,
                            const TRunLog& log) {
  // A failed result, or one still below lode::kSchemaVersion, comes back exactly as it came. Only
  // a finished update goes on to the index work.
  if (!r.DoneSuccess || r.DBVer < lode::kSchemaVersion) return r;
  if (progress) progress(true);
  const OrderIndexReport report = GiveDefaultOrderIndexes(p);
  if (progress) progress(false);
  // Each line of the report goes to both logs. The report never changes r.
  LogOrderIndexReport(report, [&](const std::string& line) { log.Both(line); });
  return r;
}

}  // namespace

// Checks that every step entry from BaseVer+1 up to lode::kSchemaVersion is in the archive,
// stopping at the first absent one. For example, BaseVer 49 with current version 52 checks 50, 51
// and 52. A BaseVer already at the current version checks nothing and succeeds. The connection
// parameters are not used.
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
  // The module log gets the "base version" wording and the main log the plain one, for the same
  // number.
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

// On a failed connect, the connect result itself is returned and logged only to the module log.
// Migrate is never reached.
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

// Same run as the other overload, but on a connection the caller already holds.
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
  // A failed read is forced to -100 below, so it takes the same refusal path as a too-old
  // database.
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
  // An already current database runs no script, but it still goes through WithOrderIndexes.
  if (r.DBVer >= lode::kSchemaVersion) {
    log.Both("Обновление структуры БД не требуется.");
    r.DoneSuccess = true;
    return WithOrderIndexes(fConParams, r, AProgress, log);
  }
  // Every step in one psql run.
  RunFolder folder;
  SchemaRunPlan plan;
  // Returns the first version it could not extract, or 0, while steps keeps every step extracted
  // before it. For example, from 50, with 52 absent, steps holds 50 and 51 and missing is 52.
  // Those two still run and Finish reports 52. The extracted files live in folder, which stays in
  // scope until after the run.
  const int32_t missing = ExtractMigrationSteps(archive, r.DBVer + 1, folder, plan.steps);
  // Passing the known start version turns off start logging in OnMark, because the start was
  // already logged above.
  MigrationRun run(fConParams, log, r.DBVer);
  SchemaRunOutcome ran;
  // With no step extracted, psql is not started. ran stays empty, and Finish explains the result
  // through missing.
  if (!plan.steps.empty()) {
    if (AProgress) AProgress(true);
    ran = RunSchemaScripts(fConParams, plan, [&](const SchemaRunMark& mark) { run.OnMark(mark); });
    if (AProgress) AProgress(false);
  }
  return WithOrderIndexes(fConParams, run.Finish(ran, missing, versionsChanged), AProgress, log);
}

// The pair stored for each step is its version and the path it was written to, because
// ExtractArchiveEntry replaces script with that path. If the folder is unusable, the function
// returns from at once.
int32_t ExtractMigrationSteps(const std::string& archive, int32_t from, const RunFolder& folder,
                              std::vector<std::pair<int32_t, std::string>>& steps) {
  for (int32_t n = from; n <= lode::kSchemaVersion; ++n) {
    std::string script = StepEntry(n);
    if (!folder.ok() || !ExtractArchiveEntry(archive, script, folder.path())) return n;
    steps.emplace_back(n, script);
  }
  return 0;
}

// With a known start, start_ is set now and logStart_ is false. Without one, OnMark takes the
// start from psql's kStartVersion mark and logs it.
MigrationRun::MigrationRun(const TConnectParams& params, const TRunLog& log, std::optional<int32_t> knownStart)
    : params_(params), log_(log), logStart_(!knownStart), start_(knownStart) {}

std::string MigrationRun::OpeningLine() const { return vkadmin::OpeningLine(params_); }

// Called from psql's stderr handling while the run is still going. Only the start version and each
// step's beginning are logged here; the verdict is left to Finish.
void MigrationRun::OnMark(const SchemaRunMark& mark) {
  if (mark.point == SchemaPoint::kStartVersion && logStart_) {
    start_ = mark.value;
    if (mark.value < kBaseVersion) return;  // Finish says why
    log_.Both("Версия структуры БД: " + std::to_string(mark.value));
    if (mark.value >= lode::kSchemaVersion) log_.Both("Обновление структуры БД не требуется.");
  } else if (mark.point == SchemaPoint::kStepStarted) {
    log_.Module("Обновление структуры на версию " + std::to_string(mark.step) + "...");
  }
}

// Marks r failed, stores the message and logs it to both logs.
TConResult MigrationRun::Failed(TConResult r, std::string message) const {
  r.DoneSuccess = false;
  r.EMessage = std::move(message);
  log_.Both(r.EMessage);
  return r;
}

std::string MigrationRun::StepFailure(const std::string& error) const {
  return "В процессе обновления схемы на сервере " + params_.serverName + " базы " + params_.dbname +
         " возникла ошибка:\r\n" + error;
}

// The cases are checked in a fixed order: start version, setup error, last mark, psql's exit, then
// the missing step. Earlier cases win.
TConResult MigrationRun::Finish(const SchemaRunOutcome& ran, int32_t missingStep,
                                const TEventUpdateDBList& versionsChanged) {
  TConResult r;
  // An unset start_ means no start-version mark arrived.
  r.DBVer = start_.value_or(-100);  // -100: the run's read failed
  if (r.DBVer < kBaseVersion)
    return Failed(r, "Возникла ошибка при получении версии базы " + Where(params_) +
                         ": Версия базы: " + std::to_string(r.DBVer) + ". Требуется: " + std::to_string(kBaseVersion));
  // A start at or above current succeeds without looking at the run at all.
  if (r.DBVer >= lode::kSchemaVersion) {
    r.DoneSuccess = true;
    return r;
  }
  // ran.error is set only when psql was never launched, for example because a script could not be
  // named or psql was not found.
  if (!ran.error.empty()) return Failed(r, StepFailure(ran.error));
  const std::optional<SchemaRunMark>& last = ran.last;
  // kStepRan as the last mark means the script finished but no checked mark followed. That is why
  // DBVer is reported as 0.
  if (last && last->point == SchemaPoint::kStepRan) {
    // The step ran, its version could not be read.
    r.DBVer = 0;
    return Failed(r, "Версия структуры не обновилась. Версия базы: 0Ожидается версия: " + std::to_string(last->step));
  }
  // A matching check sets DBVer to that step and falls through. For example, "checked 51 51" gives
  // DBVer 51, while "checked 51 50" fails with 50.
  if (last && last->point == SchemaPoint::kStepChecked) {
    r.DBVer = last->value;
    if (last->value != last->step)
      return Failed(r, "Версия структуры не обновилась. Версия базы: " + std::to_string(last->value) +
                           "Ожидается версия: " + std::to_string(last->step));
  }
  // psql counts as started if any mark arrived or it left a non-negative status.
  const bool psqlRan = ran.last.has_value() || ran.tool.status >= 0;
  if (psqlRan && !ran.tool.ok) return Failed(r, StepFailure(DescribeFailure("psql", ran.tool)));
  if (r.DBVer < lode::kSchemaVersion) {
    // For example, start 49, steps 50 and 51 ran, missing 52, DBVer 51: 52 equals 51+1, so the
    // cause is the extraction, not psql.
    if (missingStep == r.DBVer + 1) {
      log_.Module("Обновление структуры на версию " + std::to_string(missingStep) + "...");
      return Failed(r, "Возникла ошибка извлечения файла обновления схема версии " + std::to_string(missingStep));
    }
    return Failed(r, StepFailure(DescribeFailure("psql", ran.tool)));  // psql ended before the last step
  }
  // Success logs the opening line again, lets the list refresh through versionsChanged, and
  // reports the current version.
  log_.Both(OpeningLine());
  if (versionsChanged) versionsChanged();
  r.DoneSuccess = true;
  r.DBVer = lode::kSchemaVersion;
  return r;
}

}  // namespace vkadmin
