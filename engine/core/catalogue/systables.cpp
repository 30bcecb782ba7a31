/*
 * Reads and writes the catalogue tables GEOPROJECTS, GEOTABLES, GEOCOLUMNS and GEOPARAMS through
 * IQueryBuilder. Each function opens a StatementScope, either on the builder or on a clone of it.
 * It then prepares a statement, from table, field and where parts or as whole text placed in the
 * select list, and binds parameters by name. Reads Open the statement; writes Commit it. Inside
 * one scope, q.Next() comes before each further statement. Writers that add a column row also
 * alter the physical table and remove the row they added when that step fails. LockRow holds a
 * catalogue row so that position assignment waits for other sessions.
 */
#include "core/catalogue/systables.h"

#include <charconv>

#include "core/base/conventions.h"
#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/base/text.h"
#include "core/sql/statement_scope.h"

namespace lode::engine::catalogue {

namespace {

// The number of names drawn in all, the first included.
constexpr int kTableNameDraws = 16;

// The null GUID marks an absent parent table or parent column.
bool IsNull(const GUID& g) { return g == lode::kNullGuid; }

void BindGuidOrNull(IQueryBuilder* q, std::string_view name, const GUID& g) {
  // Writes SQL NULL for the null GUID, so IS NULL conditions match the row.
  if (IsNull(g))
    q->ParamByNameNull(name);
  else
    q->ParamByNameGuid(name, g);
}

// Opens the prepared statement: whether it gave at least one row. A statement that fails
// to open counts as no row (its failure is in the builder's log and last error).
bool HasRows(StatementScope& q) { return q->Open() == S_OK && q->RecordCount() > 0; }

// A whole statement kept in the select list, so that its parameters can be bound.
void PrepareStatement(StatementScope& q, std::string_view text) {
  // The whole statement sits in the select list, and PrepareFields prepares it so that its :NAME
  // parameters can be bound.
  q->SetSelectFields(Utf16(text));
  q->PrepareFields();
}

HRESULT UpsertParams(StatementScope& q, const GUID& id, std::string_view json) {
  PrepareStatement(q, kParamsUpsertSql);
  q->ParamByNameGuid("GPR_ID", id);
  q->ParamByNameA("GPR_JSON", json);
  // The result is the commit's.
  return q.Commit();
}

// Binds the values of a column definition that the name lists below use.
void BindColumn(IQueryBuilder* q, const NameList& names, const ColumnRow& c) {
  // Each listed name must have a branch here: an unknown one throws lode::db::Error partway
  // through binding. GC_TABLEID and GC_PID may be bound as NULL.
  for (std::string_view n : names) {
    if (n == "GC_PROJECTID")
      q->ParamByNameGuid(n, c.ProjectID);
    else if (n == "GC_TABLEID")
      BindGuidOrNull(q, n, c.TableID);
    else if (n == "GC_ID")
      q->ParamByNameGuid(n, c.ID);
    else if (n == "GC_COLUMN")
      q->ParamByNameW(n, c.DBName);
    else if (n == "GC_NAME")
      q->ParamByNameW(n, c.Name);
    else if (n == "GC_TYPEDATE")
      q->ParamByNameInt(n, c.TypeData);
    else if (n == "GC_TYPECOL")
      q->ParamByNameInt(n, c.Group);
    else if (n == "GC_ISUSERCOL")
      q->ParamByNameBool(n, c.IsUserCol);
    else if (n == "GC_ISCOMP")
      q->ParamByNameBool(n, c.IsComp);
    else if (n == "GC_DEFAULT")
      q->ParamByNameW(n, c.Default);
    else if (n == "GC_DATA")
      q->ParamByNameA(n, c.DataText);
    else if (n == "GC_MIN")
      q->ParamByNameDouble(n, c.Min);
    else if (n == "GC_MAX")
      q->ParamByNameDouble(n, c.Max);
    else if (n == "GC_MEASURE")
      q->ParamByNameInt(n, c.Measure);
    else if (n == "GC_POSITION")
      q->ParamByNameInt(n, c.Position);
    else if (n == "GC_COLOR")
      q->ParamByNameInt(n, c.Color);
    else if (n == "GC_FORMULA")
      q->ParamByNameW(n, c.Formula);
    else if (n == "GC_PID")
      BindGuidOrNull(q, n, c.PID);
    else if (n == "GC_ITEMS")
      q->ParamByNameA(n, c.ItemsJson);
    else if (n == "GC_ISATTR")
      q->ParamByNameBool(n, c.IsAttr);
    else if (n == "GC_NULL_FLAG")
      q->ParamByNameBool(n, c.NullFlag);
    else
      throw lode::db::Error("no value for the catalogue column " + std::string(n));
  }
}

// INSERT INTO GEOCOLUMNS of the listed columns, bound from the definition.
HRESULT InsertRow(StatementScope& q, const NameList& names, const ColumnRow& c) {
  q->SetTable(u"GEOCOLUMNS");
  // One list gives both the fields and the parameters in the same order: {GC_ID, GC_NAME} gives
  // "GC_ID,GC_NAME" and ":GC_ID,:GC_NAME".
  q->SetInsertFields(Utf16(ColumnList(names)));
  q->SetValues(Utf16(ParamList(names)));
  q->PrepareInsert();
  BindColumn(q.get(), names, c);
  return q.Commit();
}

// A row written by this call goes again when the physical column behind it failed: a
// catalogue row naming a column that does not exist would break every read of the table.
void RemoveInsertedRow(IQueryBuilder* q, const ColumnRow& c) { DeleteRowByGUID(q, "GEOCOLUMNS", "GC_ID", c.ID); }

}  // namespace

// --- field readers ----------------------------------------------------------------------

void FieldAsGUID(const lode::db::Field& field, GUID& id) { id = field.AsGuid(); }

int32_t FieldAsInteger(const lode::db::Field& field) { return field.AsInteger(); }

// The whole text must parse. Empty text, a partial parse such as "1.5x", a leading space or "+",
// or an out-of-range value gives def.
double FieldAsFloatDef(const lode::db::Field& field, double def) {
  const std::string_view text = field.Text();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? value : def;
}

// Same rule for int32_t: "3000000000" is out of range and gives def.
int32_t FieldAsIntDef(const lode::db::Field& field, int32_t def) {
  const std::string_view text = field.Text();
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? value : def;
}

// --- checks ---------------------------------------------------------------------------------

bool ProjectNameExists(IQueryBuilder* builder, std::u16string_view name) {
  StatementScope q(builder);
  q->SetTable(u"GEOPROJECTS");
  q->SetWhereA("GP_NAME=:NAME");
  q->AddOrderBy(u"GP_ID", kOrderDescending);
  q->PrepareSelect();
  q->ParamByNameW("NAME", name);
  // A statement that fails to open also gives false.
  return HasRows(q);
}

// The physical name is compared case-insensitively through lower(), the caption exactly. The value
// appears twice in the SQL, hence DBNAME1 and DBNAME2. ORDER BY 2 DESC puts a physical-name match
// first, then position decides, and LIMIT 1 reports one clash.
std::optional<ColumnNameClash> FindColumnNameClash(IQueryBuilder* builder, const GUID& tableId,
                                                   std::u16string_view name, std::u16string_view dbName) {
  StatementScope q(builder);
  PrepareStatement(q,
                   "SELECT GC_COLUMN, CASE WHEN lower(GC_COLUMN)=lower(:DBNAME1) THEN 1 ELSE 0 END AS BY_DBNAME "
                   "FROM GEOCOLUMNS WHERE GC_TABLEID=:GC_TABLEID AND (GC_NAME=:GC_NAME OR "
                   "lower(GC_COLUMN)=lower(:DBNAME2)) ORDER BY 2 DESC, GC_POSITION LIMIT 1");
  q->ParamByNameW("DBNAME1", dbName);
  q->ParamByNameW("DBNAME2", dbName);
  q->ParamByNameW("GC_NAME", name);
  q->ParamByNameGuid("GC_TABLEID", tableId);
  if (!HasRows(q)) return std::nullopt;
  return ColumnNameClash{q->FieldByNameA("GC_COLUMN").AsWString(), q->FieldByNameA("BY_DBNAME").AsInteger() == 1};
}

// Another column of the same table, not ownId, that carries this caption; empty when there is
// none.
std::u16string ColumnWithCaption(IQueryBuilder* builder, const GUID& tableId, std::u16string_view name,
                                 const GUID& ownId) {
  StatementScope q(builder);
  PrepareStatement(q,
                   "SELECT GC_COLUMN FROM GEOCOLUMNS WHERE GC_NAME=:GC_NAME AND GC_TABLEID=:GC_TABLEID AND "
                   "GC_ID<>:GC_ID ORDER BY GC_POSITION LIMIT 1");
  q->ParamByNameW("GC_NAME", name);
  q->ParamByNameGuid("GC_TABLEID", tableId);
  q->ParamByNameGuid("GC_ID", ownId);
  if (!HasRows(q)) return {};
  return q->FieldByNameA("GC_COLUMN").AsWString();
}

// k runs over the copies of the project column, those with GC_PID = id. c is another column in a
// copy's table with the caption. The first hit by table name, table ID and then position is
// returned.
std::optional<CaptionHolder> CaptionInCopyTables(IQueryBuilder* builder, const GUID& projectColumnId,
                                                 std::u16string_view name) {
  StatementScope q(builder);
  PrepareStatement(q,
                   "SELECT t.GT_NAME, c.GC_COLUMN FROM GEOCOLUMNS k JOIN GEOTABLES t ON t.GT_ID = k.GC_TABLEID "
                   "JOIN GEOCOLUMNS c ON c.GC_TABLEID = k.GC_TABLEID AND c.GC_ID <> k.GC_ID "
                   "WHERE k.GC_PID = :ID AND c.GC_NAME = :GC_NAME ORDER BY t.GT_NAME, t.GT_ID, c.GC_POSITION LIMIT 1");
  q->ParamByNameGuid("ID", projectColumnId);
  q->ParamByNameW("GC_NAME", name);
  if (!HasRows(q)) return std::nullopt;
  return CaptionHolder{q->FieldByNameA("GT_NAME").AsWString(), q->FieldByNameA("GC_COLUMN").AsWString()};
}

// Project-level columns (GC_TABLEID NULL) other than ownId, by position. A failed Open gives an
// empty list.
std::vector<std::pair<std::u16string, std::u16string>> ProjectColumnNames(IQueryBuilder* builder, const GUID& projectId,
                                                                          const GUID& ownId) {
  StatementScope q(builder);
  PrepareStatement(q,
                   "SELECT GC_COLUMN, GC_NAME FROM GEOCOLUMNS WHERE GC_PROJECTID = :GC_PROJECTID AND GC_TABLEID IS "
                   "NULL AND GC_ID <> :GC_ID ORDER BY GC_POSITION");
  q->ParamByNameGuid("GC_PROJECTID", projectId);
  q->ParamByNameGuid("GC_ID", ownId);
  std::vector<std::pair<std::u16string, std::u16string>> names;
  if (q->Open() != S_OK) return names;
  for (q->First(); !q->Eof(); q->Next())
    names.emplace_back(q->FieldByNameA("GC_COLUMN").AsWString(), q->FieldByNameA("GC_NAME").AsWString());
  return names;
}

// The tables holding a copy of the project column; a failed Open gives an empty list.
std::vector<GUID> CopyTables(IQueryBuilder* builder, const GUID& projectColumnId) {
  StatementScope q(builder);
  PrepareStatement(q, "SELECT GC_TABLEID FROM GEOCOLUMNS WHERE GC_PID = :ID AND GC_TABLEID IS NOT NULL");
  q->ParamByNameGuid("ID", projectColumnId);
  std::vector<GUID> tables;
  if (q->Open() != S_OK) return tables;
  for (q->First(); !q->Eof(); q->Next()) {
    GUID id;
    FieldAsGUID(q->FieldByNameA("GC_TABLEID"), id);
    tables.push_back(id);
  }
  return tables;
}

// nullopt for a missing row, so an empty stored caption stays distinguishable from a missing one.
std::optional<std::u16string> StoredCaption(IQueryBuilder* builder, const GUID& id) {
  StatementScope q(builder);
  PrepareStatement(q, "SELECT GC_NAME FROM GEOCOLUMNS WHERE GC_ID = :ID");
  q->ParamByNameGuid("ID", id);
  if (!HasRows(q)) return std::nullopt;
  return q->FieldByNameA("GC_NAME").AsWString();
}

// A row in the same table with the same data type and group that matches either the caption or the
// physical name.
bool ColumnDefinitionExists(IQueryBuilder* builder, const ColumnRow& column) {
  StatementScope q(builder);
  q->SetTable(u"GEOCOLUMNS");
  q->SetWhereA(
      "(GC_NAME=:GC_NAME OR GC_COLUMN=:GC_COLUMN) AND (GC_TABLEID=:GC_TABLEID) AND (GC_TYPEDATE=:GC_TYPEDATE) AND "
      "(GC_TYPECOL=:GC_TYPECOL)");
  q->PrepareSelect();
  q->ParamByNameW("GC_NAME", column.Name);
  q->ParamByNameW("GC_COLUMN", column.DBName);
  q->ParamByNameGuid("GC_TABLEID", column.TableID);
  q->ParamByNameInt("GC_TYPEDATE", column.TypeData);
  q->ParamByNameInt("GC_TYPECOL", column.Group);
  return HasRows(q);
}

bool TableNameUsed(IQueryBuilder* builder, const TTableData& data, std::u16string_view name) {
  const bool topLevel = IsNull(data.PID);
  StatementScope q(builder);
  q->SetTable(u"GEOTABLES");
  // Two statements because "= NULL" never matches: top-level names are unique among PID-null
  // tables of the project, child names among their parent's children.
  q->SetWhereA(topLevel ? "GT_PROJECTID=:GT_PROJECTID AND GT_NAME=:GT_NAME AND GT_PID IS NULL"
                        : "GT_PROJECTID=:GT_PROJECTID AND GT_NAME=:GT_NAME AND GT_PID=:GT_PID");
  q->PrepareSelect();
  q->ParamByNameGuid("GT_PROJECTID", data.ProjectID);
  q->ParamByNameW("GT_NAME", name);
  if (!topLevel) q->ParamByNameGuid("GT_PID", data.PID);
  return HasRows(q);
}

// The project, parent and ID are read from the live table object by TableDataOf.
bool TableNameExists(IQueryBuilder* builder, IGeoTable* table, std::u16string_view name) {
  TTableData data;
  TableDataOf(data, table);
  return TableNameUsed(builder, data, name);
}

bool ColumnRowExists(IQueryBuilder* builder, const ColumnRow& column) {
  StatementScope q = StatementScope::OnClone(builder);
  // The key is the physical name, within the project, and within the table unless the column is
  // project-level.
  const bool projectColumn = IsNull(column.TableID);
  q->SetTable(u"GEOCOLUMNS");
  q->SetWhereA(projectColumn ? "GC_PROJECTID=:GC_PROJECTID AND GC_COLUMN=:GC_COLUMN AND GC_TABLEID IS NULL"
                             : "GC_PROJECTID=:GC_PROJECTID AND GC_TABLEID=:GC_TABLEID AND GC_COLUMN=:GC_COLUMN");
  q->PrepareSelect();
  q->ParamByNameGuid("GC_PROJECTID", column.ProjectID);
  q->ParamByNameW("GC_COLUMN", column.DBName);
  if (!projectColumn) q->ParamByNameGuid("GC_TABLEID", column.TableID);
  return HasRows(q);
}

std::u16string StoredColumnName(IQueryBuilder* builder, const GUID& id) {
  StatementScope q = StatementScope::OnClone(builder);
  q->SetSelectFields(u"GC_COLUMN");
  q->SetTable(u"GEOCOLUMNS");
  q->SetWhereA("GC_ID=:GC_ID");
  q->PrepareSelect();
  q->ParamByNameGuid("GC_ID", id);
  // Empty when there is no row or the select fails to open.
  if (!HasRows(q)) return {};
  q->First();
  return q->FieldByNameA("GC_COLUMN").AsWString();
}

// --- writers --------------------------------------------------------------------------------

HRESULT InsertColumnRow(IQueryBuilder* builder, const ColumnRow& column) {
  StatementScope q = StatementScope::OnClone(builder);
  HRESULT r = S_OK;
  bool inserted = false;
  // The row is inserted only when absent. The physical column below is still added when the row
  // existed already.
  if (!ColumnRowExists(builder, column)) {
    NameList names = {"GC_PROJECTID", "GC_ID",     "GC_COLUMN",   "GC_NAME", "GC_TYPEDATE", "GC_TYPECOL",
                      "GC_ISUSERCOL", "GC_ISCOMP", "GC_POSITION", "GC_DATA", "GC_ISATTR"};
    // Optional values are listed only when set, so unset ones are not written and keep the table's
    // default.
    if (!IsNull(column.TableID)) names.push_back("GC_TABLEID");
    if (!IsNull(column.PID)) names.push_back("GC_PID");
    if (column.HasItems) names.push_back("GC_ITEMS");
    r = InsertRow(q, names, column);
    inserted = r == S_OK;
  }
  // Stops after an insert failure, and for a project-level column, which has no physical column.
  if (r != S_OK || IsNull(column.TableID)) return r;
  q.Next();

  // The physical column, also when the row was there already.
  r = q->DB_AlterTable(static_cast<TGeoTypeData>(column.TypeData), column.TableDBName, column.DBName, u"1500");
  // Each step runs only after the one before it succeeded.
  if (r == S_OK && column.TypeData == gtdDatetime) r = q->DB_AlterTriggerDATETIME(column.TableDBName, column.DBName);
  if (r == S_OK && column.Group == ggColMPoint)
    r = q->DB_AlterTableFK(column.TableDBName, u"MPOINTS", column.DBName, u"IDPOINT");
  // Only a row added by this call is removed; one found existing stays.
  if (r != S_OK && inserted) RemoveInsertedRow(q.get(), column);
  return r;
}

HRESULT AddSystemColumn(IQueryBuilder* builder, const ColumnRow& column) {
  StatementScope q = StatementScope::OnClone(builder);
  HRESULT r = S_OK;
  bool inserted = false;
  if (!ColumnRowExists(builder, column)) {
    NameList names = {"GC_PROJECTID", "GC_TABLEID",  "GC_ID",      "GC_COLUMN",
                      "GC_NAME",      "GC_TYPEDATE", "GC_TYPECOL", "GC_POSITION"};
    if (!IsNull(column.PID)) names.push_back("GC_PID");
    if (column.HasItems) names.push_back("GC_ITEMS");
    r = InsertRow(q, names, column);
    inserted = r == S_OK;
  }
  // The ID column is made together with its table.
  if (r == S_OK && column.Group != ggColID) {
    q.Next();
    r = q->DB_AlterTable(static_cast<TGeoTypeData>(column.TypeData), column.TableDBName, column.DBName, column.Default);
    // The row is removed only when this call inserted it.
    if (r != S_OK && inserted) RemoveInsertedRow(q.get(), column);
  }
  return r;
}

HRESULT UpdateColumnRow(IQueryBuilder* builder, const ColumnRow& column) {
  StatementScope q = StatementScope::OnClone(builder);
  const NameList names = {"GC_NAME",  "GC_ISCOMP",  "GC_DEFAULT",  "GC_DATA",  "GC_MIN",
                          "GC_MAX",   "GC_MEASURE", "GC_POSITION", "GC_COLOR", "GC_FORMULA",
                          "GC_ITEMS", "GC_ISATTR",  "GC_NULL_FLAG"};
  q->SetTable(u"GEOCOLUMNS");
  q->SetUpdateList(Utf16(ParamAssignListComma(names)));
  q->SetWhereA("GC_ID=:GC_ID");
  q->PrepareUpdate();
  BindColumn(q.get(), names, column);
  q->ParamByNameGuid("GC_ID", column.ID);
  // This commit alone decides the result; the parameters step below cannot change it.
  const HRESULT r = q.Commit();

  // The "Associated" parameter lives in the column's GEOPARAMS row.
  q.Next();
  q->SetTable(u"GEOPARAMS");
  q->SetSelectFields(u"GPR_JSON");
  q->SetWhereA("GPR_ID=:GPR_ID");
  q->PrepareSelect();
  q->ParamByNameGuid("GPR_ID", column.ID);
  // A missing row reads as no parameters.
  std::string stored = "{}";
  if (HasRows(q)) {
    q->First();
    stored = q->FieldByNameA("GPR_JSON").AsString();
  }

  // A stored text that is not a JSON object counts as no parameters.
  Json params = ParseJson(stored);
  if (!params.is_object()) params = Json::object();
  // A null Associated leaves any stored value in place.
  if (!IsNull(column.Associated)) params["Associated"] = GuidToClearString(column.Associated);
  const std::string text = WriteJson(params, JsonStyle::Compact);
  // "{}" means there is nothing to store, so no empty row is created. A stored "{}" with a null
  // Associated writes nothing.
  if (text != "{}") {
    q.Next();
    UpsertParams(q, column.ID, text);  // its outcome leaves the result alone
  }
  return r;
}

// Copies are the rows whose GC_PID is this column's ID. GC_DATA, GC_POSITION and GC_NULL_FLAG are
// not in the list, so each copy keeps its own.
HRESULT UpdateColumnCopies(IQueryBuilder* builder, const ColumnRow& column) {
  StatementScope q = StatementScope::OnClone(builder);
  const NameList names = {"GC_NAME",    "GC_ISCOMP", "GC_DEFAULT", "GC_MIN",   "GC_MAX",
                          "GC_MEASURE", "GC_COLOR",  "GC_FORMULA", "GC_ITEMS", "GC_ISATTR"};
  q->SetTable(u"GEOCOLUMNS");
  q->SetUpdateList(Utf16(ParamAssignListComma(names)));
  q->SetWhereA("GC_PID=:GC_PID");
  q->PrepareUpdate();
  BindColumn(q.get(), names, column);
  q->ParamByNameGuid("GC_PID", column.ID);
  return q.Commit();
}

HRESULT PropagateComponentParams(IQueryBuilder* builder, const GUID& id, std::string_view paramsJson) {
  StatementScope q = StatementScope::OnClone(builder);

  // 1. The copies of the project column.
  q->SetSelectFields(u"GC_ID");
  q->SetTable(u"GEOCOLUMNS");
  q->SetWhereA("GC_PID = :GC_PID");
  q->PrepareSelect();
  q->ParamByNameGuid("GC_PID", id);
  std::vector<GUID> copies;
  // A failed Open leaves no copies, and the steps below still run.
  if (q->Open() == S_OK) {
    for (q->First(); !q->Eof(); q->Next()) {
      GUID copy;
      FieldAsGUID(q->FieldByNameA("GC_ID"), copy);
      copies.push_back(copy);
    }
  }

  // 2. Their parameters.
  for (const GUID& copy : copies) {
    q.Next();
    // Each copy's parameters row gets the same text; the outcomes are not checked.
    UpsertParams(q, copy, paramsJson);
  }

  // 3. The condition part of GC_DATA, then 4. the list items, copied from the project
  // column as stored (NULL stays NULL).
  for (const char* column : {"GC_DATA", "GC_ITEMS"}) {
    q.Next();
    q->SetSelectFields(Utf16(column));
    q->SetTable(u"GEOCOLUMNS");
    q->SetWhereA("GC_ID = :GC_ID");
    q->PrepareSelect();
    q->ParamByNameGuid("GC_ID", id);
    // By this point, the parameters and, on the GC_ITEMS pass, GC_DATA are already written.
    if (!HasRows(q)) return S_FALSE;  // the project column's row is gone
    q->First();
    const lode::db::Field& field = q->FieldByNameA(column);
    const bool isNull = field.IsNull();
    std::string text = field.AsString();
    if (std::string_view(column) == "GC_DATA") {
      const Json data = ParseJson(text);
      // Only the Condition object is passed on. For {"Condition": {...}, "X": 1}, the copies get
      // '{ "Condition" : {...}}'. Without a Condition object, the text is copied whole.
      if (data.is_object() && data.contains("Condition") && data["Condition"].is_object())
        text = "{ \"Condition\" : " + WriteJson(data["Condition"], JsonStyle::Compact) + "}";
    }
    q.Next();
    // The column name comes from the fixed pair above and is pasted into the SQL.
    PrepareStatement(q, std::string("UPDATE GEOCOLUMNS SET ") + column + " = :VALUE WHERE GC_PID = :GC_PID");
    if (isNull)
      q->ParamByNameNull("VALUE");
    else
      q->ParamByNameA("VALUE", text);
    q->ParamByNameGuid("GC_PID", id);
    // The commit's outcome does not change the result, which is S_OK once both passes have read
    // their value.
    q.Commit();
  }
  return S_OK;
}

HRESULT WriteParamsRow(IQueryBuilder* builder, const GUID& id, std::string_view json) {
  StatementScope q = StatementScope::OnClone(builder);
  return UpsertParams(q, id, json);
}

HRESULT DeleteRowByGUID(IQueryBuilder* builder, std::string_view table, std::string_view column, const GUID& id) {
  StatementScope q = StatementScope::OnClone(builder);
  q->SetTable(Utf16(table));
  // Table and column are pasted into the SQL text; only the ID is a parameter.
  q->SetWhereA(std::string(column) + "=:ID");
  q->PrepareDelete();
  q->ParamByNameGuid("ID", id);
  return q.Commit();
}

// --- column positions -----------------------------------------------------------------------

HRESULT ReadColumnPlaces(IQueryBuilder* builder, const GUID& tableId, std::vector<ColumnPlace>& places) {
  // Cleared first, so a failed Open leaves an empty list.
  places.clear();
  StatementScope q = StatementScope::OnClone(builder);
  q->SetSelectFields(u"GC_ID, GC_POSITION");
  q->SetTable(u"GEOCOLUMNS");
  q->SetWhereA("GC_TABLEID=:GC_TABLEID");
  q->AddOrderBy(u"GC_POSITION", kOrderAscending);
  q->PrepareSelect();
  q->ParamByNameGuid("GC_TABLEID", tableId);
  const HRESULT r = q->Open();
  if (r != S_OK) return r;
  // The field references are taken once and read at each row as the cursor moves.
  const lode::db::Field& id = q->FieldByNameA("GC_ID");
  const lode::db::Field& position = q->FieldByNameA("GC_POSITION");
  for (q->First(); !q->Eof(); q->Next()) places.push_back({id.AsGuid(), position.AsInteger()});
  return S_OK;
}

// The i-th entry gets position i, and entries already there are skipped. Positions 0, 2, 5 update
// only the second and third rows, to 1 and 2. The result is the last update's commit, S_OK when no
// update was needed.
HRESULT WriteDensePositions(IQueryBuilder* builder, const std::vector<ColumnPlace>& order) {
  StatementScope q = StatementScope::OnClone(builder);
  HRESULT r = S_OK;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].Position == static_cast<int32_t>(i)) continue;
    q.Next();
    q->SetTable(u"GEOCOLUMNS");
    q->SetUpdateList(u"GC_POSITION = :GC_POSITION");
    q->SetWhereA("GC_ID = :GC_ID");
    q->PrepareUpdate();
    q->ParamByNameInt("GC_POSITION", static_cast<int32_t>(i));
    q->ParamByNameGuid("GC_ID", order[i].ID);
    r = q.Commit();
  }
  return r;
}

