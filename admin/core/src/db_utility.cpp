#include "vkadmin/db_utility.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <lode/sealing.h>

#include "lode/db/pg_connection.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/data_module.h"
#include "vkadmin/locked_entry.h"
#include "vkadmin/pg_tools.h"
#include "vkadmin/run_stop.h"
#include "vkadmin/script_archive.h"

namespace vkadmin {

namespace {

namespace fs = std::filesystem;

TConResult Failed(std::string message) {
  TConResult r;
  r.EMessage = std::move(message);
  return r;
}

std::string Trimmed(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

void Log(const TEventWriteLogMsg& log, const std::string& line) {
  if (log) log(line);
}

constexpr const char* kUnchanged = "База данных не изменена.";

// why: "неполный: ..." or "не принят: ..." (PlainDumpReader::Fault).
std::string DumpRefused(const std::string& path, const std::string& why) {
  return "Файл дампа " + path + " " + why + ". " + kUnchanged;
}

// psql's exit status after a statement failed under ON_ERROR_STOP: it stopped there, and
// nothing after (the COMMIT last of all) ran.
constexpr int kPsqlScriptError = 3;

// A dump's temporary file: ".vkadmin-dump-XXXXXX" beside its target, locked (flock) while
// its run lives, so that the next dump into that folder knows one whose program is gone.
constexpr std::string_view kDumpPartialPrefix = ".vkadmin-dump-";

// The restore or example import with the archive's extensions and roles scripts. An
// extraction that failed stops it before psql starts, with the last failure's message.
TConResult RestoreWithScripts(const TConnectParams& entry, const std::string& archive, const std::string& appFolder,
                              const std::string& mainScript, bool withClean, bool wholeDump,
                              const std::string& logFolder, std::string failure, const char* extensionsError,
                              const char* rolesError, const RunFolder& folder, TRunStop* stop = nullptr) {
  TRestoreParams params;
  params.Stop = stop;
  params.RestoreUtilityFileName = FindTool("psql", appFolder, "PsqlPath");
  params.PGDumpFileName = mainScript;
  params.WithClean = withClean;
  params.WholeDump = wholeDump;
  params.WithRoles = true;
  std::string extensions = "sqlPG/extensions.sql";
  if (!ExtractArchiveEntry(archive, extensions, folder.path())) failure = extensionsError;
  params.ExtListFileName = extensions;
  std::string roles = "sqlPG/create_roles.sql";
  if (!ExtractArchiveEntry(archive, roles, folder.path())) failure = rolesError;
  params.RolesFileName = roles;
  if (!failure.empty()) return Failed(failure);
  if (params.RestoreUtilityFileName.empty()) {
    std::string beside = appFolder;
    if (!beside.empty() && beside.back() != '/') beside += '/';
    return Failed("Не найден файл " + beside + "psql");
  }
  return TVKPGUtilsExecute::RunRestoreBatch(entry, params, TVKPGUtilsExecute::LogBase(logFolder, entry));
}

}  // namespace

std::string TVKPGUtilsExecute::LogBase(const std::string& folder, const TConnectParams& entry) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base += '/';
  return base + "ExampleDBCreate_" + entry.serverName + "_" + std::to_string(entry.serverPort) + "_" + entry.dbname +
         "_" + stamp;
}

TConResult TVKPGUtilsExecute::RunRestoreBatch(const TConnectParams& entry, const TRestoreParams& params,
                                              const std::string& logBase) {
  ToolLogin login;
  std::string error;
  if (!ToolLoginOf(entry, login, error)) return Failed(error);
  if (params.WithRoles && params.RolesFileName.empty()) return Failed("Не указано имя файла скрипта создания ролей!");
  // psql takes a file that ends anywhere, even inside a data block: a cut dump is refused here,
  // before psql starts (its end only; the feed reads the rest).
  if (params.WholeDump) {
    if (const std::string fault = PlainDumpTailFault(params.PGDumpFileName); !fault.empty())
      return Failed(DumpRefused(params.PGDumpFileName, fault));
  }
  ToolCall call;
  call.tool = params.RestoreUtilityFileName;
  call.args = PsqlArguments(login, entry.dbname);
  // One transaction for all of it, which the feed opens and closes: BEGIN first, COMMIT only
  // after the whole script went (a dump taken as whole). An input that ends any other way (the
  // program killed, the feed cut off) leaves psql's transaction open at its end, and the server
  // rolls it back; a failure anywhere stops psql (ON_ERROR_STOP) before the COMMIT. A dump's own
  // BEGIN and COMMIT (pg_dump's around large objects' data) would end it early: the feed leaves
  // them out, and refuses a dump with any other statement or psql command that would end the
  // transaction or go on outside it (PlainDumpReader).
  std::string prologue = "BEGIN;\n";
  if (params.WithClean) {
    for (const char* command : {"DROP SCHEMA public CASCADE;", "CREATE SCHEMA public;",
                                "GRANT USAGE ON SCHEMA public TO PUBLIC;", "GRANT ALL ON SCHEMA public TO postgres;"})
      prologue += std::string(command) + "\n";
  }
  if (params.WithRoles) {
    const std::string roles = MetaArgument(params.RolesFileName);
    if (roles.empty()) return Failed("cannot name " + params.RolesFileName);
    prologue += "\\i " + roles + "\n";
  }
  if (!params.ExtListFileName.empty()) {
    std::ifstream list(params.ExtListFileName, std::ios::binary);
    if (!list) return Failed("cannot read " + params.ExtListFileName);
    for (std::string line; std::getline(list, line);) {
      const std::string name = Trimmed(line);
      if (!name.empty()) prologue += "CREATE EXTENSION IF NOT EXISTS " + QuoteIdent(name) + ";\n";
    }
  }
  call.args.push_back("-f");
  call.args.push_back("-");
  call.args.push_back("-L");
  call.args.push_back(logBase + ".log");
  call.stdinScript = params.PGDumpFileName;
  call.stdinWholeDump = params.WholeDump;
  call.scriptPrologue = prologue;
  // On a line of its own: a script's last line may lack its end. psql says the mark once
  // everything before the COMMIT has run: a psql that never said it never ran the COMMIT.
  const std::string beforeCommit = NewMarkToken();
  bool reachedCommit = false;
  call.scriptEpilogue = "\n\\warn " + beforeCommit + "\nCOMMIT;\n";
  call.onErrorLine = [&](std::string_view line) { return line == beforeCommit && (reachedCommit = true); };
  call.stop = params.Stop;

  const ToolPassword password(login);
  lode::Wipe(login.password);
  if (!password.ok()) return Failed("cannot hand the password to psql");
  const ToolOutcome outcome = RunTool(call, &password, logBase + ".log");
  TConResult r;
  r.DoneSuccess = outcome.ok;
  // Before psql has the COMMIT, nothing is committed; psql stopped by a failure never ran it,
  // nor did one that never came to the mark before it (a login refused, say). Once it has run
  // everything before it and ends otherwise, the database holds the whole dump or what it held.
  const bool unchanged = !outcome.inputEnded || outcome.status == kPsqlScriptError || !reachedCommit;
  const std::string verdict = unchanged ? kUnchanged : "База данных восстановлена из файла целиком или не изменена.";
  if (outcome.stopped) {
    r.EMessage = !unchanged           ? "psql остановлен, когда уже получил весь файл: база данных восстановлена "
                                        "из него целиком или не изменена."
                 : outcome.inputEnded ? "psql остановлен до COMMIT, база данных не изменена."
                                      : "psql остановлен до конца файла, база данных не изменена.";
  } else if (!outcome.inputFault.empty()) {
    r.EMessage = DumpRefused(params.PGDumpFileName, outcome.inputFault);
  } else if (!outcome.ok && outcome.status == 0) {
    r.EMessage = "psql завершился, не получив файл целиком. " + verdict;
  } else if (!outcome.ok) {
    r.EMessage = DescribeFailure("psql", outcome) + "\n" + verdict;
  }
  return r;
}

TConResult TVKPGUtilsExecute::RunDumpBatch(const TConnectParams& entry, const std::string& tool,
                                           const std::string& DumpFileName, TRunStop* stop) {
  ToolLogin login;
  std::string error;
  if (!ToolLoginOf(entry, login, error)) return Failed(error);
  if (tool.empty()) return Failed("Не найден файл pg_dump");
  ToolCall call;
  call.tool = tool;
  // pg_dump reads the lock wait in milliseconds: a minute for each table's lock. 60 ms failed a
  // dump whenever another session, or a busy server, held up one table's lock a moment.
  call.args = {"-U",
               login.user,
               "-w",
               "--host=" + login.host,
               "--port=" + std::to_string(login.port),
               "-d",
               DbnameArgument(entry.dbname),
               "--lock-wait-timeout=60000",
               "--format=p",
               "--schema",
               "public",
               "--file",
               DumpFileName};
  const ToolPassword password(login);
  lode::Wipe(login.password);
  if (!password.ok()) return Failed("cannot hand the password to pg_dump");
  // The dump holds the data: readable by its owner only, from its first byte (mkostemp makes
  // it 0600; pg_dump truncates the file it finds and keeps its mode). It is written beside the
  // target and takes the target's name only when whole. A run whose program was killed leaves
  // its file unlocked, and the next dump into that folder removes it.
  const fs::path target(DumpFileName);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  RemoveAbandonedEntries(folder, kDumpPartialPrefix, EntryKind::kFile);
  LockedEntry partial(folder, kDumpPartialPrefix, EntryKind::kFile);
  if (!partial.ok()) return Failed("cannot write " + DumpFileName + ": " + std::strerror(partial.error()));
  call.args.back() = partial.path();
  call.stop = stop;
  const ToolOutcome outcome = RunTool(call, &password, "");
  TConResult r;
  // A stop that comes before the rename leaves the target as it was, whole dump or not.
  if (Stopped(stop)) {
    r.EMessage = "pg_dump stopped";
  } else if (!outcome.ok) {
    r.EMessage = DescribeFailure("pg_dump", outcome);
  } else if (const int error = partial.RenameTo(DumpFileName); error != 0) {
    r.EMessage = "cannot write " + DumpFileName + ": " + std::strerror(error);
  } else {
    r.DoneSuccess = true;
  }
  return r;
}

TConResult TVKPGUtilsExecute::CreateExampleDB(const TConnectParams& entry, const std::string& ResFileName,
                                              const std::string& RestoreAppFolder) {
  RunFolder folder;
  if (!folder.ok()) return Failed("cannot make a private folder");
  std::string example = "sqlPG/example.sql";
  const bool extracted = ExtractArchiveEntry(ResFileName, example, folder.path());
  return RestoreWithScripts(entry, ResFileName, RestoreAppFolder, example, /*withClean=*/false, /*wholeDump=*/false,
                            GetLogsFolder(), extracted ? "" : "Ошибка распаковки файла данных БД Примеров",
                            "Ошибка распаковки файла расширений БД Примеров",
                            "Ошибка распаковки файла создания ролей БД", folder);
}

TConResult TVKPGUtilsExecute::CreateDBDump(const TConnectParams& entry, const std::string& RestoreAppFolder,
                                           const std::string& DumpFileName, TRunStop* stop) {
  return RunDumpBatch(entry, FindTool("pg_dump", RestoreAppFolder, "PgDumpPath"), DumpFileName, stop);
}

TConResult TVKPGUtilsExecute::RestoreDBFromDump(const TConnectParams& entry, const std::string& ResFileName,
                                                const std::string& RestoreAppFolder, const std::string& DumpFileName,
                                                TRunStop* stop) {
  RunFolder folder;
  if (!folder.ok()) return Failed("cannot make a private folder");
  return RestoreWithScripts(entry, ResFileName, RestoreAppFolder, DumpFileName, /*withClean=*/true, /*wholeDump=*/true,
                            fs::path(DumpFileName).parent_path().string(), "", "Ошибка распаковки файла расширений БД",
                            "Ошибка распаковки файла создания ролей БД", folder, stop);
}

TConResult TVKPGUtilsExecute::CheckServerConnection(const TConnectParams& entry) {
  std::shared_ptr<lode::db::PgConnection> connection;
  TConResult r = TdataMForm::ConnectSrv(entry, connection);
  if (!r.DoneSuccess) r.EMessage = "Ошибка подключения к серверу " + entry.serverName + ": " + r.EMessage;
  return r;
}

int RunCreateDump(const TConnectParams& entry, const std::string& path, const std::string& programFolder,
                  const TEventWriteLogMsg& mainLog, std::string& AMsg, TRunStop* stop) {
  AMsg = "Создание файла дампа БД " + entry.GetInfoString();
  Log(mainLog, AMsg);
  const TConResult r = TVKPGUtilsExecute::CreateDBDump(entry, programFolder, path, stop);
  const int code = r.DoneSuccess ? 0 : 1;
  if (r.DoneSuccess)
    AMsg = "Создание файла дампа " + path + " завершено. ";
  else if (Stopped(stop))
    AMsg = "Создание файла дампа " + path + " прервано, файл не записан.";
  else
    AMsg = "На этапе создания дампа БД возникла ошибка: " + r.EMessage;
  Log(mainLog, AMsg);
  return code;
}

int RunRestoreDump(const TConnectParams& entry, const std::string& path, const std::string& archive,
                   const std::string& programFolder, const TEventWriteLogMsg& mainLog, std::string& AMsg,
                   TRunStop* stop) {
  AMsg = "Восстановление БД " + entry.GetInfoString() + " из файла " + path;
  Log(mainLog, AMsg);
  int code = 1;
  const TConResult restored = TVKPGUtilsExecute::RestoreDBFromDump(entry, archive, programFolder, path, stop);
  // A stop after the restore has ended skips the check, which it would only interrupt.
  TConResult checked = restored;
  if (restored.DoneSuccess && !Stopped(stop)) checked = TVKPGUtilsExecute::CheckServerConnection(entry);
  if (!restored.DoneSuccess && Stopped(stop)) {
    AMsg = "Восстановление из файла дампа " + path + " прервано: " + restored.EMessage;
  } else if (!restored.DoneSuccess) {
    AMsg = "На этапе восстановления возникла ошибка: " + restored.EMessage;
  } else if (!checked.DoneSuccess) {
    AMsg = "На этапе проверки соединения после восстановления возникла ошибка: " + checked.EMessage;
  } else {
    AMsg = "Восстановление из файла дампа " + path + " завершено. ";
    code = 0;
  }
  Log(mainLog, AMsg);
  return code;
}

}  // namespace vkadmin
