// Running PostgreSQL's client programs (psql, pg_dump): one process per call, started
// without a shell from an argument vector, the login's password in a pass file held in
// memory, every exit status checked. A tool ends with the program that started it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vkadmin/locked_entry.h"

namespace vkadmin {

class TRunStop;

// Where Debian keeps each PostgreSQL version's programs: <root>/<version>/bin.
inline constexpr const char* kPgVersionsRoot = "/usr/lib/postgresql";

// The tool in the newest version's folder under root that holds it ("15" after "9.6");
// empty when none does.
std::string VersionedTool(const std::string& root, const std::string& name);

// The tool's full path: the program folder, then the settings file's [Tools] value
// ("PsqlPath", "PgDumpPath"), then the newest versioned folder (the binary itself, not the
// wrapper on PATH that picks a version anew on every start), then PATH. Empty when none is
// executable. versionsRoot: where the versioned folders are looked for.
std::string FindTool(const std::string& name, const std::string& programFolder, const std::string& settingKey,
                     const std::string& versionsRoot = kPgVersionsRoot);

// A private folder for one run (mkdtemp "vkadmin-run-XXXXXX" in the temporary folder, 0700),
// removed with its content when the object ends. It is locked (flock) while the object lives,
// so that a folder whose program was killed is known as abandoned.
class RunFolder {
 public:
  RunFolder();
  bool ok() const { return entry_.ok(); }
  const std::string& path() const { return entry_.path(); }  // without a trailing "/"

