#include "vkadmin/db_utility.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <lode/sealing.h>

#include "lode/db/pg_connection.h"
#include "vkadmin/data_folder.h"
#include "vkadmin/data_module.h"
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

// why: "неполный: ..." or "не принят: ..." (PlainDumpReader::Fault).
std::string DumpRefused(const std::string& path, const std::string& why) {
  return "Файл дампа " + path + " " + why + ". База данных не изменена.";
}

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
  // psql takes a file that ends anywhere, even inside a data block, and commits what it read:
  // a cut dump is refused here, before psql starts (its end only; the feed reads the rest).
  if (params.WholeDump) {
    if (const std::string fault = PlainDumpTailFault(params.PGDumpFileName); !fault.empty())
      return Failed(DumpRefused(params.PGDumpFileName, fault));
  }
  ToolCall call;
  call.tool = params.RestoreUtilityFileName;
  call.args = PsqlArguments(login, entry.dbname);
  // One transaction for all of it: a failure anywhere leaves the database as it was. A dump's
  // own BEGIN and COMMIT (pg_dump's around large objects' data) would end it at that COMMIT:
  // the feed leaves them out, and refuses a dump with any other statement or psql command
  // that would end the transaction or go on outside it (PlainDumpReader).
  call.args.push_back("--single-transaction");
  if (params.WithClean) {
    for (const char* command : {"DROP SCHEMA public CASCADE;", "CREATE SCHEMA public;",
                                "GRANT USAGE ON SCHEMA public TO PUBLIC;", "GRANT ALL ON SCHEMA public TO postgres;"}) {
      call.args.push_back("-c");
      call.args.push_back(command);
    }
  }
  if (params.WithRoles) {
    call.args.push_back("-f");
    call.args.push_back(params.RolesFileName);
  }
  if (!params.ExtListFileName.empty()) {
    std::ifstream list(params.ExtListFileName, std::ios::binary);
    if (!list) return Failed("cannot read " + params.ExtListFileName);
    for (std::string line; std::getline(list, line);) {
      const std::string name = Trimmed(line);
      if (name.empty()) continue;
      call.args.push_back("-c");
      call.args.push_back("CREATE EXTENSION IF NOT EXISTS " + QuoteIdent(name) + ";");
    }
  }
  call.args.push_back("-f");
  call.args.push_back("-");
  call.args.push_back("-L");
  call.args.push_back(logBase + ".log");
  call.stdinScript = params.PGDumpFileName;
  call.stdinWholeDump = params.WholeDump;
  call.stop = params.Stop;

  RunFolder folder;
  const std::string passFile = WritePassFile(folder, login);
  lode::Wipe(login.password);
  if (passFile.empty()) return Failed("cannot write the pass file");
  const ToolOutcome outcome = RunTool(call, passFile, logBase + ".log");
  TConResult r;
  r.DoneSuccess = outcome.ok;
  if (outcome.stopped) {
    // Killed before its input ended, psql never reached the end where it would commit.
    r.EMessage = outcome.inputEnded ? "psql остановлен, когда уже получил весь файл: база данных восстановлена "
                                      "из него целиком или не изменена."
                                    : "psql остановлен до конца файла, база данных не изменена.";
  } else if (!outcome.inputFault.empty()) {
    r.EMessage = DumpRefused(params.PGDumpFileName, outcome.inputFault);
  } else if (!outcome.ok) {
    r.EMessage = DescribeFailure("psql", outcome);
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
  call.args = {"-U",
               login.user,
               "-w",
               "--host=" + login.host,
               "--port=" + std::to_string(login.port),
               "-d",
               DbnameArgument(entry.dbname),
               "--lock-wait-timeout=60",
               "--format=p",
               "--schema",
               "public",
               "--file",
               DumpFileName};
  RunFolder folder;
  const std::string passFile = WritePassFile(folder, login);
  lode::Wipe(login.password);
  if (passFile.empty()) return Failed("cannot write the pass file");
  // The dump holds the data: readable by its owner only, from its first byte (mkstemp makes
  // it 0600; pg_dump truncates the file it finds and keeps its mode). It is written beside the
  // target and takes the target's name only when whole.
  const fs::path target(DumpFileName);
  std::string partial = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(partial.data(), O_CLOEXEC);
  if (fd < 0) return Failed("cannot write " + DumpFileName + ": " + std::strerror(errno));
  ::close(fd);
  call.args.back() = partial;
  call.stop = stop;
  const ToolOutcome outcome = RunTool(call, passFile, "");
  TConResult r;
  // A stop that comes before the rename leaves the target as it was, whole dump or not.
  if (Stopped(stop)) {
    ::unlink(partial.c_str());
    r.EMessage = "pg_dump stopped";
  } else if (!outcome.ok) {
    ::unlink(partial.c_str());
    r.EMessage = DescribeFailure("pg_dump", outcome);
  } else if (::rename(partial.c_str(), DumpFileName.c_str()) != 0) {
    r.EMessage = "cannot write " + DumpFileName + ": " + std::strerror(errno);
    ::unlink(partial.c_str());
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
