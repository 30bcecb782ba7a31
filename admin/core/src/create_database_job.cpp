/*
 * Creates a new PostgreSQL database and adds it to the program's list. Run first checks the name
 * and then opens one server connection. That connection is used to check that no database of that
 * name exists, to check for a superuser and to run CREATE DATABASE, and is then released. What
 * follows depends on the method. Base49 runs the version-49 schema through psql. Current runs that
 * schema and the archive's later migration steps in the same psql run. Example imports the example
 * dump, migrates it and then creates the example's users. Each failure is logged and returned at
 * once, so no later step runs, and the list entry is added only at the end.
 */
#include "vkadmin/create_database_job.h"

#include <algorithm>

#include "lode/db/pg_connection.h"
#include "vkadmin/data_module.h"
#include "vkadmin/db_utility.h"
#include "vkadmin/script_archive.h"

namespace vkadmin {

namespace {

// The version the schema script leaves behind; migration checks and extracted steps start at the
// version after it.
constexpr int32_t kBaseVersion = 49;

// Sends the message to both log outputs and returns a result carrying it, with DoneSuccess left at
// the TConResult default.
TConResult Failure(const TRunLog& log, std::string message) {
  log.Both(message);
  TConResult r;
  r.EMessage = std::move(message);
  return r;
}

}  // namespace

// Accepts 1 to 63 characters: a lowercase Latin letter first, then lowercase letters, digits or
// underscores. For example "db_2" passes, while "2db", "Db" and "" fail; 63 is PostgreSQL's
// default identifier length limit.
bool IsValidDatabaseName(const std::string& name) {
  if (name.empty() || name.size() > 63 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The text shown when IsValidDatabaseName refuses a name; its lines are separated by \r.
std::string DatabaseNameRuleMessage() {
  return "Не выполнены требования к названию базы данных:"
         "\r— название должно начинаться с буквы латинского алфавита (a-z);"
         "\r— буквы латинского алфавита (a-z) должны быть строчными;"
         "\r— последующими символами могут быть буквы (a-z), подчёркивания (_), цифры (0-9);"
         "\r— максимальная длина - 63 символа.";
}

// The created entry goes into the settings form's list through InsertDBListEntry with the given
// completion event, and only once every earlier step has succeeded.
TConResult CreateDatabaseJob::Run(const TConnectParams& params, TCreateMethod method, const std::string& archive,
                                  const std::string& programFolder, const TRunLog& log, TsqliteMForm& settings,
                                  const TEventUpdateDBList& completion, std::vector<TExampleUser>* exampleUsers) {
  return Run(
      params, method, archive, programFolder, log,
      [&](const TConnectParams& created) { settings.InsertDBListEntry(created, completion); }, exampleUsers);
}

// DoneSuccess is set only at the very end. DBVer holds the version reached, from the schema run or
// from the migration. exampleUsers may be null and addToDBList may be empty; an exception thrown
// by addToDBList becomes a failure.
TConResult CreateDatabaseJob::Run(const TConnectParams& params, TCreateMethod method, const std::string& archive,
                                  const std::string& programFolder, const TRunLog& log, const AddToDBList& addToDBList,
                                  std::vector<TExampleUser>* exampleUsers) {
  const std::string& server = params.serverName;
  const std::string& name = params.dbname;
  // Converted once here, because several log lines show it.
  const std::string port = std::to_string(params.serverPort);

  // 2. The name.
  if (!IsValidDatabaseName(name)) return Failure(log, DatabaseNameRuleMessage());

  // 3. The server, and no database of that name in any letter case.
  std::shared_ptr<lode::db::PgConnection> connection;
  // The server is reached through its postgres (or template1) database, since the new database
  // does not exist yet.
  TConResult r = TdataMForm::ConnectSrv(params, connection);
  if (!r.DoneSuccess) return Failure(log, "Ошибка подключения к серверу " + server + ": " + r.EMessage);
  // Steps 3 to 5 share this connection.
  if (TdataMForm::CheckDBExists(connection, name))
    return Failure(log, "База с таким именем уже существует " + server + "(" + name + ") ");

  // 4. A superuser: checked over the server connection, as the database is not there yet.
  r = TdataMForm::CheckUserRights(connection, [&](const std::string& line) { log.Both(line); });
  // CheckUserRights has already logged its message, so the result is returned as it is rather than
  // through Failure, which would log it a second time.
  if (!r.DoneSuccess) return r;

  // 5. The database.
  r = TdataMForm::CreateEmtyDB(params, log.dataModule, connection);
  // Released once CREATE DATABASE has finished; every later step opens its own connection through
  // psql or the called helpers.
  connection.reset();
  if (!r.DoneSuccess)
    return Failure(
        log, "В процессе создания схемы на сервере " + server + " базы " + name + " возникла ошибка: " + r.EMessage);
  log.Module("Создание БД " + name + " [" + server + ":" + port + "] - Выполнено");

  // 6. What the example needs.
  if (method == TCreateMethod::Example) {
    log.Both("Создание БД Примеров");
    log.Both("Шаг: Проверка наличия файлов...");
    std::string missing;
    // On failure, CheckExampleFiles fills missing with the name of the file it did not find.
    if (!CheckExampleFiles(archive, programFolder, missing)) return Failure(log, "Не найден файл " + missing);
    log.Both("Выполнено.");
  }

  // 7. Every migration step is in the archive.
  if (method != TCreateMethod::Base49) {
    // Checks that the archive holds every step above version 49 before anything is written into
    // the new, empty database, so a gap fails early for both Current and Example.
    r = TdataMForm::CheckMigrationChain(params, kBaseVersion, archive, log);
    if (!r.DoneSuccess) return r;
  }

  // 8. The schema of version 49; for the current version 10 and 11 run in the same psql run.
  if (method != TCreateMethod::Example) {
    const std::string schemaFailure =
        "В процессе создания схемы на сервере " + server + " базы " + name + " возникла ошибка: ";
    if (!ArchiveEntryExists(archive, "sqlPG/schema_0.sql")) return Failure(log, "Файл схемы БД отсутствует.");
    log.Both("Шаг: Извлечение файла схемы БД.");
    // The temporary folder that the schema and step scripts are extracted into; it lives until the
    // end of this block, after psql has run.
    RunFolder folder;
    SchemaRunPlan plan;
    plan.schemaScript = "sqlPG/schema_0.sql";
    plan.baseVersion = kBaseVersion;
    if (!ExtractArchiveEntry(archive, plan.schemaScript, folder.path()))
      return Failure(log, "Ошибка извлечения файла схемы БД.");
    const bool current = method == TCreateMethod::Current;
    int32_t missingStep = 0;
    if (current) {
      plan.startVersion = true;
      // Extracts the steps from version 50 upward into the same folder; the returned number is
      // passed on to migration.Finish.
      missingStep = ExtractMigrationSteps(archive, kBaseVersion + 1, folder, plan.steps);
    }
    log.Both("Шаг: Создание схемы БД...");
    // Receives every mark after the logging below, so it follows the progress of the same psql
    // run.
    MigrationRun migration(params, log, std::nullopt);
    // Logs the migration's opening line, either at the start-version mark or after the run when
    // that mark never came, so it is logged once.
    auto migrationOpens = [&] {
      log.Both("Шаг: Cоздание актуальной БД ...");
      log.Both(migration.OpeningLine());
    };
    // The callback is called at each point the psql run reaches, in order; each mark is logged
    // first and then handed to migration.
    const SchemaRunOutcome ran = RunSchemaScripts(params, plan, [&](const SchemaRunMark& mark) {
      if (mark.point == SchemaPoint::kBaseVersion) {
        log.Both("Шаг: Установка версии структуры БД...");
      } else if (mark.point == SchemaPoint::kBaseWritten) {
        log.Both("Выполнено. Версия структуры " + std::to_string(kBaseVersion));
        log.Module("Выполнено. Можете закрыть окно.");
      } else if (mark.point == SchemaPoint::kStartVersion) {
        migrationOpens();
      }
      migration.OnMark(mark);
    });
    if (!ran.error.empty()) return Failure(log, schemaFailure + ran.error);
    // Points are compared by order, so a run that reached a later point counts as having passed
    // the earlier ones. ran.last is empty when no mark came, and then nothing counts as reached.
    const auto reached = [&](SchemaPoint point) { return ran.last && ran.last->point >= point; };
    // The schema script must have run. Base49 also needs psql's own exit to be clean, while for
    // Current a failing step is left to migration.Finish to report.
    if (!reached(SchemaPoint::kSchemaRan) || (!current && !ran.tool.ok))
      return Failure(log, schemaFailure + DescribeFailure("psql", ran.tool));
    // A base version that was not written is no success.
    if (ran.last->point == SchemaPoint::kBaseVersion)
      return Failure(log, "Шаг: установка версии БД. Возникла ошибка: " + DescribeFailure("psql", ran.tool));
    if (current) {
      if (!reached(SchemaPoint::kStartVersion)) migrationOpens();  // the run's version read failed
      r = migration.Finish(ran, missingStep, nullptr);
      if (!r.DoneSuccess) return Failure(log, "База " + name + "х" + server + ") создана. " + r.EMessage);
    } else {
      r.DBVer = std::max(ran.last->value, kBaseVersion);  // the schema's own version or the base written after it
    }
  }

  // 9. The example data.
  if (method == TCreateMethod::Example) {
    log.Both("Шаг: Cоздание БД Примеров...");
    // Restores the archive's example.sql through psql, running the extensions and roles scripts
    // first.
    r = TVKPGUtilsExecute::CreateExampleDB(params, archive, programFolder);
    if (!r.DoneSuccess)
      return Failure(log, "В процессе импорта БД Примеров на сервере " + server + " базы " + name +
                              " возникла ошибка: " + r.EMessage);
    // 10, 11. Up to the current version.
    r = TdataMForm::MigrateDBSchema(params, archive, nullptr, log);
    if (!r.DoneSuccess) return Failure(log, "База " + name + "х" + server + ") создана. " + r.EMessage);
  }
  // Base49 logs no final line here, because its version was already logged at the base-written
  // mark.
  if (method != TCreateMethod::Base49) {
    log.Both("База " + name + "[" + server + ":" + port +
             "] создана и обновлена. Текущая версия: " + std::to_string(r.DBVer));
    log.Module("Выполнено. Можете закрыть окно.");
  }

  // 12. The example's users.
  if (method == TCreateMethod::Example) {
    std::vector<TExampleUser> users;
    // Users are created only after the migration, and are copied to the caller only when creating
    // them succeeded.
    r = CreateExampleUsers(params, log, users);
    if (!r.DoneSuccess)
      return Failure(log, "В процессе создание пользователей в БД Примеров на сервере " + server + " базы " + name +
                              " возникла ошибка: " + r.EMessage);
    if (exampleUsers) *exampleUsers = std::move(users);
  }

  // 13. Into the program's list.
  try {
    // Runs last, so only a database that passed every step gets listed; an empty callback skips
    // this step.
    if (addToDBList) addToDBList(params);
  } catch (const std::exception& e) {
    return Failure(log, e.what());
  }
  // r keeps the DBVer set by the last step that set it.
  r.DoneSuccess = true;
  r.EMessage.clear();
  return r;
}

}  // namespace vkadmin
