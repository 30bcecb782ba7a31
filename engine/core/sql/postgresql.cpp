#include "core/sql/postgresql.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "lode/db/pg_connection.h"
#include "core/sql/identifier.h"
#include "core/sql/object_name.h"
#include "core/sql/pg_text.h"
#include "lode/ascii.h"

namespace lode::engine {

namespace {

// A step that waits for a table's lock waits in slices of this length: while it waits,
// every later statement on the table (a reader's too) queues behind it, so none of them
// waits longer than a slice before the step steps out of the queue and lets them by.
constexpr int32_t kLockSliceMilliseconds = 200;
// The SQLSTATE of a lock not had within lock_timeout.
constexpr char kLockNotAvailable[] = "55P03";

// Application name the server shows in pg_stat_activity for engine sessions.
constexpr const char* kApplicationName = "lodebase";

// A client's text as a message may carry it: control characters become "?".
std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// The driver's reason on one line: its message may hold several (one per address tried),
// as many as the addresses a name resolves to, so it is cut to a bound the log can carry.
constexpr size_t kDriverReasonBytes = 2048;
std::string DriverReason(std::string_view what) {
  const bool cut = what.size() > kDriverReasonBytes;
  if (cut) {
    size_t end = kDriverReasonBytes;  // never inside a UTF-8 character
    while (end > 0 && (static_cast<unsigned char>(what[end]) & 0xC0) == 0x80) --end;
    what = what.substr(0, end);
  }
  std::string reason;
  for (const char c : what) {
    if (c == '\n')
      reason += "; ";
    else
      reason += c;
  }
  reason = Printable(std::move(reason));
  if (cut) reason += " ... (cut at " + std::to_string(kDriverReasonBytes) + " bytes)";
  return reason;
}

}  // namespace

TPostgreSQL::~TPostgreSQL() {
  try {
    Close();
  } catch (...) {
    // Nothing may escape a release.
  }
}

std::span<const InterfaceEntry> TPostgreSQL::InterfaceTable() const {
  static constexpr auto kTable = detail::BuildInterfaceTable<TPostgreSQL, IQueryBuilder>();
  return kTable;
}

TConnectorBASE* TPostgreSQL::NewClone() { return new TPostgreSQL(SharedConnection()); }

// --- connecting ---------------------------------------------------------------------------

HRESULT TPostgreSQL::ConnectDB(std::u16string_view userName, std::u16string_view password, std::u16string_view server,
                               std::u16string_view database, std::u16string& msg) {
  msg.clear();
  std::string stage = "in";
  const std::string db = Utf8(database), user = Utf8(userName);
  const auto split = sql::pg::SplitServer(Utf8(server));
  if (!split) {
    // A socket folder, a host list or connection words would reach libpq as they are: the
    // local socket may trust whoever comes. Refused before any connection is tried.
    const std::string text = Format("%s TPostgreSQL.ConnectDB. Unable to connect to database %s %s %s, stage: %s",
                                    {"[ConnectDB.Except]", Printable(Utf8(server)), db, user, "check server"});
    msg = Utf16(text);
    LogExcept(text);
    lastError_ = msg;
    return E_EXCEPT;
  }
  const sql::pg::HostPort& hp = *split;
  try {
    LogInfo("TPostgreSQL.ConnectDB: " + Format("%s:%d %s %s", {hp.host, hp.port, db, user}));
    stage = "set connection params";
    // Sessions always speak UTF-8: the engine reads every text as UTF-8.
    lode::db::PgConnectParams params{.host = hp.host,
                                     .port = hp.port,
                                     .dbname = db,
                                     .user = user,
                                     .password = Utf8(password),
                                     .connectTimeoutSeconds = kPgConnectTimeoutSeconds,
                                     .applicationName = kApplicationName,
                                     .hostaddrs = hp.addresses};
    Attach(std::make_shared<lode::db::PgConnection>(std::move(params)));
    stage = "try connect";
    Conn().Open();
    return S_OK;
  } catch (const std::exception& e) {
    // The driver's text goes to the log alone: the host shows this message to the client.
    const auto* refusal = dynamic_cast<const lode::db::Error*>(&e);
    if (refusal && lode::db::ServerCannotTakeConnectionNow(refusal->sqlState)) {
      // Not a refusal of the login: the server had no connection or resources free, or was
      // starting or stopping, or took the connection and did not log it in within the bound, or
      // this process had none free to connect. The host may try again later.
      std::string text;
      if (refusal->notAnswered)
        text = Format(
            "%s TPostgreSQL.ConnectDB. The database server %s:%d did not answer the login within %d s for %s %s: it "
            "took the connection but did not log it in (busy, or waiting on a lock). E_BUSY",
            {"[ConnectDB.Except]", hp.host, hp.port, kPgConnectTimeoutSeconds, db, user});
      else if (refusal->ownResources)
        text = Format(
            "%s TPostgreSQL.ConnectDB. This process cannot take the connection now (SQLSTATE %s): it has no "
            "descriptor, memory, thread or local port free to connect to the database server %s:%d for %s %s. E_BUSY",
            {"[ConnectDB.Except]", refusal->sqlState, hp.host, hp.port, db, user});
      else
        text = Format(
            "%s TPostgreSQL.ConnectDB. The database server %s:%d cannot take the connection now (SQLSTATE %s) for "
            "%s %s. E_BUSY",
            {"[ConnectDB.Except]", hp.host, hp.port, refusal->sqlState, db, user});
      msg = Utf16(text);
      LogError(text + ": " + DriverReason(e.what()));
      lastError_ = msg;
      return E_BUSY;
    }
    const std::string text = Format("%s TPostgreSQL.ConnectDB. Unable to connect to database %s:%d %s %s, stage: %s",
                                    {"[ConnectDB.Except]", hp.host, hp.port, db, user, stage});
    msg = Utf16(text);
    LogExcept(text + ": " + DriverReason(e.what()));
    lastError_ = msg;
    return E_EXCEPT;
  }
}

void TPostgreSQL::Close() {
  CloseQuery();
  if (OwnsConnection()) Conn().Close();
}

// --- statement texts ----------------------------------------------------------------------

std::string TPostgreSQL::SelectText() { return sql::pg::SelectSql(state_); }
std::string TPostgreSQL::InsertText() { return sql::pg::InsertSql(state_, overridingSystemValue_); }
std::string TPostgreSQL::LimitText() { return sql::pg::LimitSql(state_.offset, state_.limit); }

std::string TPostgreSQL::WhereGuidText(std::string_view name, const GUID& value) {
  return sql::WhereGuid(name, GuidToClearString(value), true);
}

void TPostgreSQL::BindGuid(std::string_view name, const GUID& value) {
  Q().SetGuid(name, value, true);
  LogDebug(Format("TPostgreSQL.ParamByName. Param: %s = %s", {name, GuidToClearString(value)}));
}

// --- DDL ------------------------------------------------------------------------------------

HRESULT TPostgreSQL::DB_SetTimeOut(int32_t milliseconds) {
  try {
    Reset();
    SetQueryText(sql::pg::SetTimeoutSql(milliseconds));
    Q().Execute();  // a write: it opens the transaction that the next Commit ends
    return S_OK;
  } catch (const std::exception& e) {
    const std::string text = Format("TPostgreSQL.DB_SetTimeOut: %s", {e.what()});
    LogExcept(text);
    lastError_ = Utf16(text);
    return E_EXCEPT;
  }
}

HRESULT TPostgreSQL::RunSteps(int32_t lockWait, std::initializer_list<std::string_view> statements) {
  auto step = statements.begin();
  HRESULT r = S_OK;
  if (lockWait > 0 && step != statements.end()) {
    r = RunTakingLock(lockWait, *step++);
    // Inside a run the later steps wait as long as the first could.
    if (r == S_OK && step != statements.end() && InRun()) r = DB_SetTimeOut(lockWait * 1000);
  }
  for (; r == S_OK && step != statements.end(); ++step) r = RunStatement(*step);
  // Outside a run the step's commit ended the lock wait; inside one it would hold for
  // every later statement of the run.
  if (r == S_OK && lockWait > 0 && InRun()) r = RunStatement(sql::pg::kResetTimeoutSql);
  return r;
}

HRESULT TPostgreSQL::RunTakingLock(int32_t lockWait, std::string_view statement) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(lockWait);
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count(); };
  // The last try is the step's own, with what is left of the wait: its failure fails the
  // step, and a run, as any.
  auto lastTry = [&] {
    const HRESULT r = DB_SetTimeOut(static_cast<int32_t>(std::max<int64_t>(left(), 1)));
    return r == S_OK ? RunStatement(statement) : r;
  };
  for (;;) {
    if (left() <= kLockSliceMilliseconds) return lastTry();
    if (const HRESULT r = DB_SetTimeOut(kLockSliceMilliseconds); r != S_OK) return r;
    try {
      Reset();
      SetQueryText(statement);
      Q().TryExecute();
    } catch (const lode::db::Error& e) {
      if (e.sqlState == kLockNotAvailable) {
        LogDebug(Format("TPostgreSQL.RunTakingLock: the lock was not free within %d ms; waiting again: %s",
                        {kLockSliceMilliseconds, statement}));
        continue;  // out of the queue for a moment: the sessions behind it go ahead
      }
      return lastTry();  // fails as any step does, or goes through after all
    } catch (const std::exception&) {
      return lastTry();
    }
    LogSQL(Format("TConnectorBASE.Commit: %s", {statement}));
    return _Commit();  // outside a run the step commits; inside one the run does
  }
}

