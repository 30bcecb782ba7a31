// The database operations the administration program runs with its own SQL. Each opens
// its own connection and closes it on every exit; each sets its result explicitly.
// Statements PostgreSQL refuses inside a transaction (CREATE DATABASE, DROP DATABASE) and
// scripts run through psql; reads and single writes through the database layer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vkadmin/connect_types.h"
#include "vkadmin/pg_tools.h"
#include "vkadmin/schema_run.h"

namespace vkadmin {

// The progress callback of long scripts: true while running, false once at the end.
using TENQueryInProgress = std::function<void(bool)>;

// The two logs of a run: the dialog's (the data module's) and the main window's activity log.
struct TRunLog {
  TEventWriteLogMsg dataModule;
  TEventWriteLogMsg main;
  void Module(const std::string& line) const {
    if (dataModule) dataModule(line);
  }
  void Main(const std::string& line) const {
    if (main) main(line);
  }
  void Both(const std::string& line) const {
    Module(line);
    Main(line);
  }
};

class TdataMForm {
 public:
  // The entry's database; connection open on success.
  static TConResult ConnectDB(const TConnectParams& conParams, std::shared_ptr<lode::db::PgConnection>& connection);
  // The server: database "postgres", or "template1" where that is missing.
  static TConResult ConnectSrv(const TConnectParams& conParams, std::shared_ptr<lode::db::PgConnection>& connection);
  // Whether a database of that name exists, letter case aside.
  static bool CheckDBExists(const TConnectParams& conParams);
  // The same over a run's open server connection.
  static bool CheckDBExists(const std::shared_ptr<lode::db::PgConnection>& server, const std::string& name);
  // Creates the entry's database; succeeds when it exists afterwards. A run passes its open
  // server connection, which is then used instead of a new one.
  static TConResult CreateEmtyDB(const TConnectParams& conParams, const TEventWriteLogMsg& log,
                                 const std::shared_ptr<lode::db::PgConnection>& server = nullptr);
  static TConResult DeleteDB(const TConnectParams& conParams);
  // DoneSuccess and the highest version; -1 when versioninfo is empty.
  static TConResult GetDBVer(const TConnectParams& conParams);
  // The same on an open connection of the run (each read sees what was committed before it).
  static TConResult GetDBVer(const std::shared_ptr<lode::db::PgConnection>& connection);
  static TConResult SetDBVerBase(const TConnectParams& conParams);
  static TConResult SetDBVerBase(const std::shared_ptr<lode::db::PgConnection>& connection);
  // Runs a script file through psql, as one transaction-free run of its statements.
  static TConResult RunScript(const TConnectParams& conParams, const std::string& Filename,
                              const TENQueryInProgress& AProgress = nullptr);
  static TConResult RunScriptText(const TConnectParams& conParams, const std::string& Script,
                                  const TENQueryInProgress& AProgress = nullptr);
  // 0 with ARolesExists set; 1 when the database cannot be reached. Query errors throw.
  static int32_t CheckRolesExists(const TConnectParams& fConParams, bool& ARolesExists);
  // Whether the login is a superuser, with the log lines of the creation dialog.
  static TConResult CheckUserRights(const TConnectParams& conParams, const TEventWriteLogMsg& log);
  static TConResult CheckUserRights(const std::shared_ptr<lode::db::PgConnection>& connection,
                                    const TEventWriteLogMsg& log);
  static TConResult CheckRights(const TConnectParams& conParams);
  // Tables of schema public named "backup_...".
  static TConResult GetBackupTablesList(const TConnectParams& AConParams, std::vector<std::string>& AList,
                                        const TEventWriteLogMsg& log);
  // Empties the tables of schema public in one statement.
  static TConResult ClearTables(const TConnectParams& AConParams, const std::vector<std::string>& ATables,
                                const TEventWriteLogMsg& log);
  // Whether the archive holds every migration step from BaseVer + 1 to the current version.
  static TConResult CheckMigrationChain(const TConnectParams& fConParams, int32_t BaseVer, const std::string& archive,
                                        const TRunLog& log);
  // Runs the steps from the database's version to the current one, checking the version
  // after each; steps already run stay when a later one fails. versionsChanged is called
  // once after the last step. At the current version, also with no step to run, the tables
  // get the default-order indexes they lack (GiveDefaultOrderIndexes).
  static TConResult MigrateDBSchema(const TConnectParams& fConParams, const std::string& archive,
                                    const TENQueryInProgress& AProgress, const TRunLog& log,
                                    const TEventUpdateDBList& versionsChanged = nullptr);
  // The same with the run's open connection to the database for the version reads.
  static TConResult MigrateDBSchema(const TConnectParams& fConParams,
                                    const std::shared_ptr<lode::db::PgConnection>& connection,
                                    const std::string& archive, const TENQueryInProgress& AProgress, const TRunLog& log,
                                    const TEventUpdateDBList& versionsChanged = nullptr);
  // Disconnects every entry's directory-library connection (at program end).
  static void DataModuleDestroy(TConnectArray& list);

 private:
  // The steps after the opening line, the version read over connection.
  static TConResult Migrate(const TConnectParams& fConParams, const std::shared_ptr<lode::db::PgConnection>& connection,
                            const std::string& archive, const TENQueryInProgress& AProgress, const TRunLog& log,
                            const TEventUpdateDBList& versionsChanged);
};

// The migration's share of a schema run (schema_run.h): its log lines as psql reaches each
// step, then its result, as a run of one script after another would give them. Used by
// MigrateDBSchema and by a creation that runs the schema script and the steps together.
class MigrationRun {
 public:
  // knownStart: the version read before the run (its lines already logged); without it the
  // run's own read gives it and OnMark logs it.
  MigrationRun(const TConnectParams& params, const TRunLog& log, std::optional<int32_t> knownStart);
  void OnMark(const SchemaRunMark& mark);
  // missingStep: the first step that could not be extracted (and so was not run), 0 for none.
  TConResult Finish(const SchemaRunOutcome& ran, int32_t missingStep, const TEventUpdateDBList& versionsChanged);
  // "Обновление структуры БД <db> [<server>:<port>]"
  std::string OpeningLine() const;

 private:
  TConResult Failed(TConResult r, std::string message) const;
  std::string StepFailure(const std::string& error) const;

  const TConnectParams& params_;
  const TRunLog& log_;
  bool logStart_;
  std::optional<int32_t> start_;
};

// Extracts the steps from `from` up to the current version into folder, in order, stopping
// at the first that cannot be extracted: the answer is that step, 0 when all were.
int32_t ExtractMigrationSteps(const std::string& archive, int32_t from, const RunFolder& folder,
                              std::vector<std::pair<int32_t, std::string>>& steps);

// The login the tools use for an entry: its server checked, its password decoded.
bool ToolLoginOf(const TConnectParams& entry, ToolLogin& login, std::string& error);
// psql's arguments before the command: -X, ON_ERROR_STOP, the login and the database.
std::vector<std::string> PsqlArguments(const ToolLogin& login, const std::string& dbname);
// A quoted SQL identifier.
std::string QuoteIdent(const std::string& name);

}  // namespace vkadmin