namespace {

// SELECT ... FOR UPDATE of one catalogue row, then whether the run still sees it. The lock
// is taken as a write, since a read would not open the run's transaction; the read after it
// joins that transaction. A row deleted by a session we waited for is not locked, and the
// read does not find it either.
HRESULT LockRow(IQueryBuilder* builder, std::string_view table, std::string_view idColumn, const GUID& id) {
  // A clone of the builder, so the lock statements do not touch the caller's statement.
  StatementScope q = StatementScope::OnClone(builder);
  const std::string column(idColumn);
  PrepareStatement(q, "SELECT " + column + " FROM " + std::string(table) + " WHERE " + column + " = :ID FOR UPDATE");
  q->ParamByNameGuid("ID", id);
  // Committed as a write, which opens the run's transaction and holds the lock until it ends.
  if (const HRESULT r = q.Commit(); r != S_OK) return r;
  q.Next();
  PrepareStatement(q, "SELECT " + column + " FROM " + std::string(table) + " WHERE " + column + " = :ID");
  q->ParamByNameGuid("ID", id);
  if (const HRESULT r = q->Open(); r != S_OK) return r;
  // E_EMPTY_LIST when the row is gone after the wait.
  return q->RecordCount() > 0 ? S_OK : E_EMPTY_LIST;
}

}  // namespace