HRESULT TPostgreSQL::RefuseName(std::string_view method, std::string_view name) {
  const std::string text = Format("TPostgreSQL.%s. Invalid name \"%s\". S_FALSE", {method, name});
  FailRun(text);
  return Fail(text, S_FALSE);
}

HRESULT TPostgreSQL::DB_CreateTable(std::u16string_view table) {
  const std::string t = Utf8(table);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_CreateTable", t);
  const auto steps = sql::pg::CreateTableSql(t);
  const HRESULT r = RunSteps(lockTimeoutCreateTable_, {steps[0], steps[1], steps[2], steps[3]});
  if (r != S_OK) return r;
  return TableExists(table);
}

HRESULT TPostgreSQL::DB_DropTable(std::u16string_view table) {
  const std::string t = Utf8(table);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_DropTable", t);
  return RunSteps(lockTimeoutDropTable_, {sql::pg::DropTableSql(t)});
}

HRESULT TPostgreSQL::DB_AddColumn(std::u16string_view table, std::u16string_view columnDefinition) {
  const std::string t = Utf8(table), definition = Utf8(columnDefinition);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_AddColumn", t);
  // An empty definition (a value type without one) is left for the server to refuse.
  if (!definition.empty() && !sql::IsSafeColumnDefinition(definition)) return RefuseName("DB_AddColumn", definition);
  return RunSteps(lockTimeoutAddColumn_, {sql::pg::AddColumnSql(t, definition)});
}

