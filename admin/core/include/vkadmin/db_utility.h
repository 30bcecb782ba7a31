// Dumps, restores and the example database through PostgreSQL's psql and pg_dump.
#pragma once

#include <string>

#include "vkadmin/connect_types.h"

namespace vkadmin {

class TRunStop;

// One psql run of a restore or of the example import.
struct TRestoreParams {
  std::string RestoreUtilityFileName;  // psql
  std::string PGDumpFileName;  // the main script
  std::string ExtListFileName;  // one extension name a line
  bool WithClean = false;  // recreate schema public first
  bool WithRoles = false;  // run the roles script first
  std::string RolesFileName;
  // The main script is a plain dump that must be whole: refused before psql starts when its
  // end is not pg_dump's, and psql killed before its input ends when the whole read finds it
  // cut or refuses it (PlainDumpReader); the database is left as it was.
  bool WholeDump = false;
  // Kills psql (RunTool); killed before its input ends, it rolls everything back.
  TRunStop* Stop = nullptr;
};

class TVKPGUtilsExecute {
 public:
  // The example data of the archive into the entry's (new, empty) database.
  static TConResult CreateExampleDB(const TConnectParams& AConParams, const std::string& ResFileName,
                                    const std::string& RestoreAppFolder);
  // A plain SQL dump of schema public (file 0600), written beside the file under a temporary
  // name and put in its place only when pg_dump succeeded: a failed or stopped dump leaves no
  // file and an earlier file of that name as it was, and one whose program was killed leaves
  // its temporary file to the next dump into that folder, which removes it. stop kills pg_dump.
  static TConResult CreateDBDump(const TConnectParams& AConParams, const std::string& RestoreAppFolder,
                                 const std::string& DumpFileName, TRunStop* stop = nullptr);
  // The entry's database from a dump, all or nothing. stop kills psql.
  static TConResult RestoreDBFromDump(const TConnectParams& AConParams, const std::string& ResFileName,
                                      const std::string& RestoreAppFolder, const std::string& DumpFileName,
                                      TRunStop* stop = nullptr);
  static TConResult CheckServerConnection(const TConnectParams& AConParams);

  // The restore's psql run, one transaction that commits only after the whole script (a dump
  // taken as whole); its log is logBase + ".log".
  static TConResult RunRestoreBatch(const TConnectParams& AConParams, const TRestoreParams& params,
                                    const std::string& logBase);
  static TConResult RunDumpBatch(const TConnectParams& AConParams, const std::string& tool,
                                 const std::string& DumpFileName, TRunStop* stop = nullptr);

  // "ExampleDBCreate_<server>_<port>_<db>_<yyyymmddhhnnss>" in folder.
  static std::string LogBase(const std::string& folder, const TConnectParams& AConParams);
};

// The dump dialog's two runs: the final text in AMsg (also given to mainLog), 0 on success.
// stop ends a run under way: its tool is killed, and AMsg says it was stopped and what it left.
int RunCreateDump(const TConnectParams& entry, const std::string& path, const std::string& programFolder,
                  const TEventWriteLogMsg& mainLog, std::string& AMsg, TRunStop* stop = nullptr);
int RunRestoreDump(const TConnectParams& entry, const std::string& path, const std::string& archive,
                   const std::string& programFolder, const TEventWriteLogMsg& mainLog, std::string& AMsg,
                   TRunStop* stop = nullptr);

}  // namespace vkadmin