 private:
  LockedEntry entry_;
};

// Removes this user's run folders in the temporary folder that no living run holds (their
// program was killed, or an earlier version left them); answers how many. Run at start.
int RemoveAbandonedRunFolders();

// The login the tools connect with. The password reaches them only through the pass file.
struct ToolLogin {
  std::string host;  // one TCP host (checked by the caller), an IPv6 address without brackets
  int port = 0;
  std::string user;
  std::string password;
};

// The login's pass file, "host:port:*:user:password" with ":" and "\" escaped, in memory
// (memfd, 0600): the tool inherits it and reads it as PGPASSFILE=/proc/self/fd/<n>. No copy
// of the password is ever on disk, and it goes with the run's processes however they end.
class ToolPassword {
 public:
  explicit ToolPassword(const ToolLogin& login);
  ~ToolPassword();
  ToolPassword(const ToolPassword&) = delete;
  ToolPassword& operator=(const ToolPassword&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The value of psql's and pg_dump's -d: a connection-string word, so that a database name
// holding "=" stays a name.
std::string DbnameArgument(const std::string& dbname);

// The stream of a main script with its "CREATE SCHEMA public;" lines (ended by "\n" or
// "\r\n", or the last line without an end) made "CREATE SCHEMA IF NOT EXISTS public;". It works
// on whole buffers, line by line; only the start of a line that may still be that line is
// held back across buffers (a few bytes), so the output is the same however the input is cut.
class SchemaLineRewriter {
 public:
  void Feed(std::string_view in, std::string& out);
  // The end of the input: what is held back.
  void Finish(std::string& out);

 private:
  std::string held_;  // the start of a line that may still be the schema line
  bool passing_ = false;  // within a line that cannot be it, up to its end
};

// A plain dump read as psql will run it, so that the restore takes it all or nothing. Fed the
// text in buffers of any cut, it hands on what psql is to get and keeps only the state of
// the statement it is in, a few bytes held back and the names of pg_dump's tables.
//
// It splits statements as psql does (quotes, dollar quotes, comments, parentheses, the
// bodies of SQL functions in BEGIN ... END; standard_conforming_strings as the dump's SET
// leaves it), and follows the data blocks (a "COPY ... FROM stdin" statement opens one, a
// line "\." ends it). It
// - leaves out the dump's own BEGIN, START TRANSACTION, COMMIT and END (pg_dump frames its
//   large objects' data in them): their statements run in the restore's one transaction;
// - refuses every other statement that would end that transaction or leave it (ROLLBACK,
//   ABORT, PREPARE TRANSACTION, COMMIT PREPARED, BEGIN or COMMIT with options) and every psql
//   command but pg_dump's "\restrict" and "\unrestrict" lines (\connect goes on outside it);
// - at the end, takes the dump as whole only when pg_dump's closing comment comes last, no
//   statement, data block or BEGIN of its own is left open, and, when the dump carries data,
//   every table pg_dump created (a partitioned one aside) has its data ("Type: TABLE DATA",
//   written for empty tables too), every sequence its value and large objects their data.
class PlainDumpReader {
 public:
  // Each piece psql is to get, in order; data marks the rows of a data block.
  using Pass = std::function<void(std::string_view piece, bool data)>;

  PlainDumpReader();
  ~PlainDumpReader();
  PlainDumpReader(const PlainDumpReader&) = delete;
  PlainDumpReader& operator=(const PlainDumpReader&) = delete;

  // False when the dump is refused (Fault says why): nothing handed on from this buffer
  // may reach psql, which must not meet the end of its input either.
  bool Feed(std::string_view in, const Pass& pass);
  // The end of the file. False when the dump is not whole or refused.
  bool Finish(const Pass& pass);
  // Empty, or why the dump is refused as the restore's message says it ("неполный: ...",
  // "не принят: ...").
  const std::string& Fault() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The verdict on a file's end (its last bytes only): pg_dump's closing comment last, as
// PlainDumpReader takes it; the rest only the whole read tells. Empty when whole.
std::string PlainDumpTailFault(const std::string& path);

// A file name as one quoted psql meta-command argument (\i '<path>'); empty for a name psql
// could not take (a control character would end the command's line).
std::string MetaArgument(const std::string& path);

// A random word for a caller's mark lines on a tool's standard error (ToolCall::onErrorLine),
// which no script's own output can start with.
std::string NewMarkToken();

struct ToolCall {
  std::string tool;  // full path
  std::vector<std::string> args;  // without the program name
  // A script streamed to standard input through a fixed buffer, "CREATE SCHEMA public;"
  // lines becoming "CREATE SCHEMA IF NOT EXISTS public;"; empty: no input.
  std::string stdinScript;
  // Given as they are before the script, and after it only once the script went whole (and,
  // for a dump, was taken as whole): psql's BEGIN and COMMIT around a restore, so that an input
  // that ends any other way (the program gone, the feed cut off) never commits.
  std::string scriptPrologue, scriptEpilogue;
  // The script is a plain dump, fed through PlainDumpReader. When it refuses the dump, or when
  // reading the script fails (whatever the script), the tool is killed before its input ends.
  bool stdinWholeDump = false;
  // Called with each line of standard error (without its end) as it comes. A line it answers
  // true for is the caller's own mark: it stays out of the log and of errorTail and errorLine,
  // which then hold only what came after the last mark.
  std::function<bool(std::string_view)> onErrorLine;
  // The work's stop (none: never stopped): Stop kills the tool, which then never sees the end
  // of its input unless it was given all of it before.
  TRunStop* stop = nullptr;
};

struct ToolOutcome {
  // Started and exited with status 0, and, with a script, given all of its input.
  bool ok = false;
  int status = -1;  // the exit status; 128 + signal when killed; -1 when not started
  int endSignal = 0;  // the signal that ended the tool; 0 when it exited or did not start
  std::string errorTail;  // the last lines of standard error, or why it did not start
  // The last line of standard error that reports an error (the server's ERROR, FATAL or
  // PANIC, the tool's own "error:"), with the lines after it (DETAIL, CONTEXT...), at most a
  // tail's worth; empty when none did.
  std::string errorLine;
  // Set when the script's input was cut off and the tool killed: why (PlainDumpReader::Fault,
  // or "неполный: его не удалось дочитать: ..." for a read error).
  std::string inputFault;
  // Killed by the call's stop.
  bool stopped = false;
  // The script and its epilogue were given whole and the input ended.
  bool inputEnded = false;
};

// Runs one call and waits for it. Its environment is the caller's without any PG*
// variable, plus PGPASSFILE (password's pass file; none: empty), PGCLIENTENCODING=UTF8 and
// PGAPPNAME=VKAdmin. The tool is killed when the program ends, however it ends (it asks for
// that before it starts). Standard output and error are appended to logPath (0600) unless it
// is empty.
ToolOutcome RunTool(const ToolCall& call, const ToolPassword* password, const std::string& logPath);

// The line a tool's failure becomes: what, the status, its error line with the lines after it
// (a failing script's notices before it left out), else the last lines of standard error. A
// tool ended by a signal is said so, without what it wrote: the signal ended it, not that.
std::string DescribeFailure(const std::string& what, const ToolOutcome& outcome);

}  // namespace vkadmin