HRESULT TPostgreSQL::DB_AlterTable(TGeoTypeData typeData, std::u16string_view table, std::u16string_view column,
                                   std::u16string_view size) {
  const std::string c = Utf8(column);
  if (!sql::IsSafeIdentifier(c)) return RefuseName("DB_AlterTable", c);
  return DB_AddColumn(table, Utf16(sql::pg::ColumnDefinition(typeData, c, Utf8(size))));
}

HRESULT TPostgreSQL::DB_DropColumn(std::u16string_view table, std::u16string_view column) {
  const std::string t = Utf8(table), c = Utf8(column);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_DropColumn", t);
  if (!sql::IsSafeIdentifier(c)) return RefuseName("DB_DropColumn", c);
  return RunSteps(lockTimeoutDropColumn_, {sql::pg::DropColumnSql(t, c)});
}

HRESULT TPostgreSQL::DB_AlterTableFK(std::u16string_view table, std::u16string_view refTable,
                                     std::u16string_view column, std::u16string_view refColumn) {
  const std::string names[] = {Utf8(table), Utf8(refTable), Utf8(column), Utf8(refColumn)};
  for (const auto& n : names)
    if (!sql::IsSafeIdentifier(n)) return RefuseName("DB_AlterTableFK", n);
  return RunSteps(lockTimeoutFK_, {sql::pg::ForeignKeySql(names[0], names[1], names[2], names[3])});
}

HRESULT TPostgreSQL::DB_CreateIndex(std::u16string_view table, std::u16string_view column) {
  const std::string t = Utf8(table), c = Utf8(column);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_CreateIndex", t);
  if (!sql::IsSafeIdentifierList(c)) return RefuseName("DB_CreateIndex", c);
  // The index name must fit as well: PostgreSQL would cut a longer one silently.
  const std::string index = sql::pg::IndexName(t, c);
  if (!sql::IsSafeIdentifier(index)) return RefuseName("DB_CreateIndex", index);
  return RunSteps(0, {sql::pg::IndexSql(t, c)});
}

HRESULT TPostgreSQL::DB_AlterTableUNIQUE(std::u16string_view table, std::u16string_view columns) {
  const std::string t = Utf8(table), c = Utf8(columns);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_AlterTableUNIQUE", t);
  if (!sql::IsSafeIdentifierList(c)) return RefuseName("DB_AlterTableUNIQUE", c);
  return RunSteps(0, {sql::pg::UniqueSql(t, c)});
}

