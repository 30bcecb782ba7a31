// System-table helpers: how the engine reads and writes its catalogue tables GEOPROJECTS,
// GEOTABLES, GEOCOLUMNS and GEOPARAMS (their column names are in names.h). Every value from
// outside (names, JSON texts, GUIDs) is bound as a parameter. The functions keep no state;
// a function that works on a clone releases it before it returns.
//
// They may throw the database layer's error (a parameter or field the statement lacks);
// the engine objects that call them catch it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lode/db/db.h"
#include "core/object/com_object.h"
#include "core/catalogue/clauses.h"
#include "core/iface/querybuilder.h"
#include "lodebase/tables.h"

namespace lode::engine {
class TTableTree;
}

namespace lode::engine::catalogue {

// One GEOTABLES row as it travels between the session, projects, table lists and tables.
struct TTableData {
  ComPtr<IGeoInterface> Owner;  // the project of a top-level table, else the parent table
  GUID ProjectID = lode::kNullGuid;
  GUID ID = lode::kNullGuid;
  GUID PID = lode::kNullGuid;  // null for a top-level table
  int32_t Group = 0;
  std::u16string Name;  // caption
  std::u16string DBName;  // physical table
  // The table's column rows when its list read them for all its tables at once: rows
  // [ColumnsFirst, ColumnsFirst + ColumnsCount) of ColumnRows, in the table's own order.
  // Valid only while the table is being made; null: the table reads its own.
  lode::db::Dataset* ColumnRows = nullptr;
  int ColumnsFirst = 0;
  int ColumnsCount = 0;
  // The tree a recursive JSON is reading, which the table's child list and parameters come
  // from while it lasts.
  std::weak_ptr<const TTableTree> Tree;
};

// The values of one column definition that the catalogue writers store. The column model
// fills it from its definition record, with the record's GC_DATA text and the JSON text
// of its list items.
struct ColumnRow {
  std::u16string Name;
  std::u16string DBName;
  std::u16string TableDBName;
  int32_t TypeData = 0;
  int32_t Group = 0;
  GUID ProjectID = lode::kNullGuid;
  GUID TableID = lode::kNullGuid;  // null for a project column
  GUID ID = lode::kNullGuid;
  double Min = 0;
  double Max = 0;
  bool IsComp = false;
  bool IsUserCol = true;
  std::u16string Default;  // for a system column: the size of a string column
  int32_t Measure = 0;
  int32_t Color = 0;
  std::u16string Formula;
  int32_t Position = 0;
  GUID PID = lode::kNullGuid;  // the project column a copy was made from
  bool IsAttr = false;
  GUID Associated = lode::kNullGuid;
  bool NullFlag = false;
  std::string DataText = "{}";  // GC_DATA
  bool HasItems = false;
  std::string ItemsJson;  // GC_ITEMS
};

// --- field readers ----------------------------------------------------------------------
// The field as a GUID, with or without braces; the null GUID for NULL or another text.
void FieldAsGUID(const lode::db::Field& field, GUID& id);
int32_t FieldAsInteger(const lode::db::Field& field);
// The field's text as a number ("." as separator); the default for NULL or another text.
double FieldAsFloatDef(const lode::db::Field& field, double def);
int32_t FieldAsIntDef(const lode::db::Field& field, int32_t def);

// --- name and existence checks ------------------------------------------------------------
// These run on the builder they are given (Reset first, Close last) unless noted.
bool ProjectNameExists(IQueryBuilder* builder, std::u16string_view name);
// What a new column's names meet among the table's columns: the column that has the
// database name (letter case ignored), else one that has the caption; none when both are free.
struct ColumnNameClash {
  std::u16string dbName;  // the stored name of the column met
  bool byDBName = false;  // the database name is taken, else the caption
};
std::optional<ColumnNameClash> FindColumnNameClash(IQueryBuilder* builder, const GUID& tableId,
                                                   std::u16string_view name, std::u16string_view dbName);
// The stored name of another column of the table (not ownId) that carries the caption, the
// first by place; empty when none does.
std::u16string ColumnWithCaption(IQueryBuilder* builder, const GUID& tableId, std::u16string_view name,
                                 const GUID& ownId);
// A column that carries a caption, and the display name of its table.
struct CaptionHolder {
  std::u16string table;  // GT_NAME
  std::u16string column;  // GC_COLUMN
};
// The first table (by display name) holding a copy of the project column in which a column
// other than the copy carries the caption.
std::optional<CaptionHolder> CaptionInCopyTables(IQueryBuilder* builder, const GUID& projectColumnId,
                                                 std::u16string_view name);
// The stored name and caption of each project column of the project but ownId, by place.
std::vector<std::pair<std::u16string, std::u16string>> ProjectColumnNames(IQueryBuilder* builder, const GUID& projectId,
                                                                          const GUID& ownId);
// The tables holding a copy of the project column.
std::vector<GUID> CopyTables(IQueryBuilder* builder, const GUID& projectColumnId);
// GC_NAME of the column as stored; none without a row.
std::optional<std::u16string> StoredCaption(IQueryBuilder* builder, const GUID& id);
bool ColumnDefinitionExists(IQueryBuilder* builder, const ColumnRow& column);
// A sibling table (same project and parent) already has the caption.
bool TableNameUsed(IQueryBuilder* builder, const TTableData& data, std::u16string_view name);
bool TableNameExists(IQueryBuilder* builder, IGeoTable* table, std::u16string_view name);
// The column's GEOCOLUMNS row exists (on a clone).
bool ColumnRowExists(IQueryBuilder* builder, const ColumnRow& column);
// GC_COLUMN of the column as it was stored, in its own letter case (names made from it,
// such as a date-time column's trigger, keep that case); empty without a row. On a clone.
std::u16string StoredColumnName(IQueryBuilder* builder, const GUID& id);

// --- writers (each on a clone) ----------------------------------------------------------
// Inserts the column's row unless it exists, then the physical column of a table column
// (string columns sized 1500), its insert trigger (date-time) and its key to MPOINTS
// (kind 140). A row this call inserted is removed again when a physical step fails.
HRESULT InsertColumnRow(IQueryBuilder* builder, const ColumnRow& column);
// The same for a system column: the row, then (except for the ID column) the physical
// column sized by Default.
HRESULT AddSystemColumn(IQueryBuilder* builder, const ColumnRow& column);
// Writes the changeable GEOCOLUMNS values of one column and its "Associated" parameter.
HRESULT UpdateColumnRow(IQueryBuilder* builder, const ColumnRow& column);
// Writes the shared values of every copy of a project column.
HRESULT UpdateColumnCopies(IQueryBuilder* builder, const ColumnRow& column);
// Gives every copy of a project column the parameter text, the condition part of GC_DATA
// and the list items of the project column.
HRESULT PropagateComponentParams(IQueryBuilder* builder, const GUID& id, std::string_view paramsJson);
// Stores an object's parameter text in its GEOPARAMS row, whether or not it has one yet
// (one statement, kParamsUpsertSql).
HRESULT WriteParamsRow(IQueryBuilder* builder, const GUID& id, std::string_view json);
// DELETE FROM table WHERE column = id, on a clone: what the caller has prepared on its
// builder stays. Table and column are the engine's own catalogue names.
HRESULT DeleteRowByGUID(IQueryBuilder* builder, std::string_view table, std::string_view column, const GUID& id);

// --- column positions (each on a clone) ----------------------------------------------------
// One column of a table in its stored order.
struct ColumnPlace {
  GUID ID = lode::kNullGuid;
  int32_t Position = 0;
};
// The table's columns ordered by GC_POSITION; the builder's code when the read fails.
HRESULT ReadColumnPlaces(IQueryBuilder* builder, const GUID& tableId, std::vector<ColumnPlace>& places);
// Numbers the columns 0, 1, ... in the order given, writing only the positions that change;
// the result of the last write (S_OK when nothing changes).
HRESULT WriteDensePositions(IQueryBuilder* builder, const std::vector<ColumnPlace>& order);
// Inside a write run: locks the table's GEOTABLES row until the run ends (LockTableRow), so
// that sessions adding columns to one table take turns, then answers the position after
// the table's stored columns (their count: positions are dense). E_EMPTY_LIST when the
// table is gone; the builder's code when a read fails.
HRESULT NextColumnPosition(IQueryBuilder* builder, const GUID& tableId, int32_t& position);

// --- owner locks (inside a write run, each on a clone) --------------------------------------
// A run that changes what belongs to a table or project locks the owner's row first and
// holds it to the run's end: a session deleting the owner waits for the run, or the run
// finds the owner gone. S_OK when locked; E_EMPTY_LIST when the row does not exist (any
// more); the builder's code when a statement fails.
HRESULT LockTableRow(IQueryBuilder* builder, const GUID& tableId);
HRESULT LockProjectRow(IQueryBuilder* builder, const GUID& projectId);
// Whether the project has a table row; the builder's code when the read fails.
HRESULT ProjectHasTables(IQueryBuilder* builder, const GUID& projectId, bool& hasTables);
// For each column id, whether its GEOCOLUMNS row exists; the builder's code when a read fails.
HRESULT ColumnRowsExisting(IQueryBuilder* builder, const std::vector<GUID>& ids, std::vector<bool>& exists);

// --- table rows -------------------------------------------------------------------------
// A chain of parent tables deeper than this (or one that loops) is a damaged catalogue.
inline constexpr size_t kMaxTableDepth = 64;

// The GEOTABLES row of a new table (GT_PID only for a child), on a clone.
HRESULT InsertTableRow(IQueryBuilder* builder, const TTableData& data);
// GT_NAME of the table's row, on a clone.
HRESULT UpdateTableName(IQueryBuilder* builder, const GUID& id, std::u16string_view name);
// The catalogue rows of one table: the parameters of its columns and its own, its
// GEOCOLUMNS rows and its GEOTABLES row, on a clone; the first failure ends it.
HRESULT DeleteTableRows(IQueryBuilder* builder, const GUID& id);
// One table of a subtree as GEOTABLES holds it now: depth 0 is the root.
struct SubtreeRow {
  GUID ID = lode::kNullGuid;
  std::string DBName;
  int32_t Depth = 0;
};
// The table's row and the rows of every table below it, to kMaxTableDepth levels (a
// chain that loops ends there); the builder's code when the read fails.
HRESULT ReadTableSubtree(IQueryBuilder* builder, const GUID& rootId, std::vector<SubtreeRow>& rows);

// A physical name for a new data table that no table and no GEOTABLES row has yet
// (NewTableDBName drawn again while the name is taken, letter case ignored; after several
// taken draws the last one is answered).
// draw makes the candidates (NewTableDBName unless a test gives another).
std::u16string NewFreeTableDBName(IQueryBuilder* builder, uint8_t group,
                                  const std::function<std::string(uint8_t)>& draw = NewTableDBName);
// Reads the GEOTABLES row of id into data (emptied first; Owner stays empty).
bool ReadTableData(IQueryBuilder* builder, const GUID& id, TTableData& data);
// The same for the row of a physical table name, which must be the only one with it.
bool ReadTableDataByName(IQueryBuilder* builder, std::u16string_view dbName, TTableData& data);
// The record of a live table (which must have an owner).
void TableDataOf(TTableData& data, IGeoTable* table);

// The statement that stores an object's parameters whether or not it has a row yet.
inline constexpr std::string_view kParamsUpsertSql =
    "INSERT INTO GEOPARAMS (GPR_ID, GPR_JSON) VALUES (:GPR_ID, :GPR_JSON) ON CONFLICT (GPR_ID) DO UPDATE SET "
    "GPR_JSON = EXCLUDED.GPR_JSON";

}  // namespace lode::engine::catalogue