HRESULT LockTableRow(IQueryBuilder* builder, const GUID& tableId) {
  return LockRow(builder, "GEOTABLES", "GT_ID", tableId);
}

HRESULT LockProjectRow(IQueryBuilder* builder, const GUID& projectId) {
  return LockRow(builder, "GEOPROJECTS", "GP_ID", projectId);
}

HRESULT ProjectHasTables(IQueryBuilder* builder, const GUID& projectId, bool& hasTables) {
  StatementScope q = StatementScope::OnClone(builder);
  PrepareStatement(q, "SELECT GT_ID FROM GEOTABLES WHERE GT_PROJECTID = :ID LIMIT 1");
  q->ParamByNameGuid("ID", projectId);
  const HRESULT r = q->Open();
  // A failed Open also leaves hasTables false; the failure is returned in r.
  hasTables = r == S_OK && q->RecordCount() > 0;
  return r;
}

HRESULT ColumnRowsExisting(IQueryBuilder* builder, const std::vector<GUID>& ids, std::vector<bool>& exists) {
  // Pre-filled with false. The first failed Open returns at once, leaving later entries false.
  exists.assign(ids.size(), false);
  StatementScope q = StatementScope::OnClone(builder);
  for (size_t i = 0; i < ids.size(); ++i) {
    q.Next();
    PrepareStatement(q, "SELECT GC_ID FROM GEOCOLUMNS WHERE GC_ID = :ID");
    q->ParamByNameGuid("ID", ids[i]);
    if (const HRESULT r = q->Open(); r != S_OK) return r;
    exists[i] = q->RecordCount() > 0;
  }
  return S_OK;
}

