/*
 * Copies one table's rows from an ODBC source into the importer's in-memory staging table, which
 * the table import then reads through the prepared rows_ cursor. The caller names the source table
 * and an optional filter, links the columns, then calls LoadFromODBC. Load checks those settings
 * and finds the table in the source's own list. It selects the rows under the translated filter
 * and stages each field as TEXT, putting in defaults and separators on the way. TODBCImport's
 * slots only wrap the core methods in GuardVoid or GuardHr.
 */
#include "exchange/odbc_import.h"

#include <algorithm>
#include <optional>

#include "core/base/kernellogger.h"
#include "core/base/text.h"
#include "core/object/factories.h"
#include "core/sql/odbc.h"
#include "exchange/odbc_list.h"
#include "lode/ascii.h"
#include "tables/table_editor.h"

namespace lode::engine {

namespace {

// A column name for SQLite: in double quotes, inner ones doubled.
std::string QuotedName(std::u16string_view name) {
  // For example a"b becomes "a""b", outer quotes included.
  std::string out = "\"";
  for (char c : Utf8(name)) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// The position of name in list, exactly first, then without regard to case; -1 for none.
int32_t FindName(const TGeoArrayWidestring& list, std::u16string_view name) {
  // The exact pass comes first, so an exactly matching entry wins over an earlier one that differs
  // only in case.
  auto it = std::find(list.begin(), list.end(), name);
  if (it != list.end()) return static_cast<int32_t>(it - list.begin());
  const std::u16string lower = UnicodeLower(name);
  for (size_t i = 0; i < list.size(); ++i)
    if (UnicodeLower(list[i]) == lower) return static_cast<int32_t>(i);
  return -1;
}

struct ProcLog {
  explicit ProcLog(const char* name) : name_(name) { LogProcStart(name_); }
  ~ProcLog() { LogProcEnd(name_); }
  const char* name_;
};

}  // namespace

TODBCImportCore::TODBCImportCore(IQueryBuilder* connector) : connector_(connector) {}

void TODBCImportCore::SetTableName(std::u16string_view name) {
  SourceTable = name;
  LogInfo(Format("TODBCImport.TableName: %s", {name}));
}

void TODBCImportCore::SetFilterText(std::u16string_view text) {
  SQLFilter = text;
  LogInfo(Format("TODBCImport.SetSQLFilter: %s", {text}));
}

HRESULT TODBCImportCore::CheckSettings(std::u16string& msg) {
  msg.clear();
  if (SourceTable.empty()) {
    msg = u"table name is missing";
    Refuse(Format("TODBCImport.Check: %s, S_FALSE", {msg}));
    return S_FALSE;
  }
  // S_OK needs at least one link and lists of equal length. For example, three table columns
  // against two sources gives E_SEQUENCE_OPERATIONS, with both counts in msg.
  if (!TableColumns.empty() && TableColumns.size() == SourceColumns.size()) return S_OK;
  msg = Utf16(Format("TODBCImport.Check: items count %d in GetColumns <> %d in GetSource, E_SEQUENCE_OPERATIONS",
                     {TableColumns.size(), SourceColumns.size()}));
  Refuse(Utf8(msg));
  return E_SEQUENCE_OPERATIONS;
}

// Having no value means the field is bound as SQL NULL. A field whose source name in TableHeader
// matches a default column takes the entry at that column's position in DefaultValues. With no
// default values, or a position past their end, it takes the text NULL.
std::optional<std::string> TODBCImportCore::StagedValue(size_t field, bool null, std::string_view text,
                                                        bool floating) const {
  std::optional<std::string> value;
  if (!null) value = std::string(text);
  if (!DefaultColumns.empty() && field < TableHeader.size()) {
    if (const int32_t p = FindName(DefaultColumns, TableHeader[field]); p >= 0) {
      if (DefaultValues.empty()) return "NULL";
      value = static_cast<size_t>(p) < DefaultValues.size() ? Utf8(DefaultValues[p]) : std::string("NULL");
    }
  }
  // Only fields the cursor reports as floating have their commas replaced. With '.' as
  // DecimalSeparator, "2,75" is staged as "2.75".
  if (floating && value) std::replace(value->begin(), value->end(), ',', DecimalSeparator);
  return value;
}

HRESULT TODBCImportCore::Load() {
  ProcLog proc("TODBCImport.LoadFromODBC");
  std::u16string msg;
  if (HRESULT r = CheckSettings(msg); r != S_OK) return r;
  // The header is rebuilt from the cursor below, and StagedValue reads it by field index while
  // rows are inserted.
  TableHeader.clear();
  LogInfo(Format("TODBCImport.LoadFromODBC. TableName: %s", {SourceTable}));
  if (!Staging()) throw std::runtime_error("the staging database is not open");
  auto* source = dynamic_cast<TOdbc*>(ComObject::FromInterface(connector_.get()));
  if (!source) throw std::runtime_error("the connector is not an ODBC source");

  // The table is read under the name the source lists, never under the caller's text.
  ComPtr<IGeoODBC> list;
  ComPtr<IGeoTableODBC> item;
  auto* listed = CreateODBCList(list.out(), connector_.get()) == S_OK
                     ? dynamic_cast<TGeoODBCCore*>(ComObject::FromInterface(list.get()))
                     : nullptr;
  if (!listed || listed->ItemNamed(SourceTable, item.out()) != S_OK || !item)
    throw std::runtime_error(Format("table %s is not in the source's table list", {SourceTable}));
  auto* table = dynamic_cast<TTableCore*>(ComObject::FromInterface(item.get()));
  if (!table) throw std::runtime_error("the source table is not a table read through ODBC");

  // The condition is checked and written as the table's own filter is: its names are the
  // source's columns, quoted; values stay literals of the filter language.
  std::string where;
  if (!TrimBlanks(Utf8(SQLFilter)).empty()) {
    std::string error;
    if (table->RecalcCoordsInDBFilter(SQLFilter, where, error) != S_OK) throw std::runtime_error(error);
  }
  std::string select = "SELECT * FROM " + Utf8(source->ListedTableSql(table->DBName()));
  if (!where.empty()) select += " WHERE " + where;
  LogSQL("TODBCImport.LoadFromODBC: " + select);
  std::unique_ptr<db::OdbcCursor> cursor = source->OpenCursor(select);

  std::string create = std::string("CREATE TABLE ") + kStagingTable + "(";
  std::string values;
  std::vector<bool> floating;
  // Fields A and B give CREATE TABLE tblMEMORY("A" TEXT,"B" TEXT) and the placeholders ?,?. The
  // insert below therefore binds one parameter per field, in cursor order.
  for (int i = 0; i < cursor->FieldCount(); ++i) {
    const std::u16string name = Utf16(cursor->FieldName(i));
    TableHeader.push_back(name);
    create += (i ? "," : "") + QuotedName(name) + " TEXT";
    values += i ? ",?" : "?";
    floating.push_back(cursor->Kind(i) == db::FieldKind::Float);
  }
  create += ")";
  LogSQL("TODBCImport.LoadFromODBC: " + create);
  {
    // The block ends this query before the insert is prepared on the same connection.
    db::Query query(Staging());
    query.SetSingleStatement(true);
    query.SetSQL(create);
    query.Execute();
  }
  // RowCount keeps its earlier value if Load throws before this point; from here it counts the
  // inserted rows.
  RowCount = 0;
  if (TableHeader.empty()) throw std::runtime_error("the source table has no columns");
  const std::string insert = std::string("INSERT INTO ") + kStagingTable + " VALUES (" + values + ")";
  LogSQL("TODBCImport.LoadFromODBC: " + insert);
  // The insert is prepared once and bound again for every row.
  std::unique_ptr<db::SqliteStatement> insertRow = db::SqliteConnection::Prepare(Staging(), insert);
  while (cursor->Next()) {
    for (int i = 0; i < cursor->FieldCount(); ++i) {
      const std::optional<std::string> value =
          StagedValue(static_cast<size_t>(i), cursor->IsNull(i), cursor->Text(i), floating[static_cast<size_t>(i)]);
      if (value)
        insertRow->BindText(i, *value);
      else
        insertRow->BindNull(i);
    }
    // Each row goes into the staging connection's open transaction.
    insertRow->Execute();
    ++RowCount;
  }
  // The ODBC cursor is released once every row is staged, and rows_ becomes the SQLite cursor that
  // StagedRows hands out.
  cursor.reset();
  rows_ = db::SqliteConnection::Prepare(Staging(), std::string("SELECT * FROM ") + kStagingTable);
  return S_OK;
}

void TODBCImport::TableName(const char16_t* name) {
  GuardVoid(this, "TODBCImport.TableName", [&] { SetTableName(View(name)); });
}

void TODBCImport::SetSQLFilter(const char16_t* text) {
  GuardVoid(this, "TODBCImport.SetSQLFilter", [&] { SetFilterText(View(text)); });
}

HRESULT TODBCImport::LoadFromODBC() {
  return GuardHr(this, "TODBCImport.LoadFromODBC", [&] { return Load(); });
}

HRESULT TODBCImport::Check(std::u16string& msg) {
  // msg is cleared here, so it starts empty even when CheckSettings never runs.
  msg.clear();
  return GuardHr(this, "TODBCImport.Check", [&] { return CheckSettings(msg); });
}

HRESULT CreateODBCImport(IODBCImport** import, IQueryBuilder* connector) {
  // A null out-pointer gives S_FALSE. Otherwise the out-pointer is nulled first, then receives the
  // new importer's ISystemODBCImport view as an IODBCImport, detached so the caller owns that
  // reference.
  if (!import) return S_FALSE;
  *import = nullptr;
  ComPtr<TODBCImport> object = MakeObject<TODBCImport>(connector);
  ComPtr<IODBCImport> i(static_cast<ISystemODBCImport*>(object.get()));
  *import = i.Detach();
  return S_OK;
}

}  // namespace lode::engine
