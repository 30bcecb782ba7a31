/*
 * Implements the ODBC connector. ConnectDB builds the connection parameters, attaches a shared
 * OdbcConnection, opens it, then reads the driver information to set kind_. kind_ later picks the
 * paging, count and listing texts. The identifier quote is fetched once per connection. Clones
 * share the connection and kind_, so Oracle listings run on a separate connector object. Writes
 * and schema changes answer S_FALSE, most with a "Not implemented" message.
 */
#include "core/sql/odbc.h"

#include "core/base/kernellogger.h"
#include "core/base/text.h"

namespace lode::engine {

namespace {
constexpr int kLoginTimeoutSeconds = 10;
}

TOdbc::~TOdbc() {
  try {
    // Close may throw from the driver, and an exception leaving a destructor would end the
    // program.
    Close();
  } catch (...) {
    // Nothing may escape a release.
  }
}

std::span<const InterfaceEntry> TOdbc::InterfaceTable() const {
  static constexpr auto kTable = detail::BuildInterfaceTable<TOdbc, IODBCQueryBuilder>();
  return kTable;
}

// The clone shares this connector's connection and recognised kind, so it needs no connect or
// driver check of its own.
TConnectorBASE* TOdbc::NewClone() { return new TOdbc(SharedConnection(), kind_); }

lode::db::OdbcConnection& TOdbc::Odbc() {
  lode::db::Connection& c = Conn();
  // The kind check guards the static_cast below: a connection of another backend raises
  // lode::db::Error instead.
  if (c.Kind() != lode::db::Backend::Odbc) throw lode::db::Error("the connector's connection is not an ODBC one");
  return static_cast<lode::db::OdbcConnection&>(c);
}

HRESULT TOdbc::ConnectDB(std::u16string_view userName, std::u16string_view password, std::u16string_view,
                         std::u16string_view database, std::u16string& msg) {
  msg.clear();
  // stage names the step in progress, so the logged error tells where connecting failed, e.g. "at
  // step try connect" when Open throws.
  std::string stage = "in";
  try {
    LogInfo(Format("TOdbc.ConnectDB: %s", {database}));
    stage = "set connection params";
    lode::db::OdbcConnectParams params;
    params.dsn = Utf8(database);
    params.user = Utf8(userName);
    params.password = Utf8(password);
    params.charset = Utf8(connectOption_);  // the host's character set of 8-bit source data
    params.loginTimeoutSeconds = kLoginTimeoutSeconds;
    Attach(std::make_shared<lode::db::OdbcConnection>(std::move(params)));
    // Attaching replaces any earlier connection, whose quote may not hold for the new one, so the
    // quote is asked again.
    quoteKnown_ = false;
    stage = "try connect";
    Conn().Open();
    // The kind must be known before any paging, count or listing text is built, so it is read
    // right after opening.
    CheckODBCType();
    return S_OK;
  } catch (const std::exception& e) {
    const std::string text = Format("TOdbc.ConnectDB: except %s at step %s", {e.what(), stage});
    LogExcept(text);
    // The text is kept in lastError_ as well as logged; msg stays empty.
    lastError_ = Utf16(text);
    return E_EXCEPT;
  }
}

const std::u16string& TOdbc::Quote() {
  if (!quoteKnown_) {
    // Asked of the driver on first use only; an empty answer makes QuoteListedName leave names
    // unquoted.
    quote_ = Odbc().IdentifierQuote();
    quoteKnown_ = true;
  }
  return quote_;
}

std::u16string TOdbc::ListedTableSql(std::u16string_view name) {
  return sql::odbc::QuoteListedName(name, Quote(), kind_);
}

std::u16string TOdbc::ListedColumnSql(std::u16string_view name) {
  // A column name is one part, whatever the source: a point in it is part of the name.
  return sql::odbc::QuoteListedName(name, Quote(), sql::odbc::Kind::Unknown);
}

std::unique_ptr<lode::db::OdbcCursor> TOdbc::OpenCursor(std::string_view sql) {
  // Called only for its check: it throws when the attached connection is not ODBC, before the cast
  // below relies on it.
  Odbc();  // refuses a connection of another kind
  return lode::db::OdbcConnection::OpenCursor(std::static_pointer_cast<lode::db::OdbcConnection>(SharedConnection()),
                                              sql);
}

void TOdbc::CheckODBCType() {
  // Reset first, so that if DriverInfoText throws, the kind is Unknown rather than that of an
  // earlier connection.
  kind_ = sql::odbc::Kind::Unknown;
  const std::string info = Odbc().DriverInfoText();
  kind_ = sql::odbc::KindOfDriverInfo(info);
  LogInfo(Format("TOdbc.CheckODBCType [type=%s] %s", {sql::odbc::KindName(kind_), info}));
}

void TOdbc::Close() {
  // Only the connector that owns the connection closes it; a clone sharing it ends only its own
  // query.
  if (OwnsConnection()) Conn().Close();
  CloseQuery();
}

std::string TOdbc::LimitText() { return sql::odbc::LimitSql(kind_, state_.offset, state_.limit); }
std::string TOdbc::CountText() { return sql::odbc::CountSql(kind_, SelectText()); }

// --- listings -------------------------------------------------------------------------------

void TOdbc::GetTableNames(lode::engine::TGeoArrayWidestring& names) {
  switch (kind_) {
    case sql::odbc::Kind::PostgreSQL: Odbc().TableNames(names); break;
    case sql::odbc::Kind::Oracle: OracleGetTableNames(names); break;
    default: break;  // a source of another kind lists nothing
  }
}

void TOdbc::GetFieldNames(std::u16string_view table, lode::engine::TGeoArrayWidestring& names) {
  // names may already hold entries, so the count before the call shows whether the first lookup
  // added any.
  const size_t before = names.size();
  Odbc().ColumnNames(table, names);
  if (names.size() != before) return;
  // The driver may know the table only without its schema.
  const size_t point = table.find(u'.');
  // E.g. "SCHEMA.ROADS" finds nothing, so "ROADS" is asked; a name with no point is asked again
  // unchanged.
  Odbc().ColumnNames(point == std::u16string_view::npos ? table : table.substr(point + 1), names);
}

void TOdbc::OracleGetTableNames(lode::engine::TGeoArrayWidestring& names) {
  // Each part catches its own failure, so if one part is refused the other is still listed.
  OracleList(sql::odbc::kOracleViews, names);
  OracleList(sql::odbc::kOracleTables, names);
}

void TOdbc::OracleList(const sql::odbc::OracleListing& listing, lode::engine::TGeoArrayWidestring& names) {
  try {
    IQueryBuilder* raw = nullptr;
    Clone(&raw);
    // Adopt takes over the reference Clone handed out, so the clone is released on leaving the
    // scope, also on a throw.
    ComPtr<IQueryBuilder> clone = ComPtr<IQueryBuilder>::Adopt(raw);
    sql::odbc::ApplyOracleListing(*clone.get(), listing);
    clone->PrepareSelect();
    if (clone->Open() != S_OK) throw lode::db::Error(Utf8(clone->GetLastError()));
    for (clone->First(); !clone->Eof(); clone->Next()) {
      lode::db::Dataset& row = clone->Fields();
      // Each row gives OWNER and NAME, joined as "OWNER.NAME", the form ListedTableSql quotes part
      // by part.
      names.push_back(row.Fields(0).AsWString() + u"." + row.Fields(1).AsWString());
    }
    clone->Close();
  } catch (const std::exception& e) {
    // A part the user may not read is skipped; what was listed so far stays.
    const std::string text = Format(listing.errorText, {e.what()});
    LogExcept(text);
    lastError_ = Utf16(text);
  }
}

// --- what a read-only source does not carry ----------------------------------------------

HRESULT TOdbc::NotImplemented(std::string_view method) {
  // The message names the method, e.g. "TOdbc.DB_Truncate. Not implemented"; S_FALSE is the result
  // handed back.
  return Fail(Format("TOdbc.%s. Not implemented", {method}), S_FALSE);
}

HRESULT TOdbc::DB_CreateTable(std::u16string_view) { return NotImplemented("DB_CreateTable"); }
HRESULT TOdbc::DB_DropTable(std::u16string_view) { return NotImplemented("DB_DropTable"); }
// Unlike its neighbours it returns S_FALSE without a message.
HRESULT TOdbc::DB_AddColumn(std::u16string_view, std::u16string_view) { return S_FALSE; }
HRESULT TOdbc::DB_AlterTable(TGeoTypeData, std::u16string_view, std::u16string_view, std::u16string_view) {
  return NotImplemented("DB_AlterTable");
}
HRESULT TOdbc::DB_DropColumn(std::u16string_view, std::u16string_view) { return NotImplemented("DB_DropColumn"); }
HRESULT TOdbc::DB_AlterTableFK(std::u16string_view, std::u16string_view, std::u16string_view, std::u16string_view) {
  return NotImplemented("DB_AlterTableFK");
}
HRESULT TOdbc::TableExists(std::u16string_view) { return NotImplemented("TableExists"); }
HRESULT TOdbc::ColumnExists(std::u16string_view, std::u16string_view) { return NotImplemented("ColumnExists"); }
HRESULT TOdbc::DB_Truncate(std::u16string_view) { return NotImplemented("DB_Truncate"); }
bool TOdbc::DB_NULL_FLAG(std::u16string_view, std::u16string_view) {
  // The HRESULT is dropped; false is the answer given.
  NotImplemented("DB_NULL_FLAG");
  return false;
}
HRESULT TOdbc::DB_ALTER_POSITION(std::u16string_view, std::u16string_view, uint8_t) {
  return NotImplemented("DB_ALTER_POSITION");
}
HRESULT TOdbc::DB_DataInsert(std::u16string_view, std::u16string_view, std::u16string_view, int32_t* id) {
  // -1 stands for no row id, set before the refusal.
  if (id) *id = -1;
  return NotImplemented("DB_DataInsert");
}
HRESULT TOdbc::DB_DataDelete(std::u16string_view, int32_t) { return NotImplemented("DB_DataDelete"); }
HRESULT TOdbc::DB_GEN_ID(std::u16string_view, int32_t* id) {
  if (id) *id = -1;
  return NotImplemented("DB_GEN_ID");
}
HRESULT TOdbc::DB_AlterTriggerDATETIME(std::u16string_view, std::u16string_view) {
  return NotImplemented("DB_AlterTriggerDATETIME");
}
HRESULT TOdbc::DB_AlterTableUNIQUE(std::u16string_view, std::u16string_view) {
  return NotImplemented("DB_AlterTableUNIQUE");
}
HRESULT TOdbc::DB_DropTriggerDATETIME(std::u16string_view, std::u16string_view) {
  return NotImplemented("DB_DropTriggerDATETIME");
}
HRESULT TOdbc::DB_CreateIndex(std::u16string_view, std::u16string_view) { return NotImplemented("DB_CreateIndex"); }

}  // namespace lode::engine