HRESULT NextColumnPosition(IQueryBuilder* builder, const GUID& tableId, int32_t& position) {
  // Held to the end of the run: a second session waits here and then reads our columns.
  if (const HRESULT r = LockTableRow(builder, tableId); r != S_OK) return r;
  std::vector<ColumnPlace> places;
  if (const HRESULT r = ReadColumnPlaces(builder, tableId, places); r != S_OK) return r;
  // The number of the table's columns: three columns give 3. This is the next free position when
  // positions are dense, as WriteDensePositions leaves them.
  position = static_cast<int32_t>(places.size());
  return S_OK;
}

// --- table rows -----------------------------------------------------------------------------

HRESULT InsertTableRow(IQueryBuilder* builder, const TTableData& data) {
  const bool child = !IsNull(data.PID);
  NameList names = {"GT_PROJECTID", "GT_ID"};
  // GT_PID is listed only for a child table, so a top-level table keeps NULL there.
  if (child) names.push_back("GT_PID");
  names.insert(names.end(), {"GT_NAME", "GT_TYPE", "GT_TABLE"});
  StatementScope q = StatementScope::OnClone(builder);
  q->SetTable(u"GEOTABLES");
  q->SetInsertFields(Utf16(ColumnList(names)));
  q->SetValues(Utf16(ParamList(names)));
  q->PrepareInsert();
  q->ParamByNameGuid("GT_PROJECTID", data.ProjectID);
  q->ParamByNameGuid("GT_ID", data.ID);
  if (child) q->ParamByNameGuid("GT_PID", data.PID);
  q->ParamByNameW("GT_NAME", data.Name);
  q->ParamByNameInt("GT_TYPE", data.Group);
  q->ParamByNameW("GT_TABLE", data.DBName);
  return q.Commit();
}

