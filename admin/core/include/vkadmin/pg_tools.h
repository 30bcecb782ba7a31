// Running PostgreSQL's client programs (psql, pg_dump): one process per call, started
// without a shell from an argument vector, the login's password in a private pass file,
// every exit status checked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// A private folder for one run (mkdtemp, 0700), removed with its content when the object
// ends, whatever ended the run.
class RunFolder {
 public:
  RunFolder();
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }  // without a trailing "/"

 private:
  std::string path_;
};

// The login the tools connect with. The password reaches them only through the pass file.
struct ToolLogin {
  std::string host;  // one TCP host (checked by the caller), an IPv6 address without brackets
  int port = 0;
  std::string user;
  std::string password;
};

// Writes "<folder>/pgpass" (0600): "host:port:*:user:password" with ":" and "\" escaped.
// Empty when it cannot be written.
std::string WritePassFile(const RunFolder& folder, const ToolLogin& login);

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

// Whether a plain dump's text is whole as pg_dump ends one: its closing comment
// "-- PostgreSQL database dump complete" comes last (after it only blank lines, comment lines
// and psql's "\unrestrict" line), and every COPY data block is ended by its "\." line. Fed
// the text in buffers of any cut; it keeps only the last bytes and the line it is in.
class PlainDumpEnd {
 public:
  void Feed(std::string_view in);
  // Empty when whole; otherwise why not, as the restore's message says it.
  std::string Fault() const;

 private:
  void Line(std::string_view head, std::string_view last, size_t length);

  std::string tail_ = "\n";  // the last bytes fed; the start counts as a line's start
  // The line begun in an earlier buffer: its first and last bytes (as many as tell a COPY
  // line, its "FROM stdin;" or "\.") and its length so far.
  std::string head_, last_;
  size_t length_ = 0;
  bool inCopy_ = false;
};

// PlainDumpEnd's verdict on a file's end (its last bytes only): the closing comment, not the
// data blocks, which only a whole read tells. Empty when whole.
std::string PlainDumpTailFault(const std::string& path);

struct ToolCall {
  std::string tool;  // full path
  std::vector<std::string> args;  // without the program name
  // A script streamed to standard input through a fixed buffer, "CREATE SCHEMA public;"
  // lines becoming "CREATE SCHEMA IF NOT EXISTS public;"; empty: no input.
  std::string stdinScript;
  // The script is a plain dump that must be whole (PlainDumpEnd over what was sent). When it
  // is not, or when reading the script fails (whatever the script), the tool is killed before
  // its input ends: psql never meets the end of its input, where --single-transaction commits.
  bool stdinWholeDump = false;
  // Called with each line of standard error (without its end) as it comes. A line it answers
  // true for is the caller's own mark: it stays out of the log and of errorTail, which then
  // holds only what came after the last mark.
  std::function<bool(std::string_view)> onErrorLine;
  // The work's stop (none: never stopped): Stop kills the tool, which then never sees the end
  // of its input unless it was given all of it before.
  TRunStop* stop = nullptr;
};

struct ToolOutcome {
  bool ok = false;  // started and exited with status 0
  int status = -1;  // the exit status; 128 + signal when killed; -1 when not started
  std::string errorTail;  // the last lines of standard error, or why it did not start
  // Set when the script's input was cut off and the tool killed: why (PlainDumpEnd::Fault, or
  // the read error).
  std::string inputFault;
  // Killed by the call's stop.
  bool stopped = false;
  // The script was given whole and its input ended: psql may have reached its end, where
  // --single-transaction commits.
  bool inputEnded = false;
};

// Runs one call and waits for it. Its environment is the caller's without any PG*
// variable, plus PGPASSFILE=passFile, PGCLIENTENCODING=UTF8 and PGAPPNAME=VKAdmin.
// Standard output and error are appended to logPath (0600) unless it is empty.
ToolOutcome RunTool(const ToolCall& call, const std::string& passFile, const std::string& logPath);

// The line a tool's failure becomes: what, the status, the last lines of standard error.
std::string DescribeFailure(const std::string& what, const ToolOutcome& outcome);

}  // namespace vkadmin
