/*
 * Implements the dialect-neutral part of the query builder: one connection and one query that
 * Attach replaces together, builder state that the sql:: helpers turn into statement texts, and
 * the last error text. The Prepare methods set the query's SQL from that state, the ParamByName
 * methods bind and log values, and Open, Commit and their variants run the query, rolling back and
 * filling lastError_ on failure. Q and Conn throw the database layer's error while nothing is
 * attached. Clone asks the dialect for a new connector and copies the builder state into it, all
 * but the join, and BeginRun and EndRun bracket a write run on the connection.
 */
#include "core/sql/connector_base.h"

#include "core/base/conventions.h"
#include "core/base/kernellogger.h"
#include "core/base/text.h"

namespace lode::engine {

TConnectorBASE::TConnectorBASE() { LogDebug("TConnectorBASE.Create"); }

// sharedConnection_ makes OwnsConnection answer false; onAttach_ is still empty here, so Attach
// runs no callback.
TConnectorBASE::TConnectorBASE(std::shared_ptr<lode::db::Connection> shared) : sharedConnection_(true) {
  LogDebug("TConnectorBASE.Create");
  Attach(std::move(shared));
}

TConnectorBASE::~TConnectorBASE() { LogDebug("TConnectorBASE.Destroy"); }

// --- connection and query ---------------------------------------------------------------

void TConnectorBASE::Attach(std::shared_ptr<lode::db::Connection> connection) {
  // The old query goes first, so attaching a null connection leaves neither a query nor a
  // connection, and Q and Conn then throw.
  query_.reset();
  connection_ = std::move(connection);
  if (connection_) query_ = std::make_unique<lode::db::Query>(connection_);
  // The callback only sees non-null connections, and only after their query exists.
  if (connection_ && onAttach_) onAttach_(connection_);
}

lode::db::Query& TConnectorBASE::Q() {
  if (!query_) throw lode::db::Error("the connector is not connected to a database");
  return *query_;
}

lode::db::Connection& TConnectorBASE::Conn() {
  if (!connection_) throw lode::db::Error("the connector is not connected to a database");
  return *connection_;
}

void TConnectorBASE::CloseQuery() {
  if (query_) query_->Close();
}

void TConnectorBASE::SetQueryText(std::string_view text) { Q().SetSQL(text); }

// Answers an empty text without a query, so the error paths can log before any connection exists.
std::string TConnectorBASE::QueryText() const { return query_ ? query_->SQL() : std::string(); }

void TConnectorBASE::RollbackQuietly() {
  // Without a connection there is nothing to roll back.
  if (!connection_) return;
  // Every exception is swallowed, so a rollback inside a catch block cannot replace the original
  // error.
  try {
    connection_->Rollback();
  } catch (...) {
    // The connection is gone; the server has ended the transaction with it.
  }
}

// Logs the text, keeps it in UTF-16 as the last error and hands back the caller's code unchanged.
HRESULT TConnectorBASE::Fail(std::string_view text, HRESULT code) {
  LogError(text);
  lastError_ = Utf16(text);
  return code;
}

// FromInterface maps the interface to its ComObject; the dynamic_cast rejects any ComObject that
// is not a connector.
TConnectorBASE& TConnectorBASE::Of(IQueryBuilder* builder) {
  auto* connector = dynamic_cast<TConnectorBASE*>(ComObject::FromInterface(builder));
  if (!connector) throw lode::db::Error("the query builder is not one of the engine's connectors");
  return *connector;
}

// --- write runs -------------------------------------------------------------------------

void TConnectorBASE::BeginRun() { Conn().BeginRun(); }

// Cases: S_OK with EndRun(true) answering true stays S_OK; any non-S_OK result is passed through
// whatever EndRun answers; S_OK with EndRun answering false becomes E_EXCEPT with the run's
// failure text, read before EndRun.
HRESULT TConnectorBASE::EndRun(HRESULT result) {
  try {
    const std::string failure = Conn().RunFailure();
    if (Conn().EndRun(result == S_OK) || result != S_OK) return result;
    return Fail(Format("TConnectorBASE.EndRun. The write run failed and is rolled back: %s", {failure}), E_EXCEPT);
  } catch (const std::exception& e) {
    return Fail(Format("TConnectorBASE.EndRun: %s", {e.what()}), E_EXCEPT);
  }
}

void TConnectorBASE::FailRun(std::string_view why) {
  if (connection_) connection_->FailRun(why);
}

// *builder is nulled before NewClone, so if NewClone or CopyStateTo throws the caller is left
// holding null rather than a stale pointer.
void TConnectorBASE::Clone(IQueryBuilder** builder) {
  if (!builder) return;
  *builder = nullptr;
  TConnectorBASE* clone = NewClone();
  CopyStateTo(*clone);
  *builder = clone;
}

// The target's own join is saved and restored around the whole-state copy: a source joined to T1
// and a target joined to T2 leave the target with T2.
void TConnectorBASE::CopyStateTo(TConnectorBASE& target) const {
  target.connectOption_ = connectOption_;
  const std::string join = target.state_.join;  // a join is not copied
  target.state_ = state_;
  target.state_.join = join;
}

void TConnectorBASE::Close() { CloseQuery(); }

// Clears the builder state and empties the query text; the connection and query objects stay.
void TConnectorBASE::Reset() {
  state_.Reset();
  if (query_) query_->SetSQL("");
}

// --- result -----------------------------------------------------------------------------

lode::db::Dataset& TConnectorBASE::Fields() { return Q().Data(); }
lode::db::Field& TConnectorBASE::FieldByNameW(std::u16string_view name) { return Q().Data().FieldByName(name); }
lode::db::Field& TConnectorBASE::FieldByNameA(std::string_view name) { return Q().Data().FieldByName(name); }

int32_t TConnectorBASE::FieldIndexW(std::u16string_view name) { return FieldIndexA(Utf8(name)); }

int32_t TConnectorBASE::FieldIndexA(std::string_view name) {
  // Without an active result every name answers -1, so callers can probe before Open.
  if (!query_ || !query_->Active()) return -1;
  // A source column "ГЛУБИНА" is found as "глубина" too (a column keeps its name lower-cased).
  lode::db::Dataset& data = query_->Data();
  const int32_t at = IndexOfName(
      static_cast<size_t>(data.FieldCount()),
      [&](size_t i) -> const std::string& { return data.Fields(static_cast<int>(i)).Name(); }, name);
  // Answers the field's own Index, not the position found, and -1 when no name matches.
  return at < 0 ? -1 : data.Fields(at).Index();
}

// Without an active query the count is 0 and Eof is true, so a read loop ends at once.
int32_t TConnectorBASE::RecordCount() { return query_ && query_->Active() ? query_->Data().RecordCount() : 0; }
bool TConnectorBASE::Eof() { return !(query_ && query_->Active()) || query_->Data().Eof(); }
void TConnectorBASE::First() { Q().Data().First(); }
void TConnectorBASE::Next() { Q().Data().Next(); }

// --- parameters -------------------------------------------------------------------------

namespace {
void LogParam(std::string_view name, std::string_view value) {
  LogDebug(Format("TConnectorBASE.ParamByName. Param: %s = %s", {name, value}));
}
}  // namespace

void TConnectorBASE::ParamByNameNull(std::string_view name) {
  Q().SetNull(name);
  LogDebug(Format("TConnectorBASE.ParamByName. Param: %s = NULL", {name}));
}

void TConnectorBASE::ParamByNameW(std::string_view name, std::u16string_view value) {
  Q().SetWString(name, value);
  LogParam(name, Utf8(value));
}

void TConnectorBASE::ParamByNameA(std::string_view name, std::string_view value) {
  Q().SetString(name, value);
  LogParam(name, value);
}

void TConnectorBASE::ParamByNameInt(std::string_view name, int32_t value) {
  Q().SetInt32(name, value);
  LogDebug(Format("TConnectorBASE.ParamByName. Param: %s = %d", {name, value}));
}

void TConnectorBASE::ParamByNameDouble(std::string_view name, double value) {
  Q().SetDouble(name, value);
  LogDebug(Format("TConnectorBASE.ParamByName. Param: %s = %f", {name, value}));
}

void TConnectorBASE::ParamByNameGuid(std::string_view name, const GUID& value) { BindGuid(name, value); }

void TConnectorBASE::BindGuid(std::string_view name, const GUID& value) {
  Q().SetGuid(name, value, false);
  LogParam(name, GuidToClearString(value));
}

void TConnectorBASE::ParamByNameBool(std::string_view name, bool value) {
  Q().SetBool(name, value);
  LogParam(name, value ? "True" : "False");
}

// Logs the text the query made of the bound value, found again by the parameter's index.
void TConnectorBASE::ParamByNameDateTime(std::string_view name, double value) {
  lode::db::Query& q = Q();
  q.SetDateTime(name, value);
  LogParam(name, q.Param(q.ParamIndex(name)).text);
}

// --- statement texts --------------------------------------------------------------------

std::string TConnectorBASE::SelectText() { return sql::SelectSql(state_, state_.table, LimitText()); }
std::string TConnectorBASE::InsertText() { return sql::InsertSql(state_); }
std::string TConnectorBASE::LimitText() { return sql::BaseLimitSql(state_.offset, state_.limit); }
// Counts over the full select text, so a limit or offset set by SetPage is included.
std::string TConnectorBASE::CountText() { return sql::CountSql(SelectText()); }

std::string TConnectorBASE::WhereGuidText(std::string_view name, const GUID& value) {
  return sql::WhereGuid(name, GuidToClearString(value), false);
}

void TConnectorBASE::PrepareSelect() { SetQueryText(SelectText()); }
void TConnectorBASE::PrepareDelete() { SetQueryText(sql::DeleteSql(state_)); }
void TConnectorBASE::PrepareUpdate() { SetQueryText(sql::UpdateSql(state_)); }
void TConnectorBASE::PrepareInsert() { SetQueryText(InsertText()); }
// Builds the insert text with " RETURNING ID" appended, for running with CommitReturningId, which
// reads the ID from the first column.
void TConnectorBASE::PrepareInsertReturningId() { SetQueryText(InsertText() + " RETURNING ID"); }
void TConnectorBASE::PrepareCount() { SetQueryText(CountText()); }
// The select fields are used as the whole statement, followed by a trailing space.
void TConnectorBASE::PrepareFields() { SetQueryText(state_.selectFields + " "); }

std::u16string TConnectorBASE::GetSelectSQL() { return Utf16(SelectText()); }
std::u16string TConnectorBASE::GetDeleteSQL() { return Utf16(sql::DeleteSql(state_)); }
std::u16string TConnectorBASE::GetUpdateSQL() { return Utf16(sql::UpdateSql(state_)); }
std::u16string TConnectorBASE::GetInsertSQL() { return Utf16(InsertText()); }
std::u16string TConnectorBASE::GetWhereSQL() { return Utf16(sql::WhereSql(state_)); }
std::u16string TConnectorBASE::GetOrderBySQL() { return Utf16(sql::OrderBySql(state_)); }
std::u16string TConnectorBASE::GetLimitSQL() { return Utf16(LimitText()); }

// Swaps the text out, so a second call answers empty until a new error is recorded.
std::u16string TConnectorBASE::GetLastError() {
  std::u16string text;
  text.swap(lastError_);
  return text;
}

// --- builder state ----------------------------------------------------------------------

void TConnectorBASE::SetSelectFields(std::u16string_view text) { state_.selectFields = Utf8(text); }
std::u16string TConnectorBASE::GetSelectFields() { return Utf16(state_.selectFields); }
void TConnectorBASE::SetInsertFields(std::u16string_view text) { state_.insertFields = Utf8(text); }
std::u16string TConnectorBASE::GetInsertFields() { return Utf16(state_.insertFields); }
void TConnectorBASE::SetTable(std::u16string_view text) { state_.table = Utf8(text); }
std::u16string TConnectorBASE::GetTable() { return Utf16(state_.table); }
// Each SetWhere variant replaces the whole where clause; none of them adds a condition.
void TConnectorBASE::SetWhereW(std::u16string_view text) { state_.where = Utf8(text); }
void TConnectorBASE::SetWhereA(std::string_view text) { state_.where = std::string(text); }
void TConnectorBASE::SetWhereIntW(std::u16string_view name, int32_t value) {
  state_.where = sql::WhereInt(Utf8(name), value);
}
void TConnectorBASE::SetWhereIntA(std::string_view name, int32_t value) { state_.where = sql::WhereInt(name, value); }
void TConnectorBASE::SetWhereGUIDW(std::u16string_view name, const GUID& value) {
  state_.where = WhereGuidText(Utf8(name), value);
}
void TConnectorBASE::SetWhereGUIDA(std::string_view name, const GUID& value) {
  state_.where = WhereGuidText(name, value);
}

// Appends, so order terms apply in the order they were added; Reset clears them.
void TConnectorBASE::AddOrderBy(std::u16string_view name, uint8_t direction) {
  state_.orderBy.push_back({Utf8(name), direction});
}

void TConnectorBASE::SetPage(int32_t offset, int32_t limit) {
  state_.offset = offset;
  state_.limit = limit;
}

// Unlike SetPage, this sets the offset back to 0.
void TConnectorBASE::SetLimit(int32_t limit) {
  state_.offset = 0;
  state_.limit = limit;
}

void TConnectorBASE::SetValues(std::u16string_view text) { state_.values = Utf8(text); }
std::u16string TConnectorBASE::GetValues() { return Utf16(state_.values); }
void TConnectorBASE::SetUpdateList(std::u16string_view text) { state_.updateList = Utf8(text); }
std::u16string TConnectorBASE::GetUpdateList() { return Utf16(state_.updateList); }

// Only one join is kept, and a second AddJoin replaces the first.
void TConnectorBASE::AddJoin(uint8_t kinds, std::u16string_view table, std::u16string_view leftField,
                             std::u16string_view rightField) {
  state_.join = sql::JoinClause(kinds, Utf8(table), Utf8(leftField), Utf8(rightField));
}

void TConnectorBASE::SetConnectOption(std::u16string_view text) { connectOption_ = text; }
std::u16string TConnectorBASE::GetConnectOption() { return connectOption_; }

// --- running statements -----------------------------------------------------------------

HRESULT TConnectorBASE::Open() {
  try {
    Q().Open();
    // The SQL is logged only after a successful open; the failure path logs it instead in its
    // third line.
    LogSQL("TConnectorBASE.Open: " + Q().SQL());
    return S_OK;
  } catch (const std::exception& e) {
    RollbackQuietly();
    const std::string lines[] = {
        Format("TConnectorBASE.Open: %d", {static_cast<int>(GetDBType())}),
        Format("TConnectorBASE.Open. Exception info: %s", {e.what()}),
        Format("TConnectorBASE.Open. SQL Query: %s", {QueryText()}),
    };
    for (const auto& line : lines) LogExcept(line);
    // The three lines are logged one by one and joined with CRLF into one last-error text.
    lastError_ = Utf16(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2]);
    return E_EXCEPT;
  }
}