HRESULT TPostgreSQL::DB_Truncate(std::u16string_view table) {
  Reset();
  SetQueryText(sql::pg::kTruncateSql);
  Q().SetString("schema", "public");
  Q().SetWString("tbl", table);
  return Commit();
}

HRESULT TPostgreSQL::DB_AlterTriggerDATETIME(std::u16string_view table, std::u16string_view column) {
  const std::string t = Utf8(table), c = Utf8(column);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_AlterTriggerDATETIME", t);
  if (!sql::IsSafeIdentifier(c)) return RefuseName("DB_AlterTriggerDATETIME", c);
  const sql::pg::DateTimeTriggerNames names = sql::pg::DateTimeTrigger(t, c);
  const std::string qualified = sql::pg::QualifiedTable(names.function);
  // The function and its rights: each step runs whatever the earlier ones answered.
  RunStatement(sql::pg::TriggerFunctionSql(names.function, c));
  RunStatement(sql::pg::AlterFunctionOwnerSql(qualified));
  RunStatement(sql::pg::GrantExecuteSql(qualified, sql::pg::kOwnerRole));
  const HRESULT r = RunStatement(sql::pg::GrantExecuteSql(qualified, "postgres"));
  if (r != S_OK) return r;
  return RunStatement(sql::pg::TriggerSql(names.trigger, t, names.function));
}

HRESULT TPostgreSQL::DB_DropTriggerDATETIME(std::u16string_view table, std::u16string_view column) {
  const std::string t = Utf8(table), c = Utf8(column);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_DropTriggerDATETIME", t);
  if (!sql::IsSafeIdentifier(c)) return RefuseName("DB_DropTriggerDATETIME", c);
  const sql::pg::DateTimeTriggerNames names = sql::pg::DateTimeTrigger(t, c);
  HRESULT r = RunStatement(sql::pg::DropTriggerSql(names.trigger, t));
  // The table's single trigger of older databases goes too when it runs this column's
  // function: left behind, it would fail every insert once the column is gone.
  const std::string tableTrigger = sql::pg::TableTriggerName(t);
  if (r == S_OK && TriggerRunsFunction(t, tableTrigger, names.function))
    r = RunStatement(sql::pg::DropTriggerSql(tableTrigger, t));
  if (r == S_OK) r = RunStatement(sql::pg::DropFunctionSql(names.function));
  return r;
}

bool TPostgreSQL::TriggerRunsFunction(std::string_view table, std::string_view trigger, std::string_view function) {
  Reset();
  SetQueryText(sql::pg::kTriggerRunsFunctionSql);
  Q().SetString("TABLENAME", sql::pg::QualifiedTable(table));
  Q().SetString("TRIGGERNAME", trigger);
  Q().SetString("FUNCTIONNAME", function);
  const bool runs = Open() == S_OK && RecordCount() == 1 && FieldByNameA("N").AsInteger() > 0;
  CloseQuery();
  return runs;
}

HRESULT TPostgreSQL::DB_ALTER_POSITION(std::u16string_view table, std::u16string_view column, uint8_t position) {
  throw EMyLittleException(Format("TPostgreSQL.DB_ALTER_POSITION %s %s %d !NOT SUPPORT BY POSTGRESQL",
                                  {table, column, static_cast<int>(position)}));
}

// --- catalogue queries ----------------------------------------------------------------------

HRESULT TPostgreSQL::TableExists(std::u16string_view table) {
  Reset();
  state_.selectFields = sql::pg::kTableExistsFields;
  state_.table = sql::pg::kTableExistsTable;
  state_.where = sql::pg::kTableExistsWhere;
  PrepareSelect();
  Q().SetWString("TABLENAME", table);
  HRESULT r = S_FALSE;
  if (Open() == S_OK && RecordCount() == 1 && FieldByNameA("OK").AsInteger() == 1) r = S_OK;
  Close();
  return r;
}

HRESULT TPostgreSQL::ColumnExists(std::u16string_view table, std::u16string_view column) {
  Reset();
  state_.selectFields = sql::pg::kColumnExistsFields;
  state_.table = sql::pg::kColumnExistsTable;
  state_.where = sql::pg::kColumnExistsWhere;
  PrepareSelect();
  Q().SetWString("TABLENAME", table);
  Q().SetWString("COLUMNNAME", column);
  HRESULT r = S_FALSE;  // a table that does not exist fails the Open, with its last error
  if (Open() == S_OK && RecordCount() == 1 && FieldByNameA("OK").AsInteger() == 1) r = S_OK;
  Close();
  return r;
}