HRESULT UpdateTableName(IQueryBuilder* builder, const GUID& id, std::u16string_view name) {
  StatementScope q = StatementScope::OnClone(builder);
  q->SetTable(u"GEOTABLES");
  q->SetUpdateList(Utf16(ParamAssignListComma({"GT_NAME"})));
  q->SetWhereA("GT_ID=:GT_ID");
  q->PrepareUpdate();
  q->ParamByNameW("GT_NAME", name);
  q->ParamByNameGuid("GT_ID", id);
  return q.Commit();
}

HRESULT DeleteTableRows(IQueryBuilder* builder, const GUID& id) {
  // Runs in this order. Parameters of the table's columns go first, while the subquery can still
  // find the columns. Then the columns, the table row, and the table's own parameters. The loop
  // stops at the first failure.
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM GEOPARAMS WHERE GPR_ID IN (SELECT GC_ID FROM GEOCOLUMNS WHERE GC_TABLEID = :ID)",
      "DELETE FROM GEOCOLUMNS WHERE GC_TABLEID = :ID",
      "DELETE FROM GEOTABLES WHERE GT_ID = :ID",
      "DELETE FROM GEOPARAMS WHERE GPR_ID = :ID",
  };
  StatementScope q = StatementScope::OnClone(builder);
  HRESULT r = S_OK;
  for (std::string_view statement : kStatements) {
    q.Next();
    PrepareStatement(q, statement);
    q->ParamByNameGuid("ID", id);
    r = q.Commit();
    if (r != S_OK) break;
  }
  return r;
}