HRESULT TConnectorBASE::OpenPrepared() {
  if (query_) query_->SetPrepared(true);
  return Open();
}

namespace {
// Strips at most one "\n" and then one "\r": "x\r\n" becomes "x", while "x\n\r" becomes "x\n".
std::string_view WithoutFinalLineBreak(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}
}  // namespace

HRESULT TConnectorBASE::Commit() {
  LogSQL(Format("TConnectorBASE.Commit: %s", {WithoutFinalLineBreak(QueryText())}));
  // Set to -1 first, so a failed Execute or a failed commit both leave -1; the row count is stored
  // only after the commit succeeds.
  rowsAffected_ = -1;
  try {
    const int64_t rows = Q().Execute();
    Conn().Commit();
    rowsAffected_ = rows;
    LogDebug("TConnectorBASE.Commit. OK");
    return S_OK;
  } catch (const std::exception& e) {
    RollbackQuietly();
    LogExcept(Format("TConnectorBASE.Commit: %s", {e.what()}));
    lastError_ = Utf16(e.what());
    return E_EXCEPT;
  }
}

// Q throws without a query; Commit is then called only so that it reports the same missing
// connection.
HRESULT TConnectorBASE::CommitSingleStatement() {
  lode::db::Query* query = nullptr;
  try {
    query = &Q();
  } catch (const std::exception&) {
    return Commit();  // answers the missing connection as Commit does
  }
  // Commit reports database errors through its result instead of throwing, so single-statement
  // mode is switched off again after success or failure.
  query->SetSingleStatement(true);
  const HRESULT result = Commit();
  query->SetSingleStatement(false);
  return result;
}

