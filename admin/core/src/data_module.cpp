/*
 * Gathers TdataMForm's PostgreSQL administration calls. These open server and database
 * connections, check whether a database exists, check superuser rights, create and drop databases,
 * read and record the schema version, run SQL scripts through psql, and list and truncate backup
 * tables. Most calls take connection parameters, open their own connection and release it when
 * they return. The overloads that take an open connection let one caller share a single connection
 * across several steps. Results come back as TConResult, with the failure's text in EMessage, and
 * psql is run through RunPsql.
 */
#include "vkadmin/data_module.h"

#include <optional>

#include <lode/dynlib.h>
#include <lode/sealing.h>
#include <lode/server_address.h>

#include "lode/db/db.h"
#include "lode/db/pg_connection.h"

namespace vkadmin {

namespace {

// The version that SetDBVerBase records in versioninfo.
constexpr int32_t kBaseVersion = 49;

// An empty callback drops the line.
void Log(const TEventWriteLogMsg& log, const std::string& line) {
  if (log) log(line);
}

TConResult Failed(std::string message) {
  TConResult r;
  r.EMessage = std::move(message);
  return r;
}

// Runs psql with args after the login's; the failure's text holds psql's error lines.
TConResult RunPsql(const TConnectParams& entry, const std::string& dbname, const std::vector<std::string>& args) {
  ToolLogin login;
  std::string error;
  if (!ToolLoginOf(entry, login, error)) return Failed(error);
  ToolCall call;
  call.tool = FindTool("psql", lode::ExecutableDir(), "PsqlPath");
  if (call.tool.empty()) return Failed("psql not found");
  // ToolPassword takes the password first, then the login's copy is wiped, so it is wiped whether
  // or not the hand-over worked.
  const ToolPassword password(login);
  lode::Wipe(login.password);
  if (!password.ok()) return Failed("cannot hand the password to psql");
  // The caller's args follow the login's, for example {"-c", sql} or {"-f", file}. ON_ERROR_STOP
  // makes the first failing statement end psql with a failing status.
  call.args = PsqlArguments(login, dbname);
  call.args.insert(call.args.end(), args.begin(), args.end());
  const ToolOutcome outcome = RunTool(call, &password, "");
  TConResult r;
  r.DoneSuccess = outcome.ok;
  if (!outcome.ok) r.EMessage = DescribeFailure("psql", outcome);
  return r;
}

// The superuser flag of the connected login: nullopt when no row.
std::optional<bool> IsSuperuser(const std::shared_ptr<lode::db::PgConnection>& connection) {
  // Only the second column, rolsuper, decides the result.
  lode::db::Query q(connection);
  q.SetSQL("SELECT rolcreatedb, rolsuper, rolcreaterole FROM pg_roles WHERE rolname = current_user");
  q.Open();
  if (q.Data().RecordCount() == 0) return std::nullopt;
  return q.Data().Fields(1).AsBoolean();
}

}  // namespace

// Doubles each double quote and wraps the whole name in quotes, so ab"c becomes "ab""c". A quoted
// name keeps its letter case in SQL.
std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Parses "host:port", using kDefaultServerPort when no port is given. An empty host, port 0 or an
// address that does not parse fails with error set. The password is decoded last into
// login.password, and that result decides the return.
bool ToolLoginOf(const TConnectParams& entry, ToolLogin& login, std::string& error) {
  const auto address =
      lode::ParseServerAddress(entry.serverName + ":" + std::to_string(entry.serverPort), kDefaultServerPort);
  if (entry.serverName.empty() || entry.serverPort == 0 || !address) {
    error = "invalid server address \"" + entry.serverName + "\"";
    return false;
  }
  login.host = address->host;
  login.port = address->port;
  login.user = entry.username;
  return entry.PlainPassword(login.password, error);
}

// -X skips psqlrc, -q quiets the output, and -w never prompts, so the password must reach psql
// without a prompt.
std::vector<std::string> PsqlArguments(const ToolLogin& login, const std::string& dbname) {
  return {"-X",
          "-v",
          "ON_ERROR_STOP=1",
          "-q",
          "-U",
          login.user,
          "-w",
          "--host=" + login.host,
          "--port=" + std::to_string(login.port),
          "-d",
          DbnameArgument(dbname)};
}

TConResult TdataMForm::ConnectDB(const TConnectParams& conParams, std::shared_ptr<lode::db::PgConnection>& connection) {
  return OpenPGConnection(conParams, connection);
}

TConResult TdataMForm::ConnectSrv(const TConnectParams& conParams,
                                  std::shared_ptr<lode::db::PgConnection>& connection) {
  // Without a database libpq takes the login's name, which most servers do not have.
  TConnectParams server = conParams;
  server.dbname = "postgres";
  // For example, a server without postgres reports that it "does not exist", and template1 is
  // tried next; any other error is returned unchanged.
  TConResult r = OpenPGConnection(server, connection);
  if (!r.DoneSuccess && r.EMessage.find("database \"postgres\" does not exist") != std::string::npos) {
    server.dbname = "template1";
    r = OpenPGConnection(server, connection);
  }
  // An empty server name gets a fixed message in place of the driver's text.
  if (!r.DoneSuccess && conParams.serverName.empty()) r.EMessage = "invalid server address \"\"";
  return r;
}

// A failed connection reads as "does not exist".
bool TdataMForm::CheckDBExists(const TConnectParams& conParams) {
  std::shared_ptr<lode::db::PgConnection> connection;
  if (!ConnectSrv(conParams, connection).DoneSuccess) return false;
  return CheckDBExists(connection, conParams.dbname);
}

// Names are compared in lower case, so "Sales" counts as taken when "sales" exists; a failing
// query also gives false.
bool TdataMForm::CheckDBExists(const std::shared_ptr<lode::db::PgConnection>& server, const std::string& name) {
  try {
    lode::db::Query q(server);
    q.SetSQL("SELECT exists(SELECT FROM pg_catalog.pg_database WHERE lower(datname) = lower(:name)) AS DBExists");
    q.SetString("name", name);
    q.Open();
    return q.Data().FieldByName("DBExists").AsBoolean();
  } catch (const std::exception&) {
    return false;
  }
}

// Uses the given server connection, or opens one when none is given. Success is decided by
// checking afterwards whether the database exists, not by the CREATE's own outcome, so EMessage
// may carry the CREATE's error even when DoneSuccess is true.
TConResult TdataMForm::CreateEmtyDB(const TConnectParams& conParams, const TEventWriteLogMsg& log,
                                    const std::shared_ptr<lode::db::PgConnection>& server) {
  Log(log, "Подключение" + conParams.serverName + "...");
  std::shared_ptr<lode::db::PgConnection> connection = server;
  TConResult r;
  r.DoneSuccess = true;
  if (!connection) {
    r = ConnectSrv(conParams, connection);
    if (!r.DoneSuccess) return r;
  }
  Log(log, "Подключение" + conParams.serverName + " - выполнено.");
  Log(log, "Создание БД " + conParams.dbname + " [" + conParams.serverName + ":" +
               std::to_string(conParams.serverPort) + "]...");
  // Over the server connection itself: it may be on template1, which CREATE DATABASE
  // copies, since only other sessions there stop the copy.
  try {
    lode::db::Query q(connection);
    q.SetSQL("CREATE DATABASE " + QuoteIdent(conParams.dbname) +
             " WITH OWNER = postgres ENCODING = 'UTF8' CONNECTION LIMIT = -1 IS_TEMPLATE = False");
    // CREATE DATABASE cannot run inside a transaction block, so it runs in autocommit.
    q.ExecuteAutocommit();
  } catch (const std::exception& e) {
    r.EMessage = e.what();  // a lost connection is opened again by the check below
  }
  // Whether it exists afterwards: a database that was there already counts.
  r.DoneSuccess = CheckDBExists(connection, conParams.dbname);
  return r;
}

// The probe connection only finds out whether postgres or template1 answers, and is released
// before psql runs there. WITH (FORCE) ends other sessions on the target database before it is
// dropped.
TConResult TdataMForm::DeleteDB(const TConnectParams& conParams) {
  std::shared_ptr<lode::db::PgConnection> connection;
  TConResult r = ConnectSrv(conParams, connection);
  if (!r.DoneSuccess) return Failed(conParams.GetInfoString() + " — Ошибка подключения к серверу: " + r.EMessage + " ");
  const std::string serverDb = connection->Params().dbname;
  connection.reset();
  const TConResult dropped =
      RunPsql(conParams, serverDb, {"-c", "DROP DATABASE " + QuoteIdent(conParams.dbname) + " WITH (FORCE)"});
  if (!dropped.DoneSuccess)
    return Failed(conParams.GetInfoString() + " — Ошибка подключения к серверу: " + dropped.EMessage + " ");
  r.DoneSuccess = true;
  return r;
}

TConResult TdataMForm::GetDBVer(const TConnectParams& conParams) {
  std::shared_ptr<lode::db::PgConnection> connection;
  TConResult r = ConnectDB(conParams, connection);
  if (!r.DoneSuccess) return r;
  return GetDBVer(connection);
}

// No rows give a NULL max, which is reported as version -1 with success. A missing table or any
// other error gives a failure carrying the message.
TConResult TdataMForm::GetDBVer(const std::shared_ptr<lode::db::PgConnection>& connection) {
  TConResult r;
  try {
    lode::db::Query q(connection);
    q.SetSQL("SELECT max(vers) AS mv FROM public.versioninfo");
    q.Open();
    lode::db::Field& mv = q.Data().FieldByName("mv");
    r.DBVer = mv.IsNull() ? -1 : mv.AsInteger();
    r.DoneSuccess = true;
  } catch (const std::exception& e) {
    r.EMessage = e.what();
  }
  return r;
}

TConResult TdataMForm::SetDBVerBase(const TConnectParams& conParams) {
  std::shared_ptr<lode::db::PgConnection> connection;
  TConResult r = ConnectDB(conParams, connection);
  if (!r.DoneSuccess) return r;
  return SetDBVerBase(connection);
}

// Inserts a row for version 49 stamped with the current time and commits it. On failure the
// transaction is rolled back, and an exception from the rollback itself is ignored.
TConResult TdataMForm::SetDBVerBase(const std::shared_ptr<lode::db::PgConnection>& connection) {
  TConResult r;
  r.DoneSuccess = true;
  try {
    lode::db::Query q(connection);
    q.SetSQL("INSERT INTO public.versioninfo (vers, db_update) VALUES (:vers, NOW()::TIMESTAMP WITHOUT TIME ZONE)");
    q.SetInt32("vers", kBaseVersion);
    q.Execute();
    connection->Commit();
    r.DBVer = kBaseVersion;
  } catch (const std::exception& e) {
    r.DoneSuccess = false;
    r.EMessage = e.what();
    try {
      connection->Rollback();  // the run's later reads share this connection
    } catch (const std::exception&) {}
  }
  return r;
}

// AProgress is called with true before psql starts and with false after it ends, whatever the
// result.
TConResult TdataMForm::RunScript(const TConnectParams& conParams, const std::string& Filename,
                                 const TENQueryInProgress& AProgress) {
  if (AProgress) AProgress(true);
  TConResult r = RunPsql(conParams, conParams.dbname, {"-f", Filename});
  if (AProgress) AProgress(false);
  return r;
}

// Writes the text into a private temporary folder and runs it as a file; the folder lives until
// RunScript returns.
TConResult TdataMForm::RunScriptText(const TConnectParams& conParams, const std::string& Script,
                                     const TENQueryInProgress& AProgress) {
  RunFolder folder;
  if (!folder.ok()) return Failed("cannot make a private folder");
  const std::string path = folder.path() + "/script.sql";
  if (!lode::WriteTransientFile(path, Script.data(), Script.size())) return Failed("cannot write " + path);
  return RunScript(conParams, path, AProgress);
}

// Returns 1 when the database cannot be opened and 0 after the query. ARolesExists is true only
// when rolesuser, actions and roles_actions each hold at least one row.
int32_t TdataMForm::CheckRolesExists(const TConnectParams& fConParams, bool& ARolesExists) {
  std::shared_ptr<lode::db::PgConnection> connection;
  if (!ConnectDB(fConParams, connection).DoneSuccess) return 1;
  lode::db::Query q(connection);
  q.SetSQL(
      "SELECT EXISTS(SELECT FROM public.rolesuser) AND EXISTS(SELECT FROM public.actions) AND "
      "EXISTS(SELECT FROM public.roles_actions)");
  q.Open();
  ARolesExists = q.Data().Fields(0).AsBoolean();
  return 0;
}

TConResult TdataMForm::CheckUserRights(const TConnectParams& conParams, const TEventWriteLogMsg& log) {
  std::shared_ptr<lode::db::PgConnection> connection;
  TConResult r = ConnectDB(conParams, connection);
  if (!r.DoneSuccess) {
    Log(log, r.EMessage);
    return r;
  }
  return CheckUserRights(connection, log);
}

// Succeeds only when the role row exists and rolsuper is true. No row, a false flag and an
// exception each set their own message, and that message is logged once at the end.
TConResult TdataMForm::CheckUserRights(const std::shared_ptr<lode::db::PgConnection>& connection,
                                       const TEventWriteLogMsg& log) {
  TConResult r;
  Log(log, "Проверка прав доступа...");
  try {
    const auto super = IsSuperuser(connection);
    r.DoneSuccess = super.value_or(false);
    if (!super) {
      r.EMessage = "Не удалось проверить наличие прав!";
    } else if (!*super) {
      r.EMessage = "Отсутствуют необходимые права!";
    } else {
      Log(log, "Выполнено.");
    }
  } catch (const std::exception& e) {
    r.DoneSuccess = false;
    r.EMessage = e.what();
  }
  if (!r.DoneSuccess) Log(log, r.EMessage);
  return r;
}

// Checks over the server connection, reconnecting to the target database only when its name
// differs from the one ConnectSrv chose. For example, dbname "postgres" reuses the first
// connection.
TConResult TdataMForm::CheckRights(const TConnectParams& conParams) {
  std::shared_ptr<lode::db::PgConnection> connection;
  TConResult r = ConnectSrv(conParams, connection);
  if (!r.DoneSuccess) return r;
  if (conParams.dbname != connection->Params().dbname) {
    r = ConnectDB(conParams, connection);
    if (!r.DoneSuccess) return r;
  }
  try {
    r.DoneSuccess = IsSuperuser(connection).value_or(false);
  } catch (const std::exception& e) {
    r.DoneSuccess = false;
    r.EMessage = e.what();
  }
  return r;
}

// The list is cleared at the start and again on error, so a failure never leaves a partial list.
TConResult TdataMForm::GetBackupTablesList(const TConnectParams& AConParams, std::vector<std::string>& AList,
                                           const TEventWriteLogMsg& log) {
  AList.clear();
  std::shared_ptr<lode::db::PgConnection> connection;
  TConResult r = ConnectDB(AConParams, connection);
  if (!r.DoneSuccess) {
    Log(log, r.EMessage);
    return r;
  }
  try {
    lode::db::Query q(connection);
    // The underscore escaped: "backupx" is no backup table.
    q.SetSQL(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND "
        "table_name LIKE 'backup\\_%' ORDER BY table_name");
    q.Open();
    for (lode::db::Dataset& d = q.Data(); !d.Eof(); d.Next()) AList.push_back(d.Fields(0).AsString());
  } catch (const std::exception& e) {
    r.DoneSuccess = false;
    r.EMessage = e.what();
    AList.clear();
  }
  return r;
}

// An empty list returns success after only connecting. For example, {"backup_a","backup_b"} gives
// TRUNCATE TABLE public."backup_a", public."backup_b" as one statement, committed together.
TConResult TdataMForm::ClearTables(const TConnectParams& AConParams, const std::vector<std::string>& ATables,
                                   const TEventWriteLogMsg& log) {
  std::shared_ptr<lode::db::PgConnection> connection;
  TConResult r = ConnectDB(AConParams, connection);
  if (!r.DoneSuccess) {
    Log(log, r.EMessage);
    return r;
  }
  if (ATables.empty()) return r;
  std::string sql = "TRUNCATE TABLE ";
  for (size_t i = 0; i < ATables.size(); ++i) sql += (i ? ", public." : "public.") + QuoteIdent(ATables[i]);
  try {
    lode::db::Query q(connection);
    q.SetSQL(sql);
    q.Execute();
    connection->Commit();
  } catch (const std::exception& e) {
    r.DoneSuccess = false;
    r.EMessage = e.what();
  }
  return r;
}

// Disconnects each entry's DB when it has one and skips entries without one; the entries stay in
// the list.
void TdataMForm::DataModuleDestroy(TConnectArray& list) {
  for (TConnectParams& entry : list)
    if (entry.DB) entry.DB->Disconnect();
}

}  // namespace vkadmin