HRESULT ReadTableSubtree(IQueryBuilder* builder, const GUID& rootId, std::vector<SubtreeRow>& rows) {
  rows.clear();
  StatementScope q = StatementScope::OnClone(builder);
  // The root has depth 0, and each child is one deeper than its parent. Recursion stops at
  // kMaxTableDepth, so even a GT_PID cycle ends. No ORDER BY is given.
  PrepareStatement(q,
                   "WITH RECURSIVE sub(id, dbname, depth) AS ("
                   "SELECT GT_ID, GT_TABLE, 0 FROM GEOTABLES WHERE GT_ID = :ID "
                   "UNION ALL SELECT t.GT_ID, t.GT_TABLE, s.depth + 1 FROM GEOTABLES t JOIN sub s ON t.GT_PID = s.id "
                   "WHERE s.depth < " +
                       std::to_string(kMaxTableDepth) + ") SELECT id, dbname, depth FROM sub");
  q->ParamByNameGuid("ID", rootId);
  if (const HRESULT r = q->Open(); r != S_OK) return r;
  const lode::db::Field& id = q->FieldByNameA("id");
  const lode::db::Field& dbName = q->FieldByNameA("dbname");
  const lode::db::Field& depth = q->FieldByNameA("depth");
  for (q->First(); !q->Eof(); q->Next()) rows.push_back({id.AsGuid(), dbName.AsString(), depth.AsInteger()});
  return S_OK;
}