HRESULT TConnectorBASE::CommitReturningId(int32_t* id) {
  LogSQL(Format("TConnectorBASE.Commit: %s", {WithoutFinalLineBreak(QueryText())}));
  try {
    // Unlike Commit, this leaves rowsAffected_ as it was.
    lode::db::Query& q = Q();
    // A read joins an open transaction and otherwise commits on its own: inside a run the
    // INSERT must not, so the run's transaction starts here when nothing before started it.
    if (Conn().InRun() && !Conn().InTransaction()) Conn().StartTransaction();
    q.Open();
    // The ID is the first column of the first row; with a null pointer or no row, *id is left
    // unchanged.
    if (id && q.Data().RecordCount() > 0) *id = q.Data().Fields(0).AsInteger();
    q.Close();
    Conn().Commit();
    LogDebug("TConnectorBASE.Commit. OK");
    return S_OK;
  } catch (const std::exception& e) {
    // The query is closed before the rollback so that no open result outlives the failed
    // transaction.
    CloseQuery();
    RollbackQuietly();
    LogExcept(Format("TConnectorBASE.Commit: %s", {e.what()}));
    lastError_ = Utf16(e.what());
    return E_EXCEPT;
  }
}

// Runs without committing, and on failure it neither rolls back nor closes anything; _Commit or
// the caller finishes the transaction.
HRESULT TConnectorBASE::_ExecSQL() {
  LogSQL(Format("TConnectorBASE._ExecSQL: %s", {QueryText()}));
  try {
    Q().Execute();
    return S_OK;
  } catch (const std::exception& e) {
    const std::string text = Format("TConnectorBASE._ExecSQL: %s", {e.what()});
    LogExcept(text);
    lastError_ = Utf16(text);
    return E_EXCEPT;
  }
}

HRESULT TConnectorBASE::_Commit() {
  try {
    Conn().Commit();
    return S_OK;
  } catch (const std::exception& e) {
    RollbackQuietly();
    const std::string text = Format("TConnectorBASE._Commit: %s", {e.what()});
    LogExcept(text);
    lastError_ = Utf16(text);
    return E_EXCEPT;
  }
}

// Reset clears the builder state, so a statement run this way leaves an empty where clause and
// empty order terms behind.
HRESULT TConnectorBASE::RunStatement(std::string_view text) {
  Reset();
  SetQueryText(text);
  return Commit();
}

HRESULT TConnectorBASE::ExecSQL(std::string_view text) { return RunStatement(text); }

HRESULT TConnectorBASE::DB_DataDelete(std::u16string_view table, int32_t id) {
  return RunStatement(sql::DataDeleteSql(Utf8(table), id));
}

// The base connector sets no lock wait and always answers S_OK.
HRESULT TConnectorBASE::DB_SetTimeOut(int32_t) { return S_OK; }

}  // namespace lode::engine
