/*
 * Runs an optional schema script and the migration steps in one psql session, driven by a
 * generated script, and reports progress through marker lines. Driver builds the script text: each
 * Mark becomes a \warn line carrying a per-run token, and each Include a \i followed by a session
 * reset. RunSchemaScripts lays the script out in a fixed order: schema script and base row, one
 * version read, then each step gated, run and checked. It writes the script to a private folder
 * and runs psql on it. Marker lines arriving on stderr are parsed by ParseMark, kept as the
 * outcome's last mark and passed to onMark while psql runs.
 */
#include "vkadmin/schema_run.h"

#include <iterator>
#include <sstream>

#include <lode/dynlib.h>
#include <lode/sealing.h>

#include "vkadmin/data_module.h"

namespace vkadmin {

namespace {

// Each name's index must equal its SchemaPoint value. NameOf indexes by the enum, and ParseMark
// casts the found index back.
constexpr const char* kPointNames[] = {"schema", "base", "based", "start", "step", "ran", "checked"};

const char* NameOf(SchemaPoint point) { return kPointNames[static_cast<int>(point)]; }

// Ends what a script may have left in the session, as the end of its own connection would:
// an open transaction is rolled back (without the warning when there is none), settings,
// role, temporary objects and locks go, and psql's variables are ours again.
constexpr const char* kSessionReset =
    "SET client_min_messages = error;\n"
    "ROLLBACK;\n"
    "DISCARD ALL;\n"
    "\\set ON_ERROR_STOP on\n"
    "\\set AUTOCOMMIT on\n";

// Highest vers in versioninfo, or -1 when the table has no rows, so an empty table reads below any
// base.
constexpr const char* kVersion = "coalesce(max(vers), -1)";

class Driver {
 public:
  explicit Driver(std::string token) : token_(std::move(token)) {}

  // For example, Mark(kStepChecked, 51, ":vkadmin_v") emits "\warn TOKEN checked 51 :vkadmin_v".
  // psql substitutes the variable, so stderr shows something like "TOKEN checked 51 51".
  void Mark(SchemaPoint point, int32_t step, const std::string& value) {
    text_ += "\\warn " + token_ + " " + NameOf(point) + " " + std::to_string(step) + " " + value + "\n";
  }
  // An empty MetaArgument means the path cannot be written as a psql argument. The caller then
  // gives up before psql is run.
  bool Include(const std::string& path) {
    const std::string argument = MetaArgument(path);
    if (argument.empty()) return false;
    text_ += "\\i " + argument + "\n" + kSessionReset;
    return true;
  }
  void Line(const std::string& line) { text_ += line + "\n"; }
  const std::string& Text() const { return text_; }