namespace {

// A catalogue row without its table keeps its name too: the unique index on
// lower(GT_TABLE) would refuse the new row, and the old row would name the new table.
bool TableDBNameTaken(StatementScope& q, const std::string& name) {
  q.Next();
  // A name is taken when a physical table with that name exists, or when any catalogue row names
  // it in any letter case.
  if (q->TableExists(Utf16(name)) == S_OK) return true;
  q.Next();
  q->SetTable(u"GEOTABLES");
  q->SetSelectFields(u"GT_ID");
  q->SetWhereA("lower(GT_TABLE)=lower(:GT_TABLE)");
  q->PrepareSelect();
  q->ParamByNameA("GT_TABLE", name);
  return HasRows(q);
}

}  // namespace

std::u16string NewFreeTableDBName(IQueryBuilder* builder, uint8_t group,
                                  const std::function<std::string(uint8_t)>& draw) {
  StatementScope q = StatementScope::OnClone(builder);
  std::string name = draw(group);
  // With n running from 1 to kTableNameDraws - 1, at most kTableNameDraws names are tried. The
  // last one is returned even when it is taken.
  for (int n = 1; n < kTableNameDraws && TableDBNameTaken(q, name); ++n) name = draw(group);
  return Utf16(name);
}

namespace {

// Opens the prepared GEOTABLES statement and reads its row into data when it found exactly one.
bool ReadTableRow(StatementScope& q, TTableData& data) {
  // Zero rows or several rows both give false.
  if (q->Open() != S_OK || q->RecordCount() != 1) return false;
  q->First();
  FieldAsGUID(q->FieldByNameA("GT_PROJECTID"), data.ProjectID);
  FieldAsGUID(q->FieldByNameA("GT_ID"), data.ID);
  FieldAsGUID(q->FieldByNameA("GT_PID"), data.PID);
  data.Name = q->FieldByNameA("GT_NAME").AsWString();
  data.Group = FieldAsInteger(q->FieldByNameA("GT_TYPE"));
  data.DBName = q->FieldByNameA("GT_TABLE").AsWString();
  return true;
}

}  // namespace