bool TPostgreSQL::DB_NULL_FLAG(std::u16string_view table, std::u16string_view column) {
  Reset();
  SetQueryText(sql::pg::kNullFlagSql);
  Q().SetString(0, "public");
  Q().SetWString(1, table);
  Q().SetWString(2, column);
  bool nullable = true;
  if (Open() != S_OK) {
    LogError(
        Format("TPostgreSQL.DB_NULL_FLAG. %s.%s: the check failed, the column counts as nullable", {table, column}));
  } else {
    nullable = RecordCount() == 1 ? Fields().Fields(0).AsInteger() != 1 : false;
  }
  CloseQuery();
  return nullable;
}

HRESULT TPostgreSQL::GetSequenceName(std::u16string_view table, std::u16string_view column, std::string& name) {
  CloseQuery();
  Reset();
  SetQueryText(sql::pg::kSequenceNameSql);
  Q().SetWString(0, table);
  Q().SetWString(1, column);
  HRESULT r = S_FALSE;
  if (Open() == S_OK && RecordCount() == 1) {
    name = FieldByNameA("sequence_name").AsString();
    r = S_OK;
  }
  CloseQuery();
  return r;
}

HRESULT TPostgreSQL::GetSequenceNextValue(std::string_view sequenceName, int32_t& value) {
  value = -1;
  CloseQuery();
  Reset();
  SetQueryText(sql::pg::kSequenceNextValueSql);
  Q().SetString("seqname", sequenceName);
  HRESULT r = S_FALSE;
  if (Open() == S_OK && RecordCount() == 1) {
    value = FieldByNameA("sequence_value").AsInteger();
    r = S_OK;
  }
  CloseQuery();
  return r;
}

HRESULT TPostgreSQL::DB_GEN_ID(std::u16string_view table, int32_t* id) {
  if (id) *id = -1;
  const std::string t = Utf8(table);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_GEN_ID", t);
  Reset();
  SetQueryText(sql::pg::GenIdSql(t));
  Q().Open();
  if (id) *id = FieldByNameA("ID").AsInteger();
  CloseQuery();
  return S_OK;
}

// --- rows -----------------------------------------------------------------------------------

HRESULT TPostgreSQL::DB_DataInsert(std::u16string_view table, std::u16string_view columns, std::u16string_view values,
                                   int32_t* id) {
  if (id) *id = -1;
  const std::string t = Utf8(table);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_DataInsert", t);
  std::vector<std::string> cols = sql::pg::SplitSqlList(Utf8(columns));
  std::vector<std::string> vals = sql::pg::SplitSqlList(Utf8(values));
  int idIndex = -1;
  for (size_t i = 0; i < cols.size(); ++i) {
    const std::string_view c = lode::TrimBlanks(cols[i]);
    if (!sql::IsSafeIdentifier(c)) return RefuseName("DB_DataInsert", c);
    if (idIndex < 0 && lode::EqualsNoCaseAscii(c, "ID")) idIndex = static_cast<int>(i);
  }

  if (idIndex >= 0 && static_cast<size_t>(idIndex) < vals.size() &&
      lode::EqualsNoCaseAscii(lode::TrimBlanks(vals[idIndex]), "NULL")) {
    // The caller leaves the ID to the table's sequence: draw it here, so that it can be
    // answered, and insert it as given.
    std::string sequence;
    int32_t next = -1;
    HRESULT r = GetSequenceName(table, u"ID", sequence);
    if (r == S_OK) r = GetSequenceNextValue(sequence, next);
    if (r != S_OK) {
      const std::string text =
          Format("TPostgreSQL.DB_DataInsert: Error get sequence (%s) next value. %s", {sequence, ResultCodeName(r)});
      return Fail(text, r);
    }
    vals[idIndex] = std::to_string(next);
    Reset();
    SetQueryText(sql::pg::DataInsertSql(t, sql::pg::JoinSqlList(cols), sql::pg::JoinSqlList(vals), true));
    const HRESULT inserted = Commit();
    if (inserted == S_OK && id) *id = next;
    return inserted;
  }

  Reset();
  SetQueryText(sql::pg::DataInsertSql(t, sql::pg::JoinSqlList(cols), sql::pg::JoinSqlList(vals), false));
  return CommitReturningId(id);
}

HRESULT TPostgreSQL::DB_DataDelete(std::u16string_view table, int32_t id) {
  const std::string t = Utf8(table);
  if (!sql::IsSafeIdentifier(t)) return RefuseName("DB_DataDelete", t);
  return RunStatement(sql::DataDeleteSql("public." + t, id));
}

}  // namespace lode::engine
