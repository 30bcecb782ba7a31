#include "vkadmin/repair.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "lode/db/pg_connection.h"
#include "vkadmin/text_resources.h"

namespace vkadmin {

namespace {

// The engine's data tables and their sequences, matched case-insensitively by ~*.
constexpr const char* kGeoRegex = "geo\\_\\d{2}\\_\\d{5}";

void Log(const TEventWriteLogMsg& log, const std::string& line) {
  if (log) log(line);
}

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string Resource(const std::string& name) {
  std::string text;
  if (!LoadResText(name, text)) throw std::runtime_error("no text resource " + name);
  return text;
}

// The role name is a constant of ours, but it is spliced into SQL text: only a plain name.
std::string OwnerRoleScript() {
  const std::string role = kDbOwnerRole;
  const bool plain = !role.empty() && std::isdigit(static_cast<unsigned char>(role[0])) == 0 &&
                     std::all_of(role.begin(), role.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
  if (!plain) throw std::runtime_error("invalid role name " + role);
  std::string script = Resource("CREATE_ROLE");
  const std::string placeholder = "#db_owner_role#";
  for (size_t at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder, at + role.size()))
    script.replace(at, placeholder.size(), role);
  return script;
}

struct OwnerQuery {
  const char* step;
  const char* function;
  bool flag1;
  bool flag2;
  bool geoRegex;
  const char* role;  // the filter role and the new owner
  const char* title;
};

constexpr OwnerQuery kOwnerQueries[] = {
    {"[3]", "vk_adm_fix_owners", false, false, true, "pg_database_owner", "Таблицы и Представления (кроме geo-таблиц)"},
    {"[4]", "vk_adm_fix_owners", true, false, true, "role_verkant", "Таблицы и Представления (geo-таблицы)"},
    {"[5]", "vk_adm_fix_fp_owners", false, false, false, "pg_database_owner", "Процедуры и функции"},
    {"[6]", "vk_adm_fix_t_owners", false, false, false, "pg_database_owner", "Типы данных"},
    {"[6.1]", "vk_adm_fix_seq_owners", false, true, true, "role_verkant", "Последовательности geo-таблиц"},
    {"[6.2]", "vk_adm_fix_seq_owners", false, false, true, "pg_database_owner",
     "Последовательности (кроме geo-таблиц)"},
    {"[7]", "vk_adm_fix_grants", false, false, false, "role_verkant", "Права на объекты (таблицы, представлени)"},
};

// The last statement of default_order_indexes.sql.
constexpr const char* kOrderIndexCall = "CALL pg_temp.give_default_order_indexes();";
// Why a table another session held keeps no index this time.
constexpr const char* kOrderIndexBusy = "таблица занята другим сеансом, индекс будет создан при следующем запуске";

}  // namespace

const std::vector<std::pair<std::string, int>>& RepairProcedures() {
  static const std::vector<std::pair<std::string, int>> procedures = {
      {"Последовательности", kFixSequences}, {"Владельца базы данных и объектов (экспериментальное)", kFixOwners}};
  return procedures;
}

TConResult RunScriptOnConnection(const std::shared_ptr<lode::db::PgConnection>& connection, const std::string& script,
                                 const TENQueryInProgress& progress) {
  TConResult r;
  if (!connection || !connection->Connected() || IsBlank(script)) return r;
  if (progress) progress(true);
  try {
    lode::db::Query q(connection);
    q.SetSQL(script);
    q.Execute();
    connection->Commit();
    r.DoneSuccess = true;
  } catch (const std::exception& e) {
    r.EMessage = e.what();
    connection->Close();
  }
  if (progress) progress(false);
  return r;
}

bool RunResourceScript(const TConnectParams& entry, const std::string& resName, const TEventWriteLogMsg& log) {
  std::string script;
  if (!LoadResText(resName, script)) {
    Log(log, ">Возникла ошибка: [" + resName + "] no such text resource");
    return false;
  }
  std::shared_ptr<lode::db::PgConnection> connection;
  const TConResult connected = OpenPGConnection(entry, connection);
  if (!connected.DoneSuccess) {
    Log(log, connected.EMessage);
    return false;
  }
  const TConResult r = RunScriptOnConnection(connection, script);
  if (!r.DoneSuccess) Log(log, ">Возникла ошибка: [" + resName + "] " + r.EMessage);
  return r.DoneSuccess;
}

bool PrepareRepair(const TConnectParams& entry, const TEventWriteLogMsg& log) {
  return RunResourceScript(entry, "FIX_SCRIPT_AFTER", log) && RunResourceScript(entry, "FIX_SCRIPT_BEFORE", log);
}

void FinishRepair(const TConnectParams& entry, const TEventWriteLogMsg& log) {
  Log(log, "Чистка служебных процедур");
  RunResourceScript(entry, "FIX_SCRIPT_AFTER", log);
  Log(log, "Выполнено");
}

void FixSequences(const TConnectParams& entry, const TEventWriteLogMsg& log, bool ShowOnly) {
  Log(log, "Последовательности:");
  std::string step = "[0]";
  std::shared_ptr<lode::db::PgConnection> connection;
  const TConResult connected = OpenPGConnection(entry, connection);
  if (!connected.DoneSuccess) {
    Log(log, connected.EMessage);
    return;
  }
  try {
    step = "[1]";
    lode::db::Query q(connection);
    q.SetSQL(Resource("FIX_DB_SEQUENCES"));
    q.SetBool("show_only", ShowOnly);
    step = "[2]";
    q.Open();
    int count = 0;
    for (lode::db::Dataset& d = q.Data(); !d.Eof(); d.Next(), ++count) {
      const std::string table = d.FieldByName("table_name").AsString();
      const std::string value = d.FieldByName("newsetvaluedone").AsString();
      Log(log, ShowOnly ? "Таблица: " + table + "; последовательность отстаёт, будет установлено: " + value
                        : "Таблица: " + table + "; установленное значение последовательности: " + value);
    }
    connection->Commit();
    Log(log, (ShowOnly ? "Найдено: " : "Исправлено: ") + std::to_string(count));
  } catch (const std::exception& e) {
    Log(log, ">Возникла ошибка: " + step + " " + e.what());
  }
}

void FixOwners(const TConnectParams& entry, const TEventWriteLogMsg& log, bool ShowOnly) {
  const std::string mode = ShowOnly ? "(на текущий момент) " : "(после исправления) ";
  Log(log, "Владельца базы данных и объектов (экспериментальное):");
  std::string step = "[0]";
  std::shared_ptr<lode::db::PgConnection> connection;
  const TConResult connected = OpenPGConnection(entry, connection);
  if (!connected.DoneSuccess) {
    Log(log, ">Возникла ошибка: " + connected.EMessage);
    return;
  }
  try {
    step = "[0.1]";
    lode::db::Query q(connection);
    // Each step commits: a failure later leaves the earlier steps' changes in place.
    const auto execute = [&](const std::string& sql) {
      q.SetSQL(sql);
      q.Execute();
      connection->Commit();
    };
    const std::string role = QuoteIdent(kDbOwnerRole);
    if (!ShowOnly) {
      step = "[0.2]";
      const std::string createRole = OwnerRoleScript();
      step = "[1]";
      execute(createRole);
      step = "[2.1]";
      execute("GRANT " + role + " TO " + QuoteIdent(entry.username) + " WITH ADMIN OPTION;");
      if (entry.username != "postgres") {
        step = "[2.1.1]";
        execute("GRANT " + role + " TO postgres WITH ADMIN OPTION;");
      }
      step = "[2.2]";
      execute("ALTER DATABASE " + QuoteIdent(entry.dbname) + " OWNER TO " + role + ";");
    }
    for (const OwnerQuery& o : kOwnerQueries) {
      step = o.step;
      q.SetSQL(std::string("SELECT * FROM public.") + o.function +
               "(CAST(:flag1 AS boolean), CAST(:flag2 AS boolean), CAST(:regex AS text), CAST(:role AS text), "
               "CAST(:role AS text), CAST(:show_only AS boolean));");
      q.SetBool("flag1", o.flag1);
      q.SetBool("flag2", o.flag2);
      q.SetString("regex", o.geoRegex ? kGeoRegex : "");
      q.SetString("role", o.role);
      q.SetBool("show_only", ShowOnly);
      q.Open();
      lode::db::Dataset& d = q.Data();
      if (d.RecordCount() > 0) Log(log, std::string("Тип объектов: ") + o.title + " " + mode);
      for (; !d.Eof(); d.Next())
        Log(log, d.FieldByName("r_owner").AsString() + ": " + d.FieldByName("r_object_name").AsString());
      q.Close();
      connection->Commit();
    }
    if (!ShowOnly) {
      step = "[8]";
      execute(Resource("REVOKE_ALL_GRANTS_FROM_POSTGRES"));
    }
    Log(log, "Выполнено");
  } catch (const std::exception& e) {
    Log(log, ">Возникла ошибка на шаге " + step + ": " + e.what());
  }
}

OrderIndexReport GiveDefaultOrderIndexes(const TConnectParams& entry) {
  OrderIndexReport report;
  std::shared_ptr<lode::db::PgConnection> connection;
  const TConResult connected = OpenPGConnection(entry, connection);
  if (!connected.DoneSuccess) {
    report.error = connected.EMessage;
    return report;
  }
  try {
    // The script's procedure commits after each table, which it may only in a CALL outside
    // a transaction: the text before its CALL runs as one script, the CALL alone after it.
    const std::string script = Resource("default_order_indexes");
    const size_t call = script.rfind(kOrderIndexCall);
    if (call == std::string::npos) throw std::runtime_error(std::string("no ") + kOrderIndexCall + " in the script");
    const TConResult ran = RunScriptOnConnection(connection, script.substr(0, call));
    if (!ran.DoneSuccess) {
      report.error = ran.EMessage;
      return report;
    }
    lode::db::Query give(connection);
    give.SetSQL(kOrderIndexCall);
    give.ExecuteAutocommit();
  } catch (const std::exception& e) {
    report.error = e.what();
  }
  // The script leaves its report in a temporary table of this session, each table's line
  // committed with its index: read also after a failure part-way.
  try {
    if (!connection->Connected()) return report;
    lode::db::Query q(connection);
    q.SetSQL(
        "SELECT table_name, index_name, refusal, busy FROM pg_temp.default_order_indexes_made ORDER BY table_name");
    q.Open();
    for (lode::db::Dataset& d = q.Data(); !d.Eof(); d.Next())
      report.tables.push_back({d.FieldByName("table_name").AsString(), d.FieldByName("index_name").AsString(),
                               d.FieldByName("refusal").AsString(), d.FieldByName("busy").AsBoolean()});
    connection->Commit();
  } catch (const std::exception& e) {
    if (report.error.empty()) report.error = e.what();
  }
  return report;
}

size_t OrderIndexReport::Made() const {
  return std::count_if(tables.begin(), tables.end(), [](const OrderIndexOutcome& t) { return t.refusal.empty(); });
}

void LogOrderIndexReport(const OrderIndexReport& report, const TEventWriteLogMsg& log) {
  for (const OrderIndexOutcome& t : report.tables) {
    if (t.refusal.empty())
      Log(log, "Таблица: " + t.table + "; создан индекс " + t.index);
    else
      Log(log, "Таблица: " + t.table + "; индекс порядка строк не создан: " + (t.busy ? kOrderIndexBusy : t.refusal));
  }
  if (!report.error.empty()) Log(log, ">Возникла ошибка: [default_order_indexes] " + report.error);
}

void FixDefaultOrderIndexes(const TConnectParams& entry, const TEventWriteLogMsg& log) {
  Log(log, "Индексы порядка строк:");
  const OrderIndexReport report = GiveDefaultOrderIndexes(entry);
  LogOrderIndexReport(report, log);
  if (report.error.empty()) Log(log, "Создано: " + std::to_string(report.Made()));
}

void RunRepair(const TConnectParams& entry, int chosen, bool ShowOnly, const TEventWriteLogMsg& log) {
  if ((chosen & (kFixSequences | kFixOwners)) == 0) return;
  if (!PrepareRepair(entry, log)) return;
  if (chosen & kFixSequences) FixSequences(entry, log, ShowOnly);
  if (chosen & kFixOwners) FixOwners(entry, log, ShowOnly);
  // A table without the index of its default order sorts every page; the repair gives it
  // the index a new table gets. Show-only lists and changes nothing, so it skips this.
  if (!ShowOnly) FixDefaultOrderIndexes(entry, log);
  FinishRepair(entry, log);
}

}  // namespace vkadmin