bool ReadTableData(IQueryBuilder* builder, const GUID& id, TTableData& data) {
  // Reset first, so a false result leaves a default value.
  data = TTableData{};
  StatementScope q = StatementScope::OnClone(builder);
  q->SetTable(u"GEOTABLES");
  q->SetWhereA("GT_ID=:GT_ID");
  q->PrepareSelect();
  q->ParamByNameGuid("GT_ID", id);
  return ReadTableRow(q, data);
}

bool ReadTableDataByName(IQueryBuilder* builder, std::u16string_view dbName, TTableData& data) {
  data = TTableData{};
  StatementScope q = StatementScope::OnClone(builder);
  q->SetTable(u"GEOTABLES");
  // Compared exactly, without lower().
  q->SetWhereA("GT_TABLE=:GT_TABLE");  // the name travels as a parameter
  q->PrepareSelect();
  q->ParamByNameW("GT_TABLE", dbName);
  return ReadTableRow(q, data);
}

void TableDataOf(TTableData& data, IGeoTable* table) {
  data.PID = lode::kNullGuid;
  data.Owner.reset();
  table->GetOwner(data.Owner.out());
  if (data.Owner) {
    uint8_t ownerGroup = 0;
    data.Owner->GetGroup(&ownerGroup);
    // Only an owner that is not the project is a parent; a table owned directly by the project
    // keeps a null PID.
    if (ownerGroup != ggProject) data.Owner->GetID(&data.PID);
  }
  table->GetProjectID(&data.ProjectID);
  table->GetID(&data.ID);
  lode::BStr name, dbName;
  table->GetName(name.out());
  table->GetDBName(dbName.out());
  data.Name = name.str();
  data.DBName = dbName.str();
  uint8_t group = 0;
  table->GetGroup(&group);
  data.Group = group;
}

}  // namespace lode::engine::catalogue