 private:
  std::string token_;
  // The text starts with ON_ERROR_STOP, so the first failing statement ends psql. The last mark
  // printed then shows how far it got.
  std::string text_ = "\\set ON_ERROR_STOP on\n";
};

// Wants the token, one space, then name, step and value. A value left unsubstituted, such as
// ":vkadmin_v", fails the integer read and gives nullopt, as do other stderr lines and unknown
// names.
std::optional<SchemaRunMark> ParseMark(std::string_view line, const std::string& token) {
  if (line.size() <= token.size() || line.substr(0, token.size()) != token || line[token.size()] != ' ')
    return std::nullopt;
  std::istringstream in{std::string(line.substr(token.size() + 1))};
  std::string name;
  SchemaRunMark mark;
  if (!(in >> name >> mark.step >> mark.value)) return std::nullopt;
  for (int i = 0; i < static_cast<int>(std::size(kPointNames)); ++i)
    if (name == kPointNames[i]) {
      mark.point = static_cast<SchemaPoint>(i);
      return mark;
    }
  return std::nullopt;
}

}  // namespace

SchemaRunOutcome RunSchemaScripts(const TConnectParams& entry, const SchemaRunPlan& plan,
                                  const std::function<void(const SchemaRunMark&)>& onMark) {
  SchemaRunOutcome outcome;
  const std::string token = NewMarkToken();
  Driver driver(token);
  const std::string base = std::to_string(plan.baseVersion);
  if (!plan.schemaScript.empty()) {
    // The comma expression sets outcome.error and returns outcome, without running psql. The other
    // early returns below work the same way.
    if (!driver.Include(plan.schemaScript)) return outcome.error = "cannot name " + plan.schemaScript, outcome;
    // After the schema script, the version is read together with a flag for being below the base.
    // The base row is inserted only then, between the base and based marks.
    driver.Line(std::string("SELECT ") + kVersion + " AS vkadmin_v, " + kVersion + " < " + base +
                " AS vkadmin_base FROM public.versioninfo \\gset");
    driver.Mark(SchemaPoint::kSchemaRan, 0, ":vkadmin_v");
    driver.Line("\\if :vkadmin_base");
    driver.Mark(SchemaPoint::kBaseVersion, 0, "0");
    driver.Line("INSERT INTO public.versioninfo (vers, db_update) VALUES (" + base +
                ", NOW()::TIMESTAMP WITHOUT TIME ZONE);");
    driver.Mark(SchemaPoint::kBaseWritten, 0, "0");
    driver.Line("\\endif");
  }
  if (plan.startVersion || !plan.steps.empty()) {
    // One read decides every step: each later one is reached only through the check of the
    // step before it.
    std::string read = std::string("SELECT ") + kVersion + " AS vkadmin_v";
    // For example, with baseVersion 49 and steps 50 and 51, a read of 50 gives vkadmin_go_50 false
    // (50 is not between 49 and 49) and vkadmin_go_51 true.
    for (const auto& [n, script] : plan.steps)
      read += ", " + std::string(kVersion) + " BETWEEN " + base + " AND " + std::to_string(n - 1) + " AS vkadmin_go_" +
              std::to_string(n);
    driver.Line(read + " FROM public.versioninfo \\gset");
    driver.Mark(SchemaPoint::kStartVersion, 0, ":vkadmin_v");
  }
  for (const auto& [n, script] : plan.steps) {
    const std::string step = std::to_string(n);
    driver.Line("\\if :vkadmin_go_" + step);
    driver.Mark(SchemaPoint::kStepStarted, n, "0");
    if (!driver.Include(script)) return outcome.error = "cannot name " + script, outcome;
    driver.Mark(SchemaPoint::kStepRan, n, "0");
    driver.Line(std::string("SELECT ") + kVersion + " AS vkadmin_v, " + kVersion + " = " + step +
                " AS vkadmin_ok FROM public.versioninfo \\gset");
    driver.Mark(SchemaPoint::kStepChecked, n, ":vkadmin_v");
    // A version other than the step's number quits psql here. The checked mark printed just before
    // is the last one, and no later step runs.
    driver.Line("\\if :vkadmin_ok\n\\else\n\\quit\n\\endif");
    driver.Line("\\endif");
  }

  ToolLogin login;
  // ToolLoginOf writes its own reason into outcome.error.
  if (!ToolLoginOf(entry, login, outcome.error)) return outcome;
  ToolCall call;
  call.tool = FindTool("psql", lode::ExecutableDir(), "PsqlPath");
  if (call.tool.empty()) return outcome.error = "psql not found", outcome;
  RunFolder folder;
  if (!folder.ok()) return outcome.error = "cannot make a private folder", outcome;
  // The password is handed to ToolPassword and then wiped from login, so only that copy remains
  // for psql.
  const ToolPassword password(login);
  lode::Wipe(login.password);
  if (!password.ok()) return outcome.error = "cannot hand the password to psql", outcome;
  const std::string driverPath = folder.path() + "/schema_run.sql";
  if (!lode::WriteTransientFile(driverPath, driver.Text().data(), driver.Text().size()))
    return outcome.error = "cannot write " + driverPath, outcome;
  call.args = PsqlArguments(login, entry.dbname);
  call.args.insert(call.args.end(), {"-f", driverPath});
  // Runs for each stderr line while psql runs. It returns true only for this run's marker lines,
  // recording each as the latest mark.
  call.onErrorLine = [&](std::string_view line) {
    const auto mark = ParseMark(line, token);
    if (!mark) return false;
    outcome.last = mark;
    if (onMark) onMark(*mark);
    return true;
  };
  // psql's result is kept in outcome.tool for Finish, which reads its ok flag and status.
  outcome.tool = RunTool(call, &password, "");
  return outcome;
}

}  // namespace vkadmin
